// The preview's dates: the item's, never an import's.

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <ctime>
#include <vector>

#include "app/browser/BrowserFixture.h"
#include "app/browser/QVPreviewController.h"

namespace {

// "Created" is never the time of an import (which keeps the source's times),
// and "Last opened" is the last read where one is later than the last change.
TEST_F(BrowserFixture, PreviewDatesAreTheItemsNotTheImports) {
    put("item.txt", "x");
    const std::string disk = folder_.string() + "/item.txt";
    // Asks for the birth time. Where the file system has none, STATX_BTIME stays out of stx_mask,
    // and hasBirth then skips the checks that expect it.
    struct statx born {};
    ASSERT_EQ(::statx(AT_FDCWD, disk.c_str(), 0, STATX_BTIME, &born), 0);
    const bool hasBirth = born.stx_mask & STATX_BTIME;
    const time_t now = ::time(nullptr), year = time_t{365} * 24 * 3600;
    struct Case {
        const char* name;
        time_t atime, mtime;
        time_t created, lastOpened;  // 0: the birth time
    };
    // Expected values follow two rules. "Created" is the modification time when that predates the
    // file's birth, else the birth time. "Last opened" is the later of the access and modification
    // times: in case 2, atime is 4 years ago and mtime 3 years ago, so it is mtime.
    const std::vector<Case> cases = {
        {"imported, read since", now - 2 * year, now - 3 * year, now - 3 * year, now - 2 * year},
        {"imported, not read since", now - 4 * year, now - 3 * year, now - 3 * year,
         now - 3 * year},
        {"made here, changed later", now + 60, now + 120, 0, now + 120},
        {"made here, read after the change", now + 180, now + 120, 0, now + 180},
    };
    QVPreviewController preview;
    preview.setFileSystemVolumePath(folder_.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets access then modification time on the file in the folder on disk; flags 0 follows
        // symlinks.
        const timespec times[2] = {{c.atime, 0}, {c.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, disk.c_str(), times, 0), 0);
        auto d = QVPreviewController::datesOfDiskItem(disk);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->modified.tv_sec, c.mtime);
        EXPECT_EQ(d->lastOpened.tv_sec, c.lastOpened);
        // Cases that expect the birth time are skipped when the file system reports none.
        if (c.created != 0 || hasBirth) {
            EXPECT_EQ(d->created.tv_sec, c.created ? c.created : born.stx_btime.tv_sec);
        }
        preview.setCurrentItem(fs_->fileAtPath("item.txt"));
        const auto text = [](time_t t) {
            return QLocale().toString(QDateTime::fromSecsSinceEpoch(t), QLocale::ShortFormat);
        };
        // The labels show the same seconds in the locale's short date format.
        EXPECT_EQ(preview.lastOpenedLabel->text(), text(c.lastOpened));
        EXPECT_EQ(preview.modifiedLabel->text(), text(c.mtime));
    }
    // A path that does not exist yields an empty result rather than dates.
    EXPECT_FALSE(QVPreviewController::datesOfDiskItem(folder_.string() + "/missing"));
}

}  // namespace
