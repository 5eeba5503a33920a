/*
 * Tests the sheet that creates a new encrypted folder from the main window: where it may create
 * one, how it checks its entries, and how a failed creation is reported. Each test builds a window
 * from the fixture, fills matching passwords and confirms the sheet, which opens a save panel. The
 * test rejects that panel and drives `createAt` directly with a chosen path. It then spins or
 * settles the event loop and inspects alerts, reopened save panels, the sidebar paths and the
 * window's current file system. The refusal test also mounts a decrypted volume through FUSE when
 * that works, and snapshots directory trees to prove that refusals leave the disk unchanged.
 */
#include <sys/mount.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <algorithm>
#include <iostream>

#include "MainWindowFixture.h"
#include "app/MountedVolume.h"
#include "app/mainwindow/QVNewFolderSheet.h"
#include "app/mainwindow/QVSourceListController.h"
#include "platform/core/PathPieces.h"
#include "platform/fuse/UserFileSystem.h"
#include "support/FuseCheck.h"

using testsupport::MainWindowTest;

namespace {

// The save panels that are open, newest last.
std::vector<QFileDialog*> savePanels() {
    // Only visible dialogs are collected, so a rejected panel that still exists but is hidden
    // drops out, and callers can wait for this list to become empty.
    std::vector<QFileDialog*> panels;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* panel = dynamic_cast<QFileDialog*>(top); panel && panel->isVisible())
            panels.push_back(panel);
    return panels;
}

