// Rows dragged out of the browser: the files a drop target asks for are
// exported whole into a private runtime folder and go again afterwards.
#include <sys/stat.h>

#include <QColumnView>
#include <QDragLeaveEvent>
#include <QMainWindow>
#include <QTimer>
#include <QUrl>

#include "app/browser/BrowserFixture.h"
#include "app/browser/QVBrowserPage.h"
#include "app/browser/QVCopyProgressSheet.h"
#include "app/browser/QVDragOut.h"
#include "platform/desktop/FileURL.h"
#include "support/QtSpin.h"

namespace {

using testsupport::spinUntil;

// One of the application's widgets that takes drops: Qt tells a widget that
// a drag left it only after it took the drag's entry.
struct DropTaker : QWidget {
    void dragEnterEvent(QDragEnterEvent* e) override { e->acceptProposedAction(); }
};

// The drag passes over one of our widgets and leaves the window, as the
// window system reports it.
void leaveWindow(const QMimeData* data) {
    DropTaker taker;
    taker.setAcceptDrops(true);
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&taker, &enter);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&taker, &leave);
}

class DragOutTest : public BrowserFixture {
  protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        std::filesystem::create_directory(runtime_.path());
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        QVDragOutFolders::shared().setSettleTime(std::chrono::milliseconds(0));
        window_.resize(900, 400);
        window_.setCentralWidget(page_->view());
        window_.show();
        page_->setFileSystem(fs_);
    }
    void TearDown() override { QVDragOutFolders::shared().discardAll(); }

    std::vector<QVFile::Ptr> files(const std::vector<std::string>& paths) {
        std::vector<QVFile::Ptr> items;
        for (const auto& p : paths) items.push_back(fs_->fileAtPath(p));
        return items;
    }
    // A drag that has left the window, as the window system says it.
    std::shared_ptr<QVDragOut> dragOut(const std::vector<std::string>& paths,
                                       std::unique_ptr<QMimeData>* data) {
        auto out = page_->browser()->makeDragOut(files(paths));
        data->reset(out->makeMimeData("rows", QVBrowserModel::kRowDragType));
        out->begin();
        leaveWindow(data->get());
        return out;
    }
    static std::vector<std::string> localPaths(const QMimeData& data) {
        std::vector<std::string> paths;
        for (const QUrl& url : data.urls())
            paths.push_back(platform::pathForFileURL(url.toString().toStdString()).value_or("?"));
        return paths;
    }
    static std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
        return s;
    }
    static std::string readWhole(const std::string& path) { return testsupport::readFile(path); }

    testsupport::TempDir runtime_{"tessaro-runtime"};
    QMainWindow window_;
    std::unique_ptr<QVBrowserPage> page_ = std::make_unique<QVBrowserPage>();
};

TEST_F(DragOutTest, TargetGetsWholeFilesFromAPrivateFolderThatGoesOnceTaken) {
    const std::string big = bytes(QVImportExportController::kDataChunkSize + 12345);
    put("big.bin", big);
    mkdir("docs");
    put("docs/a b\xc3\xbc.txt", "inner");
    std::unique_ptr<QMimeData> data;
    auto out = page_->browser()->makeDragOut(files({"big.bin", "docs"}));
    data.reset(out->makeMimeData("rows", QVBrowserModel::kRowDragType));
    out->begin();

    // Over the browser itself the drag is one of rows: no files are made.
    EXPECT_TRUE(data->hasFormat(QVBrowserModel::kRowDragType));
    EXPECT_TRUE(data->hasUrls());
    EXPECT_TRUE(data->urls().isEmpty());
    EXPECT_TRUE(QVDragOutFolders::shared().folders().empty());

    leaveWindow(data.get());
    // Dropped on another program, which asks for the files only after the
    // drag itself is over, from the data Qt keeps for it.
    out->ended(true);
    out.reset();
    const auto paths = localPaths(*data);
    ASSERT_EQ(paths.size(), 2u);
    const std::string folder = std::filesystem::path(paths[0]).parent_path().string();
    EXPECT_EQ(paths[0], folder + "/big.bin");
    EXPECT_EQ(paths[1], folder + "/docs");
    const std::string root = QVDragOutFolders::root();
    EXPECT_EQ(root, runtime_.path().string() + "/Tessaro/drag");
    EXPECT_EQ(std::filesystem::path(folder).parent_path().string(), root);
    for (const std::string& dir : {root, folder}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // Asked again, the same files: one export per drag.
    EXPECT_EQ(localPaths(*data), paths);
    EXPECT_EQ(QVDragOutFolders::shared().folders(), std::vector<std::string>{folder});

    // The target copies what it was given; the folder stays until it has
    // read every file.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(readWhole(paths[0]), big);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(readWhole(paths[1] + "/a b\xc3\xbc.txt"), "inner");
    EXPECT_TRUE(spinUntil([&] { return !std::filesystem::exists(folder); }));
    EXPECT_TRUE(QVDragOutFolders::shared().folders().empty());
}

TEST_F(DragOutTest, NothingIsLeftWhenTheDragEndsWithoutTheFiles) {
    put("small.txt", "small");
    put("big.bin", bytes(3 * QVImportExportController::kDataChunkSize));
    auto* sheet = window_.findChild<QVCopyProgressSheet*>();
    ASSERT_NE(sheet, nullptr);
    const struct {
        const char* what;
        std::string item;
        bool stop;     // Stop pressed while the export runs
        bool asked;    // the target asked for the files
        bool dropped;  // the drag ended with a drop
        bool urls;     // the target got URLs
    } cases[] = {
        {"cancelled after the target looked", "small.txt", false, true, false, true},
        {"stopped", "big.bin", true, true, true, false},
        {"never asked", "small.txt", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QMimeData> data;
        auto out = dragOut({c.item}, &data);
        if (c.stop) QTimer::singleShot(0, sheet, [sheet] { sheet->onStop(); });
        if (c.asked) {
            EXPECT_EQ(data->urls().isEmpty(), !c.urls);
        }
        const std::string folder = out->folder();
        out->ended(c.dropped);
        EXPECT_TRUE(QVDragOutFolders::shared().folders().empty());
        if (!folder.empty()) {
            EXPECT_FALSE(std::filesystem::exists(folder));
        }
        // Nothing under the item's name anywhere in the drag folders.
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(QVDragOutFolders::root(), ec))
            EXPECT_NE(e.path().filename().string(), c.item) << e.path();
    }
}

TEST_F(DragOutTest, UntakenFilesGoAtQuitAndStaleFoldersAtTheNextDrag) {
    put("a.txt", "a");
    const std::string root = QVDragOutFolders::root();
    ASSERT_FALSE(root.empty());
    // A folder of a process that is gone, and one of a process that lives.
    const std::string stale = root + "/drag-2147483646-AAAAAA";
    const std::string living = root + "/drag-1-BBBBBB";
    std::filesystem::create_directories(stale + "/x");
    std::filesystem::create_directories(living);
    std::unique_ptr<QMimeData> data;
    auto out = dragOut({"a.txt"}, &data);
    ASSERT_EQ(data->urls().size(), 1);
    out->ended(true);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(living));
    const std::string folder = out->folder();
    EXPECT_TRUE(std::filesystem::exists(folder + "/a.txt"));
    QVDragOutFolders::shared().discardAll();  // what quitting does
    EXPECT_FALSE(std::filesystem::exists(folder));
    std::filesystem::remove_all(living);
}

}  // namespace
