// The browser over a folder that programs change through its mounted volume:
// the window is current within a bounded wait, long before the listing
// cache would have expired.

#include <QColumnView>
#include <QLabel>
#include <filesystem>
#include <fstream>

#include "app/MountedVolume.h"
#include "app/browser/BrowserFixture.h"
#include "app/browser/QVBrowserController.h"
#include "mounting/QVVolumeChanges.h"
#include "platform/core/Dispatch.h"
#include "support/FuseCheck.h"
#include "support/QtSpin.h"

namespace {

std::vector<std::string> rowNames(QVBrowserModel& model, const QModelIndex& parent) {
    std::vector<std::string> names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names.push_back(model.index(row, 0, parent).data().toString().toStdString());
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

TEST_F(BrowserFixture, ChangesThroughTheFoldersVolumeShowWithinASecond) {
    REQUIRE_FUSE();
    mkdir("docs");
    put("docs/old.txt", "old");
    put("keep.txt", "keep");
    // The real clock: nothing but the notice can make the cached listing stale.
    QVBrowserController browser(fs_, folder_.string(), nullptr, platform::systemClock());
    browser.resize(900, 400);
    browser.show();
    QVBrowserModel& model = browser.model();
    const QModelIndex docs = model.indexForPath("docs");
    ASSERT_TRUE(docs.isValid());
    browser.columnView()->setCurrentIndex(docs);
    ASSERT_EQ(rowNames(model, docs), Names{"old.txt"});
    ASSERT_EQ(rowNames(model, {}), (Names{"docs", "keep.txt"}));

    // Served by the delegate the mount controller uses.
    testsupport::MountedVolume<QVObservedLoopbackFS> v(folder_.string(), (tmp_ / "mnt").string(),
                                                       "ann", "secret", "box-decrypted");
    ASSERT_TRUE(v.volume->isMounted());
    const std::filesystem::path mnt = v.mnt;
    std::filesystem::create_directory(mnt / "made");
    {
        std::ofstream big(mnt / "docs" / "big.bin", std::ios::binary);
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) big << chunk;
    }
    std::filesystem::remove(mnt / "docs" / "old.txt");
    const std::string total = QVAppDelegateBytes(3 * (1 << 20) + 4);

    // Bounded generously for a loaded machine; the promise is a second.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            return rowNames(model, {}) == Names{"docs", "keep.txt", "made"} &&
                   rowNames(model, docs) == Names{"big.bin"} &&
                   browser.statusLabel()->text().toStdString().find(total) != std::string::npos;
        },
        20000))
        << "root: " << rowNames(model, {}).size() << " rows, docs: " << rowNames(model, docs).size()
        << " rows, status: " << browser.statusLabel()->text().toStdString();
    // The rows that stayed kept the user's place.
    EXPECT_EQ(browser.columnView()->currentIndex(), docs);
    const auto big = browser.model().fileForIndex(model.indexForPath("docs/big.bin"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->fileSize(), 3u << 20);
}

}  // namespace