// Every entry below `root`, as relative paths, sorted.
std::vector<std::string> treeOf(const std::filesystem::path& root) {
    std::vector<std::string> names;
    // Sorting makes the result independent of the order the file system yields entries; nested
    // entries appear with separators, such as "a" and "a/b".
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// "Outer.zel" decrypted at <dir>/mnt/Outer-decrypted while the test runs.
struct Volume : testsupport::MountedVolume<> {
    Volume(const std::string& folder, std::string mountPath)
        : MountedVolume(folder, std::move(mountPath), "alice", "secret", "Outer-decrypted") {}
};

// Where the new folder may go: never into another encrypted folder (at any
// depth, or through its decrypted volume), never onto an existing name. A
// refusal says why and asks again in a place outside; nothing is touched.
TEST_F(MainWindowTest, NewFolderIsRefusedInsideAnotherFolderAndOnATakenName) {
    const std::string outer = folder("Outer.zel");
    const std::string plain = folder("Plain");  // encrypted, without the extension
    // The a/b subfolders give the two-level row a real nested target, and Empty.zel is an empty
    // ordinary directory whose name alone makes it taken.
    std::filesystem::create_directories(dir / "Outer.zel" / "a" / "b");
    std::filesystem::create_directories(dir / "Empty.zel");
    std::unique_ptr<Volume> volume;
    std::string why;
    // Without usable FUSE, `volume` stays null, `why` holds the reason, and rows that need the
    // mounted volume are skipped below.
    if (testsupport::fuseUsable(&why))
        volume = std::make_unique<Volume>(outer, (dir / "mnt" / "Outer-decrypted").string());
    // Snapshots are taken before any attempt and compared after the loop, to show that no refused
    // row created anything.
    const auto outerBefore = treeOf(dir / "Outer.zel");
    const auto plainBefore = treeOf(dir / "Plain");

    auto w = makeWindow();
    w->show();
    w->showNewCryptFolderSheet();
    QVNewFolderSheet* sheet = w->newFolderSheet();
    sheet->passwordField()->setText("pw");
    sheet->passwordConfirmField()->setText("pw");
    // Confirming with matching passwords brings up one save panel; rejecting it leaves the sheet
    // ready for the direct `createAt` calls below.
    sheet->closeSheet(true);
    ASSERT_TRUE(testsupport::spinUntil([&] { return savePanels().size() == 1; }));
    savePanels()[0]->reject();

    const std::string inside = platform::localizedString("alertCreateCryptFolderInsideTitle");
    const std::string taken = platform::localizedString("alertCreateCryptFolderExistsTitle");
    // The last row, with an empty title, is the only one expected to succeed; it runs last because
    // afterwards a folder is open. The "an existing folder" row picks "Outer" with no extension
    // and still hits the taken alert, because "Outer.zel" already exists.
    struct Case {
        const char* name;
        std::string chosen;
        std::string title;     // "" when the folder is made
        std::string mentions;  // in the alert's text
        std::string askedIn;   // where the save panel asks again
        bool needsVolume = false;
    } cases[] = {
        {"inside", (dir / "Outer.zel" / "Nested").string(), inside, "\"Outer.zel\"",
         dir.path().string()},
        {"two levels inside", (dir / "Outer.zel" / "a" / "b" / "Nested").string(), inside,
         "\"Outer.zel\"", dir.path().string()},
        {"inside, no extension", (dir / "Plain" / "Nested").string(), inside, "\"Plain\"",
         dir.path().string()},
        {"its volume", (dir / "mnt" / "Outer-decrypted" / "Nested").string(), inside,
         "\"Outer-decrypted\"", (dir / "mnt").string(), true},
        {"an existing folder", (dir / "Outer").string(), taken, "\"Outer.zel\"",
         dir.path().string()},
        {"an existing empty one", (dir / "Empty.zel").string(), taken, "\"Empty.zel\"",
         dir.path().string()},
        {"beside it", (dir / "Beside").string(), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsVolume && !volume) {
            std::cout << "[ SKIPPED row ] " << c.name << ": " << why << std::endl;
            continue;
        }
        // The password is filled again on each row because a refused attempt empties it, as
        // checked at the end of the loop.
        sheet->passwordField()->setText("pw");
        sheet->createAt(c.chosen);
        if (c.title.empty()) {
            settle(*w);
            EXPECT_TRUE(alerts().empty());
            // On success the created path is the chosen one with ".zel" appended, so "Beside"
            // becomes "Beside.zel".
            EXPECT_EQ(w->currentVolumePath(), c.chosen + ".zel");
            EXPECT_TRUE(w->currentFileSystem() && w->currentFileSystem()->isMounted());
            continue;
        }
        ASSERT_EQ(alerts().size(), 1u);
        EXPECT_EQ(alerts()[0]->text().toStdString(), c.title);
        const std::string text = alerts()[0]->informativeText().toStdString();
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
        // The alert's first button dismisses it and reopens the save panel in a place outside the
        // refused folder.
        platform::pressAlertButton(alerts()[0], 0);
        ASSERT_TRUE(testsupport::spinUntil([&] { return savePanels().size() == 1; }));
        QFileDialog* again = savePanels()[0];
        EXPECT_EQ(again->directory().absolutePath().toStdString(), c.askedIn);
        // Expected selection: the directory it asked in, then the chosen last component, with
        // ".zel" added only when missing. For example, dir/Outer.zel/Nested becomes
        // dir/Nested.zel, while Empty.zel stays Empty.zel.
        EXPECT_EQ(again->selectedFiles().value(0).toStdString(),
                  c.askedIn + "/" + std::string(platform::lastComponent(c.chosen)) +
                      (c.chosen.ends_with(".zel") ? "" : ".zel"));
        again->reject();
        // Waiting until no panel remains keeps a leftover dialog from leaking into the next row's
        // `savePanels()[0]`.
        ASSERT_TRUE(testsupport::spinUntil([&] { return savePanels().empty(); }));
        EXPECT_TRUE(sheet->passwordField()->text().isEmpty());  // dropped with the panel
        EXPECT_TRUE(w->sourceListController()->itemsPaths().empty());
    }
    EXPECT_EQ(treeOf(dir / "Outer.zel"), outerBefore);
    EXPECT_EQ(treeOf(dir / "Plain"), plainBefore);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "Empty.zel"));
    if (volume) {
        // Through the mounted volume only the earlier "a" and "a/b" are visible, so the "its
        // volume" row made no "Nested" there.
        EXPECT_EQ(treeOf(volume->mnt), (std::vector<std::string>{"a", "a/b"}));
    }
}

