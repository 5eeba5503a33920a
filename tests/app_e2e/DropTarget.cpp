// A drop target for the end-to-end drags, as a file manager takes a drop:
// a window that accepts file URLs and copies each dropped item into the
// folder named on its command line, then prints "TOOK <name>" per item.
//
//   drop_target <destination folder> [x y]   (where its window goes)
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

class Target : public QLabel {
  public:
    explicit Target(std::filesystem::path destination)
        : QLabel(QStringLiteral("Drop Target")), destination_(std::move(destination)) {
        setAcceptDrops(true);
        setAlignment(Qt::AlignCenter);
        setWindowTitle(QStringLiteral("Drop Target"));
    }

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        e->setDropAction(Qt::CopyAction);
        e->accept();
        const QList<QUrl> urls = e->mimeData()->urls();
        if (urls.isEmpty()) std::printf("EMPTY\n");
        for (const QUrl& url : urls) {
            const std::filesystem::path from(url.toLocalFile().toStdString());
            std::error_code ec;
            std::filesystem::copy(from, destination_ / from.filename(),
                                  std::filesystem::copy_options::recursive, ec);
            std::printf("%s %s\n", ec ? "FAILED" : "TOOK", from.filename().c_str());
        }
        std::fflush(stdout);
    }

  private:
    std::filesystem::path destination_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    Target target(argv[1]);
    target.resize(400, 300);
    if (argc >= 4) target.move(std::atoi(argv[2]), std::atoi(argv[3]));
    target.show();
    return app.exec();
}
