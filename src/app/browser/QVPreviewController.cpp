/*
 * Builds a preview column that shows one item's icon, name, kind, size and three dates, refreshed
 * by updatePreview whenever setCurrentItem changes the item. The dates come from a statx of the
 * stored copy under the path set by setFileSystemVolumePath. That path must be set before the
 * item, or the dates read "--". The kind is looked up from the file name's extension alone through
 * Qt's MIME database.
 */
#include "app/browser/QVPreviewController.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QVBoxLayout>

#include "app/QVAppDelegate.h"
#include "app/browser/QVBrowserModel.h"
#include "platform/gui/FileNames.h"

namespace {

// The icon pixmap's side and the image label's minimum height, in pixels.
constexpr int kImageSize = 128;

QString dateText(int64_t seconds, uint32_t nanoseconds) {
    // Nanoseconds are truncated to milliseconds: 5 s and 1,500,000 ns give 5001 ms.
    QDateTime when = QDateTime::fromMSecsSinceEpoch(seconds * 1000 + nanoseconds / 1000000);
    return QLocale().toString(when, QLocale::ShortFormat);
}

}  // namespace

QVPreviewController::QVPreviewController(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    imageLabel = new QLabel(this);
    imageLabel->setAlignment(Qt::AlignCenter);
    imageLabel->setMinimumHeight(kImageSize);
    nameLabel = new QLabel(this);
    nameLabel->setAlignment(Qt::AlignCenter);
    nameLabel->setWordWrap(true);
    layout->addWidget(imageLabel);
    layout->addWidget(nameLabel);
    auto* facts = new QFormLayout;
    auto add = [&](const char* title, QLabel*& label) {
        label = new QLabel(this);
        // Values can be selected with the mouse for copying but not edited.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addRow(QString::fromUtf8(title), label);
    };
    add("Kind:", kindLabel);
    add("Size:", sizeLabel);
    add("Created:", createdLabel);
    add("Modified:", modifiedLabel);
    add("Last opened:", lastOpenedLabel);
    layout->addLayout(facts);
    layout->addStretch();
}

void QVPreviewController::setCurrentItem(QVFile::Ptr item) {
    item_ = std::move(item);
    updatePreview();
}

void QVPreviewController::setFileSystemVolumePath(std::optional<std::string> path) {
    volumePath_ = std::move(path);
}

std::optional<QVPreviewController::Dates> QVPreviewController::datesOfDiskItem(
    const std::string& diskPath) {
    struct statx st {};
    // AT_SYMLINK_NOFOLLOW reads a link's own times. The birth and access times are used only when
    // stx_mask shows the kernel filled them.
    if (::statx(AT_FDCWD, diskPath.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_MTIME | STATX_ATIME | STATX_BTIME, &st) != 0)
        return std::nullopt;
    auto time = [](const statx_timestamp& t) {
        return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)};
    };
    // Compares seconds first and nanoseconds only on a tie: (5 s, 0 ns) is later than (4 s, 900
    // ns).
    auto later = [](const statx_timestamp& a, const statx_timestamp& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    Dates d;
    d.modified = time(st.stx_mtime);
    // A birth time equal to the modification counts as born, but an access time must be strictly
    // later to count as read.
    const bool born = (st.stx_mask & STATX_BTIME) && !later(st.stx_btime, st.stx_mtime);
    d.created = born ? time(st.stx_btime) : d.modified;
    const bool read = (st.stx_mask & STATX_ATIME) && later(st.stx_atime, st.stx_mtime);
    d.lastOpened = read ? time(st.stx_atime) : d.modified;
    return d;
}

std::string QVPreviewController::kindForName(const std::string& name, bool isDirectory) {
    // A single function-local database is built once and shared by all calls.
    static const QMimeDatabase db;
    QMimeType type = isDirectory ? db.mimeTypeForName(QStringLiteral("inode/directory"))
                                 : db.mimeTypeForFile(QString::fromStdString(name),
                                                      QMimeDatabase::MatchExtension);
    return type.comment().toStdString();
}

void QVPreviewController::updatePreview() {
    // With no item, the icon and text labels are emptied and nothing else is looked up.
    if (!item_) {
        imageLabel->clear();
        for (QLabel* l : {nameLabel, sizeLabel, createdLabel, modifiedLabel, lastOpenedLabel})
            l->clear();
        return;
    }
    imageLabel->setPixmap(QVBrowserModel::iconFor(*item_).pixmap(kImageSize, kImageSize));
    nameLabel->setText(platform::displayFileName(item_->fileName()));
    QString modified = QStringLiteral("--"), created = modified, lastOpened = modified;
    if (volumePath_) {
        // The stored copy lives at the volume path joined with the item's path; if statx fails,
        // all three dates stay "--".
        if (auto d = datesOfDiskItem(*volumePath_ + "/" + item_->filePath())) {
            auto text = [](const timespec& t) {
                return dateText(t.tv_sec, static_cast<uint32_t>(t.tv_nsec));
            };
            created = text(d->created);
            modified = text(d->modified);
            lastOpened = text(d->lastOpened);
        }
    }
    createdLabel->setText(created);
    modifiedLabel->setText(modified);
    lastOpenedLabel->setText(lastOpened);
    // An unknown size is shown as zero bytes.
    uint64_t size = item_->fileSize() == QVFile::kUnknownSize ? 0 : item_->fileSize();
    sizeLabel->setText(
        QString::fromStdString(QVAppDelegate::siUnitStringForBytes(static_cast<int64_t>(size))));
    std::string kind = kindForName(item_->fileName(), item_->isDirectory());
    if (!kind.empty()) kindLabel->setText(QString::fromStdString(kind));
}