TEST_F(MainWindowTest, NewFolderSheetChecksItsEntriesAndOpensTheFolderItMade) {
    // The stored default preselects IDEA, while the hash popup keeps its own default.
    defaults.setObject("createNewEncryptedFolderEncryptionName", "IDEA");
    auto w = makeWindow();
    w->show();
    w->showNewCryptFolderSheet();
    QVNewFolderSheet* sheet = w->newFolderSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_FALSE(w->validationState().P);
    EXPECT_EQ(sheet->encryptionPopup()->currentText().toStdString(), "IDEA");
    EXPECT_EQ(sheet->hashPopup()->currentText().toStdString(), "SHA-2 256");
    EXPECT_EQ(sheet->currentEncryptionField()->text().toStdString(), "(IDEA / SHA-2 256)");
    // The height changes at once, but the settings view is shown only after the fixture clock is
    // advanced and events are spun.
    EXPECT_EQ(sheet->height(), QVNewFolderSheet::kCollapsedHeight);
    sheet->toggleEncryptionSettings(false);
    EXPECT_EQ(sheet->height(), QVNewFolderSheet::kExpandedHeight);
    EXPECT_TRUE(sheet->currentEncryptionField()->isHidden());
    clock.advance(std::chrono::microseconds(62500));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !sheet->cryptSettingsView()->isHidden(); }));
    // The screenshot is saved to the build directory for inspection; nothing asserts on it.
    sheet->grab().save(QString(TESSARO_BINARY_DIR) + "/new-folder-sheet.png", "PNG");

    // A confirmation that begins the password shows no mismatch yet.
    sheet->passwordField()->setText("secret");
    // "sec" is a prefix of "secret", so no mismatch is shown yet; "sex" differs at the third
    // character, so the mark appears.
    sheet->passwordConfirmField()->setText("sec");
    EXPECT_TRUE(sheet->mismatchImage()->isHidden());
    sheet->passwordConfirmField()->setText("sex");
    EXPECT_FALSE(sheet->mismatchImage()->isHidden());
    // The mark says what is wrong in words, not by a sign alone.
    EXPECT_TRUE(sheet->mismatchImage()->text().contains(
        QString::fromStdString(platform::localizedString("newFolderWarningDiffers"))));
    EXPECT_EQ(sheet->mismatchImage()->toolTip().toStdString(),
              platform::localizedString("newFolderWarningMismatch"));

    // Empty password: the missing mark, not the mismatch; the sheet stays.
    sheet->passwordField()->clear();
    sheet->passwordConfirmField()->clear();
    sheet->userNameField()->setText("alice");
    sheet->displayNameField()->clear();
    // Confirming with an empty password leaves the sheet open, and the empty display name is
    // filled from the user name.
    sheet->closeSheet(true);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->missingPasswordImage()->isHidden());
    EXPECT_TRUE(sheet->missingPasswordImage()->text().contains(
        QString::fromStdString(platform::localizedString("newFolderWarningRequired"))));
    EXPECT_TRUE(sheet->mismatchImage()->isHidden());
    EXPECT_EQ(sheet->displayNameField()->text().toStdString(), "alice");

    sheet->passwordField()->setText("secret");
    sheet->passwordConfirmField()->setText("secret");
    sheet->closeSheet(true);
    EXPECT_EQ(sheet->creator().selectedEncryptionID(), 512u);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !sheet->isVisible(); }));
    // Every file dialog is rejected, whether visible or not, so `createAt` runs with no save panel
    // pending.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* panel = dynamic_cast<QFileDialog*>(top)) panel->reject();

    const std::string path = (dir / "Made").string();
    sheet->createAt(path);
    settle(*w);
    // The sidebar lists exactly the new folder with ".zel" added, and it becomes the current,
    // mounted volume using the chosen IDEA encryption.
    EXPECT_EQ(w->sourceListController()->itemsPaths(), (std::vector<std::string>{path + ".zel"}));
    EXPECT_EQ(w->currentVolumePath(), path + ".zel");
    ASSERT_TRUE(w->currentFileSystem());
    EXPECT_TRUE(w->currentFileSystem()->isMounted());
    EXPECT_EQ(w->currentFileSystem()->encryptionName(), "IDEA");
    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 0);
}

TEST_F(MainWindowTest, NewFolderSheetReportsAFolderItCouldNotMake) {
    auto w = makeWindow();
    w->show();
    w->showNewCryptFolderSheet();
    QVNewFolderSheet* sheet = w->newFolderSheet();
    sheet->passwordField()->setText("pw");
    sheet->passwordConfirmField()->setText("pw");
    sheet->closeSheet(true);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !sheet->isVisible(); }));
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* panel = dynamic_cast<QFileDialog*>(top)) panel->reject();
    // The parent directory "missing" was never created, so creation fails with exactly one failure
    // alert and the sidebar stays empty.
    sheet->createAt((dir / "missing" / "parent.zel").string());
    settle(*w);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(),
              platform::localizedString("alertCreateCryptFolderFailedTitle"));
    EXPECT_TRUE(w->sourceListController()->itemsPaths().empty());
}

}  // namespace
