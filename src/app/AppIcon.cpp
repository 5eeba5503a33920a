/*
 * Draws the application's padlocked-folder icon with QPainter and hands it out in two forms: as a
 * QIcon built once on the GUI thread, or as PNG bytes on any thread. It also wraps a style's
 * standard icon in an icon engine that fetches the picture only when it is first used. Locking a
 * folder paints a second PNG, the style's folder with a padlock, on the calling thread. A
 * background task then writes that PNG into the user's data folder and sets it as the folder's
 * custom icon.
 */
#include "app/AppIcon.h"

#include <QApplication>
#include <QBuffer>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <cstring>
#include <filesystem>

#include "Logging/LGLogMacros.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/XdgPaths.h"
#include "platform/desktop/FileManagerQueries.h"
#include "platform/gui/Application.h"

namespace app {

// Drawn rather than loaded: Qt reads SVG only with an extra module. The same
// picture as resources/tessaro.svg: a folder with a padlock.
namespace {

// Painted on any device of `size` × `size`; QImage keeps this usable off the
// GUI thread.
void paintIcon(QPaintDevice& device, int size) {
    QPainter p(&device);
    p.setRenderHint(QPainter::Antialiasing);
    // The picture is designed on a 128-unit square and scaled to the device. For size 32 the
    // factor is 0.25, so the 108-unit-wide back becomes 27 px.
    p.scale(size / 128.0, size / 128.0);
    QPainterPath back;
    back.addRoundedRect(10, 24, 108, 88, 6, 6);
    p.fillPath(back, QColor("#2f6fb3"));
    QPainterPath front;
    front.addRoundedRect(10, 44, 108, 68, 6, 6);
    p.fillPath(front, QColor("#3f8ad8"));
    p.setPen(QPen(Qt::white, 7));
    // Arc angles are in sixteenths of a degree, so 0 to 180*16 draws the upper half-circle of
    // radius 14 centred on (64, 64). The two lines below are its legs, running down to y 72 into
    // the body that starts at y 70.
    p.drawArc(QRectF(50, 50, 28, 28), 0, 180 * 16);
    p.drawLine(QPointF(50, 64), QPointF(50, 72));
    p.drawLine(QPointF(78, 64), QPointF(78, 72));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(42, 70, 44, 32), 5, 5);
    // The keyhole is drawn in the back colour over the white body, so it reads as a hole.
    p.setBrush(QColor("#2f6fb3"));
    p.drawEllipse(QPointF(64, 84), 5, 5);
    p.drawRoundedRect(QRectF(61.5, 86, 5, 9), 2, 2);
}

QIcon paintedIcon() {
    QIcon icon;
    // QIcon later picks the closest of these four sizes for each request.
    for (int size : {16, 32, 64, 128}) {
        QPixmap pixmap(size, size);
        // A new QPixmap has undefined content, so it is cleared first. This keeps the area outside
        // the rounded shapes transparent.
        pixmap.fill(Qt::transparent);
        paintIcon(pixmap, size);
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Each query is forwarded to icon(), which asks the application style once and keeps the answer.
class DeferredStandardIconEngine : public QIconEngine {
  public:
    explicit DeferredStandardIconEngine(QStyle::StandardPixmap which) : which_(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        // Qt passes a size in device pixels. Dividing it by the scale gives the logical size:
        // 64×64 at scale 2 asks for a 32×32 pixmap at ratio 2.
        return icon().pixmap(size / scale, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    // Asked while laying out; answered without reading the pictures (every
    // style has its standard icons).
    bool isNull() override { return false; }
    // A clone starts unresolved and fetches the icon from the style again on its own first use.
    QIconEngine* clone() const override { return new DeferredStandardIconEngine(which_); }
    QString key() const override { return QStringLiteral("tessaro-deferred-standard"); }

  private:
    const QIcon& icon() {
        if (!resolved_) {
            // The flag is set even when no style exists yet. In that case icon_ stays null and the
            // lookup is not retried.
            resolved_ = true;
            if (QStyle* style = QApplication::style()) icon_ = style->standardIcon(which_);
        }
        return icon_;
    }

    QStyle::StandardPixmap which_;
    bool resolved_ = false;
    QIcon icon_;
};

// The image "lockedFolder": the style's folder with a padlock, as PNG.
QByteArray lockedFolderPNG() {
    constexpr int kSize = 128;
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (QStyle* style = QApplication::style())
        p.drawPixmap(0, 0, style->standardIcon(QStyle::SP_DirIcon).pixmap(kSize, kSize));
    // The padlock body sits in the lower right: 51.2 × 40.96 units at (66.56, 71.68).
    const QRectF body(kSize * 0.52, kSize * 0.56, kSize * 0.40, kSize * 0.32);
    QPainterPath shackle;
    // The shackle is a rounded rectangle 33.28 wide, inset 8.96 on each side and rising 20.48
    // above the body. It is only stroked, and its lower half is covered by the body painted after
    // it.
    shackle.addRoundedRect(QRectF(body.left() + kSize * 0.07, body.top() - kSize * 0.16,
                                  body.width() - kSize * 0.14, kSize * 0.32),
                           kSize * 0.12, kSize * 0.12);
    p.setPen(QPen(QColor(60, 60, 60), kSize * 0.05));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    p.drawRoundedRect(body, kSize * 0.04, kSize * 0.04);
    // The painter is ended so that all drawing is finished before the image is encoded.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Writes the icon into our data folder where it is not there yet, then puts
// it on the folder; a desktop without folder metadata (no GIO metadata
// store) only logs.
void markFolderLockedOnDesktop(const std::string& folder, const QByteArray& png) {
    const std::string dir = platform::xdgDataHome() + "/Tessaro";
    const std::string icon = dir + "/lockedFolder.png";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto current = platform::readRegularFile(icon);
    // The file is rewritten only when it is missing or differs in size or bytes, so repeated marks
    // leave an unchanged icon file alone.
    if (!current || current->size() != static_cast<size_t>(png.size()) ||
        std::memcmp(current->data(), png.constData(), current->size()) != 0)
        platform::replaceFileContents(icon, std::string_view(png.constData(), png.size()));
    platform::Error error;
    if (!platform::setCustomFolderIcon(folder, icon, &error))
        LGLogInfo("AppIcon > markFolderLocked > no locked icon on %s: %s", folder.c_str(),
                  error.description.c_str());
}

}  // namespace

// The icon is painted once and then shared.
QIcon applicationIcon() {
    // Freed with the application object, before Qt's own statics go.
    static QIcon* drawn = nullptr;
    if (!drawn) {
        drawn = new QIcon(paintedIcon());
        // The post routine runs when the application object is destroyed. Resetting the pointer
        // lets a later application object paint a fresh icon.
        qAddPostRoutine([] {
            delete drawn;
            drawn = nullptr;
        });
    }
    return *drawn;
}

QIcon deferredStandardIcon(QStyle::StandardPixmap which) {
    // The QIcon takes ownership of the engine.
    return QIcon(new DeferredStandardIconEngine(which));
}

QByteArray applicationIconPNG(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    paintIcon(image, size);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // An encoding failure gives an empty array rather than partial bytes.
    if (!image.save(&buffer, "PNG")) return {};
    return png;
}

void markFolderLocked(const std::string& folder,
                      std::function<void(const std::string& folder)> mark) {
    if (!mark) {
        const QByteArray png = lockedFolderPNG();  // drawn here: Qt paints on this thread
        // The lambda holds its own copy of the PNG bytes, so they outlive this call.
        mark = [png](const std::string& f) { markFolderLockedOnDesktop(f, png); };
    }
    // The call returns at once. Both the callback and the folder path are copied into the task,
    // which runs on the background global queue.
    platform::globalQueue(platform::QueuePriority::Background)->async([mark, folder] {
        platform::runGuarded("locked folder icon", [&] { mark(folder); });
    });
}

}  // namespace app
