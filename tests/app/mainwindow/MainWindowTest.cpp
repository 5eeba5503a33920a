/*
 * Tests the main window controller from outside, through the fixture: each test builds a window
 * with makeWindow over the fixture's defaults file, manual clock and recording password store,
 * adds real encrypted folders, waits with settle for the background unlock, then checks widgets,
 * saved defaults, store counts and visible alerts. Ejects that follow an alert are timed on the
 * manual clock, so those tests advance the clock and then spin the event loop until the sidebar
 * changes. A few plain TESTs drive free functions through case tables: the keyring service name,
 * the toolbar and menu rules, new-folder naming and the delete confirmation text. Browser
 * behaviour is checked with the real browser page or a stub that records what the window hands it.
 */
#include <QAction>
#include <QCheckBox>
#include <QColumnView>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTest>
#include <chrono>
#include <functional>
#include <set>

#include "MainWindowFixture.h"
#include "app/QVAppDelegate.h"
#include "app/browser/QVBrowserPage.h"
#include "app/browser/QVInfoPanelController.h"
#include "app/mainwindow/QVSourceListController.h"
#include "app/statusmenu/QVStatusMenuInterface.h"
#include "platform/gui/StringTable.h"

TESSARO_QT_TEST_APP();

using namespace std::chrono_literals;
using platform::localizedString;
using testsupport::MainWindowTest;
using testsupport::spinUntil;

namespace {

// A status menu that ignores mount requests; tests set it on the window only so that a status menu
// is present, and clear it before it goes out of scope.
struct FakeStatusMenu : QVStatusMenuInterface {
    void mountFolderAtUrl(const std::string&) override {}
};

// The keyring service a folder's password is expected under: the fixed prefix, then the user, a
// dash and the folder's uuid; the FolderPasswordService table checks that
// app::folderPasswordService builds the same form.
std::string serviceFor(const std::string& user, const std::string& uuid) {
    return "Tessaro-Mobile-Folder-" + user + "-" + uuid;
}

// The user name is saved under "UserName-<uuid>" and the password under the pair (service, login
// account), so adding the folder alone must unlock it without anything typed; a password read from
// the store must not be written back.
TEST_F(MainWindowTest, RememberedPasswordOpensStraightIntoTheBrowserAndIsNotStoredAgain) {
    const std::string path = folder("Remembered.zel");
    const std::string uuid = uuidOf(path);
    defaults.setObject("UserName-" + uuid, "alice");
    // The key is the pair RecordingPasswordStore::Key uses: the folder's service first, then the
    // login user name as the account.
    store.items[{serviceFor("alice", uuid), app::loginUserName()}] = "secret";

    auto w = makeWindow();
    // Checked before addVolumes, so the box is already on when the unlock runs during settle.
    w->rememberPasswordCheckBox()->setChecked(true);
    w->addVolumes({path});
    // settle spins until the unlock controller no longer reports an unlock in progress, so the
    // lookup on the background thread and the mount have both finished before the checks below.
    settle(*w);

    ASSERT_TRUE(w->currentFileSystem());
    EXPECT_TRUE(w->currentFileSystem()->isMounted());
    // Index 0 of the main tab view is the folder page; index 1 is the page shown with an empty
    // sidebar.
    EXPECT_EQ(w->mainTabView()->currentIndex(), 0);
    // Index 0 here is the browser; index 1 is the password page, which a failed or missing
    // remembered password leaves up.
    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 0);
    EXPECT_FALSE(w->wrongPasswordTextField()->isVisibleTo(w.get()));
    EXPECT_EQ(store.stores, 0);
}

// The store reports itself unavailable from the start, so the window must disable and clear the
// remember box and still unlock with a typed password, saving nothing.
TEST_F(MainWindowTest, WithoutAKeyringTheRememberBoxIsOffAndUnlockingStillWorks) {
    store.available = false;
    const std::string path = folder("NoKeyring.zel");
    auto w = makeWindow();
    w->rememberPasswordCheckBox()->setChecked(true);
    w->addVolumes({path});
    settle(*w);

    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 1);
    EXPECT_FALSE(w->rememberPasswordCheckBox()->isEnabled());
    EXPECT_FALSE(w->rememberPasswordCheckBox()->isChecked());
    EXPECT_EQ(w->rememberPasswordCheckBox()->toolTip().toStdString(),
              localizedString("rememberPasswordUnavailable"));
    // Guards the comparison above: if the string table gave an empty string, both sides would be
    // empty and the equality would pass without proving anything.
    ASSERT_FALSE(w->rememberPasswordCheckBox()->toolTip().isEmpty());
    // The box says why where it is seen, not only in its tool tip.
    EXPECT_EQ(w->rememberPasswordCheckBox()->text().toStdString(),
              localizedString("rememberPasswordNoKeyring"));

    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    EXPECT_TRUE(w->currentFileSystem()->isMounted());
    EXPECT_EQ(store.stores, 0);

    // The service comes back: the next lock offers the box again.
    store.available = true;
    // The store was switched back on by changing its flag directly, without calling the saved
    // observer, so the box can only come back if the window asks isAvailable again when it locks
    // the folder.
    w->lockCurrentFolder();
    settle(*w);
    EXPECT_TRUE(w->rememberPasswordCheckBox()->isEnabled());
    EXPECT_TRUE(w->rememberPasswordCheckBox()->toolTip().isEmpty());
    // Compared with the literal text, so the keyring-missing label must be replaced, not merely
    // appended to.
    EXPECT_EQ(w->rememberPasswordCheckBox()->text(), "Remember password");
}

// One unlock with a wrong password, then one with the right one, both with the remember box on:
// only the successful attempt may save the user name and the password.
TEST_F(MainWindowTest, PasswordPageWrongPasswordMarksAndStoresNothingTypedOneIsRemembered) {
    const std::string path = folder("Typed.zel");
    const std::string uuid = uuidOf(path);
    auto w = makeWindow();
    w->show();
    w->addVolumes({path});
    settle(*w);

    // Nothing remembered: the password page without the mark.
    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 1);
    EXPECT_FALSE(w->wrongPasswordTextField()->isVisibleTo(w.get()));
    // The folder was built with the single user "alice", so the user pop-up holds exactly that one
    // entry.
    ASSERT_EQ(w->usernamePopUp()->count(), 1);
    EXPECT_EQ(w->usernamePopUp()->itemText(0).toStdString(), "alice");

    w->rememberPasswordCheckBox()->setChecked(true);
    w->passwordTextField()->setText("wrong");
    w->unlockVolume();
    settle(*w);
    EXPECT_FALSE(w->currentFileSystem()->isMounted());
    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 1);
    EXPECT_TRUE(w->wrongPasswordTextField()->isVisibleTo(w.get()));
    // A failed attempt clears the typed password, so the next attempt starts from an empty field.
    EXPECT_TRUE(w->passwordTextField()->text().isEmpty());
    EXPECT_EQ(store.stores, 0);
    // stringForKey gives an empty optional when the key was never set, which is what a failed
    // unlock must leave behind.
    EXPECT_FALSE(defaults.stringForKey("UserName-" + uuid));

    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    EXPECT_TRUE(w->currentFileSystem()->isMounted());
    EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 0);
    EXPECT_FALSE(w->wrongPasswordTextField()->isVisibleTo(w.get()));
    // Exactly one entry: the wrong password stored nothing, and the right one is stored once under
    // the folder's service and the login account.
    ASSERT_EQ(store.items.size(), 1u);
    EXPECT_EQ(store.items.begin()->first,
              (std::pair{serviceFor("alice", uuid), app::loginUserName()}));
    EXPECT_EQ(store.items.begin()->second, "secret");
    EXPECT_EQ(defaults.stringForKey("UserName-" + uuid).value_or(""), "alice");
}

// A service name is made only when both the user and the folder id are usable; the other rows,
// with an empty user, an empty id and two further ids, must each give nothing.
TEST(FolderPasswordService, NamesOneFolderAndUserOrNothing) {
    const std::string id = "1C6E2B4A-7D3F-4E15-9A0B-2C8D6F1E3A57";
    struct Case {
        std::string user, uuid;
        std::optional<std::string> service;
    } cases[] = {
        {"alice", id, "Tessaro-Mobile-Folder-alice-" + id},
        {"", id, std::nullopt},
        {"alice", "", std::nullopt},
        {"alice", "00000000-0000-0000-0000-000000000000", std::nullopt},
        {"alice", QVFileSystem::kUnknownFolderId, std::nullopt},
    };
    // The user and uuid are streamed into each failure message, so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(app::folderPasswordService(c.user, c.uuid), c.service) << c.user << " " << c.uuid;
}

// Three folders lacking the extension raise one alert between them; its first button renames every
// folder to its path plus ".zel" and adds them in the order given.
TEST_F(MainWindowTest, ThreeFoldersWithoutTheExtensionAskOnceAndAreAllRenamed) {
    std::vector<std::string> paths = {folder("One"), folder("Two"), folder("Three")};
    auto w = makeWindow();
    w->show();
    w->addVolumes(paths);
    settle(*w);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), localizedString("appendFileExtensionAlertTitle"));
    platform::pressAlertButton(alerts()[0], 0);
    // The renames and additions happen after the answer, on the event loop, so the test spins
    // until all three are listed rather than checking at once.
    ASSERT_TRUE(spinUntil([&] { return w->sourceListController()->itemsPaths().size() == 3; }));
    EXPECT_TRUE(alerts().empty());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(w->sourceListController()->itemsPaths()[i], paths[i] + ".zel");
        EXPECT_TRUE(std::filesystem::is_directory(paths[i] + ".zel"));
    }
}

// Open chooses a folder without the extension, as a drop gives it: an
// encrypted one is offered the extension, another is said not to be one.
TEST_F(MainWindowTest, OpenChoosesAFolderWithoutTheExtension) {
    // The encrypted folder is named without the extension, so choosing it must raise the extension
    // alert; the plain directory next to it holds no encrypted data.
    const std::string encrypted = folder("Docs");
    const std::string plain = (dir / "Holiday").string();
    std::filesystem::create_directories(plain);
    auto w = makeWindow();
    w->show();
    struct Case {
        std::string chosen;
        const char* alertKey;
        int answer;
    };
    // Button 1 on the extension alert declines the rename, as in the declining test below; button
    // 0 dismisses the alert that the plain directory is not an encrypted folder.
    for (const Case& c : {Case{encrypted, "appendFileExtensionAlertTitle", 1},  // no extension
                          Case{plain, "alertOpenFolderNotMOXTitle", 0}}) {
        SCOPED_TRACE(c.chosen);
        // openVolume shows a file dialog as a child of the window; the spin finds the visible one,
        // since the dialog may not be shown at once.
        w->openVolume();
        QFileDialog* panel = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            for (auto* d : w->findChildren<QFileDialog*>())
                if (d->isVisible()) panel = d;
            return panel != nullptr;
        }));
        // The dialog starts in the temporary directory so that selectFile can pick the chosen
        // folder by its full path.
        panel->setDirectory(QString::fromStdString(dir.path().string()));
        panel->selectFile(QString::fromStdString(c.chosen));
        // accept is called through the meta-object by name, as the dialog's own OK would, so the
        // window's handling of the chosen path runs.
        QMetaObject::invokeMethod(panel, "accept");
        ASSERT_TRUE(spinUntil([&] { return alerts().size() == 1; }));
        EXPECT_EQ(alerts()[0]->text().toStdString(), localizedString(c.alertKey));
        platform::pressAlertButton(alerts()[0], c.answer);
        ASSERT_TRUE(spinUntil([&] { return alerts().empty(); }));
    }
    // Only the encrypted folder is added, under its original path because its rename was declined;
    // the plain directory never reaches the sidebar.
    EXPECT_EQ(w->sourceListController()->itemsPaths(), std::vector<std::string>{encrypted});
}

// Declining the extension saves "dontAskToAddExtension-<uuid>" in the defaults, so ejecting and
// adding the same folder again adds it as it is, without an alert.
TEST_F(MainWindowTest, DecliningTheExtensionIsRememberedPerFolder) {
    const std::string path = folder("Plain");
    auto w = makeWindow();
    w->show();
    w->addVolumes({path});
    settle(*w);
    ASSERT_EQ(alerts().size(), 1u);
    // Button 1 declines: the folder is added under its path without ".zel".
    platform::pressAlertButton(alerts()[0], 1);
    ASSERT_TRUE(spinUntil([&] { return w->sourceListController()->itemsPaths().size() == 1; }));
    EXPECT_EQ(w->sourceListController()->itemsPaths()[0], path);
    // The key is made from the folder's uuid, not its path, so the answer follows the folder
    // itself.
    EXPECT_TRUE(defaults.boolForKey("dontAskToAddExtension-" + uuidOf(path)));
    w->sourceListController()->ejectSelected();
    w->addVolumes({path});
    settle(*w);
    EXPECT_TRUE(alerts().empty());
    EXPECT_EQ(w->sourceListController()->itemsPaths().size(), 1u);
}

// Both folders are added, then one is deleted on disk and selected; the window reports it with an
// alert naming it and ejects it only 200 ms, on the manual clock, after the alert is answered.
TEST_F(MainWindowTest, FolderDeletedBehindTheWindowsBackIsReportedAndEjected) {
    const std::string kept = folder("Kept.zel");
    const std::string gone = folder("Gone.zel");
    auto w = makeWindow();
    w->show();
    w->addVolumes({kept, gone});
    settle(*w);
    // Deleted after addVolumes and the first settle, so the folder is already in the sidebar when
    // it goes missing.
    std::filesystem::remove_all(gone);
    w->sourceListController()->setSelectedItemPath(gone);
    settle(*w);

    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), localizedString("folderNotFound"));
    EXPECT_NE(alerts()[0]->informativeText().toStdString().find("Gone.zel"), std::string::npos);
    EXPECT_EQ(w->sourceListController()->itemsPaths().size(), 2u);
    // The eject waits for the answer: no alert is left over the next page.
    clock.advance(5s);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->sourceListController()->itemsPaths().size(), 2u);
    // Five seconds on the clock with the alert still open left both folders in place, so the eject
    // is tied to the answer, not to a timeout.
    platform::pressAlertButton(alerts()[0], 0);
    // 199 ms after the answer the folder is still listed; the one more millisecond below reaches
    // 200 ms and lets the eject run.
    clock.advance(199ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->sourceListController()->itemsPaths().size(), 2u);
    // The timer is due now but fires through the event loop, hence the spin that follows.
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return w->sourceListController()->itemsPaths().size() == 1; }));
    EXPECT_EQ(w->sourceListController()->itemsPaths()[0], kept);
    EXPECT_TRUE(alerts().empty());
}

// A directory with the extension whose config file holds no database has no users to list; the
// window reports it as not supported and ejects it 200 ms after the answer.
TEST_F(MainWindowTest, FolderWithoutUsersIsNotSupportedAndEjected) {
    const std::string path = (dir / "Broken.zel").string();
    std::filesystem::create_directory(path);
    // The file content is not a valid database, which is all this test needs to make the folder
    // unreadable.
    testsupport::writeFile(dir / "Broken.zel" / "_QXCFG.MOX", "not a database");
    auto w = makeWindow();
    w->show();
    w->addVolumes({path});
    settle(*w);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), localizedString("Not supported"));
    // As in the deleted-folder test, waiting five seconds with the alert open must not eject the
    // folder.
    clock.advance(5s);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->sourceListController()->itemsPaths().size(), 1u);
    platform::pressAlertButton(alerts()[0], 0);
    clock.advance(200ms);
    ASSERT_TRUE(spinUntil([&] { return w->sourceListController()->itemsPaths().empty(); }));
    // With the sidebar empty again, the window falls back to the empty page at index 1.
    EXPECT_EQ(w->mainTabView()->currentIndex(), 1);
}

// The same reason to eject told twice (a keychain answer, then the password
// page; or the folder selected again) opens one alert: a second answer
// would eject the next folder too.
TEST_F(MainWindowTest, AReasonToEjectIsAskedOnce) {
    // A readable folder is added next to the broken one, so that a second answer to a repeated
    // alert would have another folder to eject.
    const std::string kept = folder("Kept.zel");
    const std::string path = (dir / "Broken.zel").string();
    std::filesystem::create_directory(path);
    testsupport::writeFile(dir / "Broken.zel" / "_QXCFG.MOX", "not a database");
    auto w = makeWindow();
    w->show();
    w->addVolumes({kept, path});
    // The broken folder is selected straight away, so it is reported from its selection.
    w->sourceListController()->setSelectedItemPath(path);
    settle(*w);
    ASSERT_EQ(alerts().size(), 1u);
    // Moving away and back to the broken folder reports the same reason again; the assertion after
    // it requires that this opens no second alert.
    w->sourceListController()->setSelectedItemPath(kept);
    settle(*w);
    w->sourceListController()->setSelectedItemPath(path);
    settle(*w);
    // Still one alert, so one answer gives exactly one eject.
    ASSERT_EQ(alerts().size(), 1u);
    platform::pressAlertButton(alerts()[0], 0);
    clock.advance(200ms);
    ASSERT_TRUE(spinUntil([&] { return w->sourceListController()->itemsPaths().size() == 1u; }));
    clock.advance(5s);
    settle(*w);
    EXPECT_EQ(w->sourceListController()->itemsPaths(), std::vector<std::string>{kept});
}

// Rule table for the free functions toolbarItemEnabled and menuItemEnabled over the five flags
// named in the comment below; in these rows the toolbar's Eject and Info need W, P and F but not
// M, while the menu's need M and ignore P and F.
TEST(MainWindowValidation, ToolbarAndMenuFollowTheirOwnRules) {
    // W handle, M unlocked, S selection, P sheet not key, F sidebar selection.
    struct Case {
        // The state is given in the order W, M, S, P, F, which is the order the trace prints.
        QVValidationState s;
        bool tbDelete, tbNewFolder, tbEjectInfo, mDelete, mNewFolder, mEjectInfo;
    } cases[] = {
        {{false, false, false, true, false}, false, false, false, false, false, false},
        {{true, false, false, true, true}, false, false, true, false, false, false},
        {{true, true, false, true, true}, false, true, true, false, true, true},
        {{true, true, true, true, true}, true, true, true, true, true, true},
        // The new-folder sheet is key: the toolbar waits, the menu does not.
        {{true, true, true, false, true}, false, false, false, true, true, true},
        // Unlocked but nothing selected in the sidebar (cannot last, but the
        // rules tell the two apart).
        {{true, true, true, true, false}, true, true, false, true, true, true},
    };
    // Open and Create are enabled in every row, by both the toolbar and the menu.
    for (const Case& c : cases) {
        // Prints the five flags of the row, so a failing row can be told apart.
        SCOPED_TRACE(::testing::Message() << c.s.W << c.s.M << c.s.S << c.s.P << c.s.F);
        // In these rows, the toolbar's Delete needs M, S and P, and the menu's Delete needs M and
        // S only.
        EXPECT_EQ(toolbarItemEnabled(QVWindowAction::Delete, c.s), c.tbDelete);
        EXPECT_EQ(toolbarItemEnabled(QVWindowAction::NewFolder, c.s), c.tbNewFolder);
        // Eject and Info share one expected column because the rows require them to behave alike.
        EXPECT_EQ(toolbarItemEnabled(QVWindowAction::Eject, c.s), c.tbEjectInfo);
        EXPECT_EQ(toolbarItemEnabled(QVWindowAction::Info, c.s), c.tbEjectInfo);
        // Row five has P false: the menu still allows all three, while the toolbar allows none.
        EXPECT_EQ(menuItemEnabled(QVWindowAction::Delete, c.s), c.mDelete);
        EXPECT_EQ(menuItemEnabled(QVWindowAction::NewFolder, c.s), c.mNewFolder);
        EXPECT_EQ(menuItemEnabled(QVWindowAction::Eject, c.s), c.mEjectInfo);
        EXPECT_EQ(menuItemEnabled(QVWindowAction::Info, c.s), c.mEjectInfo);
        for (auto a : {QVWindowAction::Open, QVWindowAction::CreateEncryptedFolder}) {
            EXPECT_TRUE(toolbarItemEnabled(a, c.s));
            EXPECT_TRUE(menuItemEnabled(a, c.s));
        }
    }
}

// Each action carries its localized tool tip, and the enabled states follow the folder from locked
// to unlocked.
TEST_F(MainWindowTest, ActionsFollowTheFolderStateAndCarryTheirToolTips) {
    auto w = makeWindow();
    const auto& tb = w->toolbarActions();
    const auto& menu = w->menuActions();
    // Pairs of an action and the string table key its tool tip must come from.
    const std::pair<QAction*, const char*> tips[] = {
        {tb.addFolder, "Add new folder"},           {tb.deleteItems, "Delete selected item"},
        {tb.info, "Get info for ecnrypted folder"}, {tb.eject, "Close encrypted folder"},
        {tb.open, "Open encrypted folder"},         {tb.create, "Create new encrypted folder"}};
    for (const auto& [action, key] : tips)
        EXPECT_EQ(action->toolTip().toStdString(), localizedString(key)) << key;
    // Before any folder is added the sidebar is empty, so the empty page is shown.
    EXPECT_EQ(w->mainTabView()->currentIndex(), 1);  // an empty sidebar: the empty page

    w->addVolumes({folder("State.zel")});

    settle(*w);
    // The enabled flags are read right after explicit validate calls, so they reflect the settled
    // locked state.
    w->validateToolbarItems();
    w->validateMenuItems();
    // Locked: the toolbar may eject; the menu's eject needs an unlocked folder.
    EXPECT_TRUE(tb.eject->isEnabled());
    // The toolbar's Eject was on while the folder was locked, but the menu's requires an unlocked
    // folder.
    EXPECT_FALSE(menu.eject->isEnabled());
    EXPECT_FALSE(tb.addFolder->isEnabled());
    EXPECT_FALSE(menu.addFolder->isEnabled());

    // Selects the only user, "alice", before the password is typed.
    w->usernamePopUp()->setCurrentIndex(0);
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    w->validateToolbarItems();
    w->validateMenuItems();
    EXPECT_TRUE(menu.eject->isEnabled());
    EXPECT_TRUE(menu.addFolder->isEnabled());
    EXPECT_TRUE(tb.addFolder->isEnabled());
    // Unlocked but with nothing selected in the browser, Delete stays off in both places.
    EXPECT_FALSE(tb.deleteItems->isEnabled());  // nothing selected in the browser
    EXPECT_FALSE(menu.deleteItems->isEnabled());
}

// newFolderPath tries the plain name, then numbered names from 1 upward, and returns number 49
// without asking whether it exists; the lambda records every path it is asked about.
TEST(NewFolderNames, NumbersFromOneAndTheFortyNinthUntested) {
    struct Case {
        // For example, taken 3 makes "/d/New", "/d/New 1" and "/d/New 2" exist, so the answer is
        // "/d/New 3".
        int taken;  // the plain name and its numbered forms below this many
        std::string expected;
    } cases[] = {
        {0, "/d/New"}, {1, "/d/New 1"}, {3, "/d/New 3"}, {49, "/d/New 49"}, {60, "/d/New 49"}};
    for (const Case& c : cases) {
        // A fresh set per row, so each row's check that "/d/New 49" was never asked sees only its
        // own calls.
        std::set<std::string> asked;
        auto exists = [&](const std::string& p) {
            asked.insert(p);
            // With taken 0 nothing exists, so the plain name itself is the answer.
            if (c.taken == 0) return false;
            if (p == "/d/New") return true;
            // The first seven characters are "/d/New " with its space, so the rest is the number;
            // for example "/d/New 12" gives 12.
            return std::stoi(p.substr(7)) < c.taken;
        };
        EXPECT_EQ(newFolderPath("/d", "New", exists), c.expected) << c.taken;
        // Holds in every row: for taken 49 and taken 60, names 1 to 48 all exist and "/d/New 49"
        // is returned without being looked up.
        EXPECT_EQ(asked.count("/d/New 49"), 0u);
    }
}

// Two new folders in an unlocked, empty folder get the localized base name and then the base name
// with " 1".
TEST_F(MainWindowTest, NewFoldersInTheUnlockedFolderGetTheNextFreeName) {
    const std::string path = folder("Names.zel");
    auto w = makeWindow();
    w->addVolumes({path});
    settle(*w);
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    // No browser selection, so both folders are made at the folder's root.
    w->createNewFolder();
    w->createNewFolder();
    const std::string base = localizedString("newFolderName");
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / base));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / (base + " 1")));
}

// The column view scrolls to a new folder's column with an animation and
// swaps its columns' selection models when it ends; the name editor must
// still be open then, and take the name typed.
TEST_F(MainWindowTest, NewFolderKeepsItsNameEditorOpenUntilTheUserAnswers) {
    // Runs once at the folder's root and once inside a subfolder "Plans", each with its own new
    // window and folder.
    for (const char* inside : {"", "Plans"}) {
        SCOPED_TRACE(inside);
        auto shown = browsingWindow(std::string("Edit") + inside + ".zel");
        const std::string& path = shown.path;
        QVBrowserController* browser = shown.browser;
        auto& w = shown.window;
        ASSERT_TRUE(w->currentFileSystem()->isMounted());
        const std::string parent = inside;
        // Only the subfolder pass makes the directory, reloads the browser and selects it, so the
        // new folder is made inside it.
        if (!parent.empty()) {
            ASSERT_TRUE(w->currentFileSystem()->createDirectoryAtPath(parent));
            browser->reload();
            // The index of the parent is made current so that New Folder uses it as the target
            // directory.
            browser->columnView()->setCurrentIndex(browser->model().indexForPath(parent));
        }
        w->validateToolbarItems();
        w->toolbarActions().addFolder->trigger();
        QColumnView* view = browser->columnView();
        // The style's animation duration is read so the test waits past the scroll's end, when the
        // column selection models are swapped.
        const int animation =
            view->style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, view);
        QElapsedTimer waited;
        waited.start();
        // Measured with a real timer, since the animation runs on wall time and not on the manual
        // clock; 300 ms is added as margin.
        spinUntil([&] { return waited.elapsed() > animation + 300; });
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->text().toStdString(), localizedString("newFolderName"));
        editor->setText("Drafts");
        // Return on the editor commits the typed name, which renames the new folder on disk.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(editor, &enter);
        // The spin result is not checked here; the assertion on the next line reports a timeout as
        // a failure.
        spinUntil([&] {
            return std::filesystem::is_directory(std::filesystem::path(path) / parent / "Drafts");
        });
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path) / parent / "Drafts"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / parent /
                                             localizedString("newFolderName")));
        // The renamed folder stays selected where it was made.
        const std::string renamed = parent.empty() ? "Drafts" : parent + "/Drafts";
        // Spins because the selection is restored after the rename and reload, not at once.
        EXPECT_TRUE(spinUntil([&] {
            auto files = browser->selectedFiles();
            return files.size() == 1 && files.front()->filePath() == renamed;
        }));
    }
}

// New Folder makes the new row the only selection and edits its name,
// whatever was selected and however it was asked for (Ctrl held down
// included); the delete confirmation then names only that folder.
TEST_F(MainWindowTest, NewFolderSelectsAndEditsTheNewFolderAlone) {
    // One file, notes.txt, is made first and selected before each way of asking for a new folder,
    // so each case must replace that selection rather than add to it.
    auto shown = browsingWindow("Alone.zel");
    QVBrowserController* browser = shown.browser;
    auto& w = shown.window;
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    auto fs = w->currentFileSystem();
    {
        // Opening and closing notes.txt through the file system leaves it inside the encrypted
        // folder.
        auto f = fs->openFileAtPath("notes.txt", false, true);
        ASSERT_TRUE(f);
        ASSERT_TRUE(fs->closeFile(f));
    }
    struct Case {
        const char* how;
        std::function<void()> ask;
    };
    // The four routes to New Folder: toolbar, menu bar, context menu and the Ctrl+N shortcut sent
    // to the window.
    const Case cases[] = {
        {"toolbar", [&] { w->toolbarActions().addFolder->trigger(); }},
        {"menu", [&] { w->menuActions().addFolder->trigger(); }},
        {"context menu", [&] { w->contextActions().addFolder->trigger(); }},
        {"Ctrl+N", [&] { QTest::keyClick(w->windowHandle(), Qt::Key_N, Qt::ControlModifier); }},
    };
    const std::string base = localizedString("newFolderName");
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        w->activateWindow();  // the last alert had the keyboard
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        // Each pass reloads and selects notes.txt again, so every route starts from the file being
        // the only selection.
        browser->reload();
        const QModelIndex file = browser->model().indexForPath("notes.txt");
        ASSERT_TRUE(file.isValid());
        // ClearAndSelect drops whatever was selected before, including the folder made in the
        // previous pass.
        browser->columnView()->selectionModel()->setCurrentIndex(
            file, QItemSelectionModel::ClearAndSelect);
        w->validateToolbarItems();
        w->validateMenuItems();
        w->validateContextActions();
        c.ask();
        // Every pass leaves its folder behind because its delete is cancelled, so the names
        // advance: the first pass gets the base name, the second the base name plus " 1", and so
        // on.
        const std::string name = made == 0 ? base : base + " " + std::to_string(made);
        ++made;
        ASSERT_TRUE(spinUntil([&] {
            auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            return editor && editor->isVisible();
        }));
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        EXPECT_EQ(editor->text().toStdString(), name);
        auto files = browser->selectedFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.front()->filePath(), name);
        // Escape closes the name editor and keeps the default name; the spin below waits until no
        // line edit has focus.
        QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(
            spinUntil([&] { return !qobject_cast<QLineEdit*>(QApplication::focusWidget()); }));
        // Deleting now must ask about the new folder alone: its name appears in quotes and
        // notes.txt does not.
        w->deleteSelectedItems();
        ASSERT_EQ(alerts().size(), 1u);
        const std::string text = alerts()[0]->informativeText().toStdString();
        EXPECT_NE(text.find("\"" + name + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find("notes.txt"), std::string::npos) << text;
        // Button 0 cancels here, so nothing is deleted and notes.txt survives all four passes.
        platform::pressAlertButton(alerts()[0], 0);  // Cancel
    }
    EXPECT_TRUE(fs->fileExistsAtPath("notes.txt"));
}

// The delete confirmation names what goes: the item, or the count and the
// first names.
TEST(DeleteConfirmation, NamesTheItemOrTheCountAndTheFirstNames) {
    // deleteConfirmationText quotes the last path component of a single item; for several it gives
    // the count and then, in parentheses, at most three names followed by an ellipsis, as the
    // five-item row shows.
    struct Case {
        std::vector<std::string> paths;
        const char* text;
    };
    // For example, five paths "/d/1" to "/d/5" give "These 5 items", the names "1", "2" and "3",
    // and then the ellipsis.
    const Case cases[] = {
        {{"/a/report.pdf"},
         "\"report.pdf\" will be deleted from the encrypted folder. This cannot be undone."},
        {{"/x", "/y"},
         "These 2 items will be deleted from the encrypted folder (\"x\", \"y\"). This cannot be "
         "undone."},
        {{"/d/1", "/d/2", "/d/3", "/d/4", "/d/5"},
         "These 5 items will be deleted from the encrypted folder (\"1\", \"2\", \"3\", …). This "
         "cannot be undone."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVMainWindowController::deleteConfirmationText(c.paths), c.text);
}

// The locked folder's status line gives its name without ".zel" and a size from the visible file
// only.
TEST_F(MainWindowTest, StatusLineOfALockedFolderNamesItAndItsSize) {
    const std::string path = folder("Sized.zel");
    // 3000 bytes in a visible file and 5000 in a file starting with a dot; the expected text uses
    // 3000 alone, so the hidden file must not be counted.
    testsupport::writeFile(std::filesystem::path(path) / "blob", std::string(3000, 'x'));
    testsupport::writeFile(std::filesystem::path(path) / ".hidden", std::string(5000, 'x'));
    auto w = makeWindow();
    w->addVolumes({path});
    settle(*w);
    // The folder name without its extension and the size formatted by the app's own unit function
    // are filled into the localized format.
    const std::string expected =
        platform::formatText(localizedString("statusLockedFolderFormat"),
                             {"Sized", QVAppDelegate::siUnitStringForBytes(3000)});
    // Spins because the size is computed after the folder is added, and prints both texts if they
    // never match.
    ASSERT_TRUE(spinUntil([&] { return w->statusTextField()->text().toStdString() == expected; }))
        << w->statusTextField()->text().toStdString() << " vs " << expected;
}

}  // namespace

namespace {

// The window as a user sees it: two folders, the selected one unlocked in
// the real browser, three levels deep with the preview. The picture is kept
// in the build folder for a look.
TEST_F(MainWindowTest, ScreenshotWithTwoFoldersOneUnlocked) {
    // Two folders are added, the locked one first; only "Projects.zel" is selected and unlocked,
    // and a nested file is opened in the browser before the window is grabbed.
    const std::string open = folder("Projects.zel");
    const std::string locked = folder("Taxes 2026.zel");
    auto page = std::make_unique<QVBrowserPage>();
    QVBrowserController* browser = page->browser();
    auto w = makeWindow(std::move(page));
    // The browser's note depends on a status menu being set, so one is set before the folder is
    // unlocked.
    FakeStatusMenu menu;  // running: the note offers the file manager
    w->setStatusMenuController(&menu);
    w->resize(1100, 560);
    w->show();
    w->addVolumes({locked, open});
    settle(*w);
    selectAndUnlock(*w, open);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    QVFileSystem& fs = *w->currentFileSystem();
    ASSERT_TRUE(fs.createDirectoryAtPath("Plans"));
    ASSERT_TRUE(fs.createDirectoryAtPath("Plans/2026"));
    // Each file gets one byte; the chained checks stop at the first step that fails and name the
    // file.
    for (const char* file : {"Plans/2026/budget.ods", "Plans/2026/plan.pdf", "notes.txt"}) {
        auto f = fs.openFileAtPath(file, false, true);
        ASSERT_TRUE(f && fs.writeData({'x'}, f) && fs.closeFile(f)) << file;
    }
    browser->reload();
    const QModelIndex plan = browser->model().indexForPath("Plans/2026/plan.pdf");
    ASSERT_TRUE(plan.isValid());
    browser->columnView()->setCurrentIndex(plan);
    // Acts as a click on plan.pdf after making it current, so the preview column appears.
    browser->browserClicked(plan);
    w->validateToolbarItems();
    // The browser's status text is due only after kStatusDelay on the manual clock; advancing by
    // exactly that makes it due, and the spin waits for it to be written.
    clock.advance(QVBrowserController::kStatusDelay);
    spinUntil([&] { return !browser->statusLabel()->text().isEmpty(); });
    // The column view scrolls to the new column with an animation.
    QElapsedTimer settle;
    // A real-time wait of 500 ms lets the column scroll animation end before the grab.
    settle.start();
    spinUntil([&] { return settle.elapsed() > 500; });
    // The image is grabbed from the window and saved under the build directory; a file over 1000
    // bytes shows that something was drawn.
    const QImage shot = w->grab().toImage();
    const std::string png = std::string(TESSARO_BINARY_DIR) + "/main-window-screenshot.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
    // menu was declared after w, so it is destroyed first; the window's pointer to it is cleared
    // before that.
    w->setStatusMenuController(nullptr);
}

}  // namespace

namespace {

// The panel opened on a folder unlocked from a remembered password shows its name and that alice
// is an admin, and it updates as the folder is locked and unlocked again.
TEST_F(MainWindowTest, TheInfoPanelShowsTheSelectedFolderAndFollowsTheLock) {
    const std::string path = folder("Info.zel");
    defaults.setObject("UserName-" + uuidOf(path), "alice");
    store.items[{serviceFor("alice", uuidOf(path)), app::loginUserName()}] = "secret";
    auto w = makeWindow();
    w->rememberPasswordCheckBox()->setChecked(true);
    w->addVolumes({path});
    settle(*w);
    ASSERT_TRUE(w->currentFileSystem() && w->currentFileSystem()->isMounted());
    // The panel is found as a child of the window, so it is the window's own panel that follows
    // its folder.
    w->showInfoPanel();
    auto* panel = w->findChild<QVInfoPanelController*>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->folderNameLabel->text(), "Info.zel");
    EXPECT_TRUE(panel->userIsAdmin());
    // Locking must turn the encryption label to the locked text and disable adding users.
    w->lockCurrentFolder();
    settle(*w);
    EXPECT_EQ(panel->folderEncryptionLabel->text(), "N/A - Folder is locked");
    EXPECT_FALSE(panel->addUserButton->isEnabled());
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    // After the second unlock the panel shows the cipher again and allows adding users, without
    // being reopened.
    EXPECT_EQ(panel->folderEncryptionLabel->text(), "AES 256");
    EXPECT_TRUE(panel->addUserButton->isEnabled());
}

}  // namespace

namespace {

// A browser that keeps what the window hands it.
class RecordingBrowser : public QVBrowserInterface {
  public:
    // A browser stub whose methods do nothing, apart from keeping the file system and every status
    // menu it is given.
    QWidget* view() override { return view_; }
    void setFileSystem(std::shared_ptr<QVFileSystem> fs) override { fileSystem = std::move(fs); }
    void reload() override {}
    std::vector<std::string> selectedFiles() const override { return {}; }
    std::string currentDirectory() const override { return "/"; }
    bool selectItemWithPath(const std::string&) override { return false; }
    void editSelectedItem() override {}
    // Every call is recorded, a null one included, so the order of hand-overs can be compared.
    void setStatusMenu(QVStatusMenuInterface* menu) override { statusMenus.push_back(menu); }

    std::vector<QVStatusMenuInterface*> statusMenus;
    std::shared_ptr<QVFileSystem> fileSystem;

  private:
    // Allocated without a parent; the window is expected to host it.
    QWidget* view_ = new QWidget;  // the window's once hosted
};

// Setting the status menu and then clearing it must reach the browser as two calls, first the menu
// and then null.
TEST_F(MainWindowTest, TheWindowHandsTheBrowserTheStatusMenuAndWhetherItCameOrWent) {
    auto browser = std::make_unique<RecordingBrowser>();
    RecordingBrowser* seen = browser.get();
    auto w = makeWindow(std::move(browser));
    FakeStatusMenu menu;
    w->setStatusMenuController(&menu);
    w->setStatusMenuController(nullptr);
    // The exact sequence shows that clearing is forwarded as well, not skipped.
    EXPECT_EQ(seen->statusMenus, (std::vector<QVStatusMenuInterface*>{&menu, nullptr}));
}

// One status line: the browser writes the window's while the folder is
// unlocked, the window its locked text again after the lock.
TEST_F(MainWindowTest, WhileUnlockedTheBrowserWritesTheWindowsStatusLine) {
    // While the folder is unlocked the browser writes into the window's status field; after the
    // lock the window writes its locked text there again.
    auto page = std::make_unique<QVBrowserPage>();
    QVBrowserController* browser = page->browser();
    auto w = makeWindow(std::move(page));
    const std::string path = folder("Status.zel");
    w->addVolumes({path});
    settle(*w);
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    // The same label object, not a copy, so both sides write one line.
    EXPECT_EQ(browser->statusLabel(), w->statusTextField());
    // The folder is empty, so the browser's text begins with "0 items, ".
    ASSERT_TRUE(spinUntil([&] { return w->statusTextField()->text().startsWith("0 items, "); }))
        << w->statusTextField()->text().toStdString();

    // After the lock, the text must return to the locked format with the folder's name and a size
    // of 0 bytes.
    w->lockCurrentFolder();

    settle(*w);
    const QString locked = QString::fromStdString(
        platform::formatText(localizedString("statusLockedFolderFormat"),
                             {"Status", QVAppDelegate::siUnitStringForBytes(0)}));
    ASSERT_TRUE(spinUntil([&] { return w->statusTextField()->text() == locked; }))
        << w->statusTextField()->text().toStdString();
}

// The real page in the window: with the status menu running an unlocked
// folder shows the file-manager note; without a usable FUSE the FUSE note.
TEST_F(MainWindowTest, TheBrowserPageShowsTheFileManagerOrTheFuseNote) {
    // A probe whose device path points at a file that does not exist in the temporary directory,
    // so FUSE looks unusable to the page.
    QVFuseProbe noFuse = QVFuseProbe::system();
    noFuse.devicePath = (dir / "no-such-device").string();
    // Each row gives a folder name, a probe, whether a status menu is set, whether the
    // notification area should be visible, and which note it should show.
    struct Case {
        const char* name;
        QVFuseProbe probe;
        bool statusMenu;
        bool visible;
        int note;
    };
    // Read from the machine the test runs on, so the first two rows expect different results with
    // and without FUSE installed.
    const bool fuse = QVFuseInstaller::isFuseInstalled();
    // With a menu and FUSE the file-manager note shows, else the FUSE note; without a menu the
    // area shows only when FUSE is missing; with the broken probe the FUSE note shows.
    const Case cases[] = {
        {"Menu.zel", QVFuseProbe::system(), true, true,
         fuse ? QVBrowserController::OpenInFinderNote : QVBrowserController::FuseNote},
        {"NoMenu.zel", QVFuseProbe::system(), false, !fuse, QVBrowserController::FuseNote},
        {"NoFuse.zel", noFuse, true, true, QVBrowserController::FuseNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_unique<QVBrowserPage>(c.probe);
        QVBrowserController* browser = page->browser();
        auto w = makeWindow(std::move(page));
        FakeStatusMenu menu;
        // The menu is set only in the rows that want it, before the folder is unlocked.
        if (c.statusMenu) w->setStatusMenuController(&menu);
        w->addVolumes({folder(c.name)});
        settle(*w);
        w->passwordTextField()->setText("secret");
        w->unlockVolume();
        settle(*w);
        ASSERT_TRUE(w->currentFileSystem() && w->currentFileSystem()->isMounted());
        // The note is compared only when the area is expected to be visible; a hidden area's note
        // is not checked.
        EXPECT_EQ(browser->isNotificationAreaVisible(), c.visible);
        if (c.visible) {
            EXPECT_EQ(browser->currentNote(), c.note);
        }
        // As in the screenshot test, menu dies before w at the end of each pass, so the window's
        // pointer is cleared first.
        w->setStatusMenuController(nullptr);
    }
}

}  // namespace

namespace {

// Without a password store the window makes its own, which remembers
// nothing; unlocking with a typed password works.
TEST_F(MainWindowTest, WithoutAPasswordStoreTheWindowRemembersNothingAndUnlocks) {
    // Only the defaults and the clock are given, so the window uses its own password store; the
    // remember box must stay disabled and a typed password must still unlock.
    const std::string path = folder("Plain.zel");
    // Built directly rather than through makeWindow, so no password store, browser or unlock hook
    // is set.
    QVMainWindowController::Collaborators c;
    c.defaults = &defaults;
    c.clock = &clock;
    QVMainWindowController w(std::move(c));
    w.show();
    w.addVolumes({path});
    settle(w);
    // Spins until a current file system exists before reading the box, since it is made once the
    // folder is added.
    ASSERT_TRUE(spinUntil([&] { return w.currentFileSystem() != nullptr; }));
    EXPECT_FALSE(w.rememberPasswordCheckBox()->isEnabled());
    w.passwordTextField()->setText("secret");
    w.unlockVolume();
    settle(w);
    EXPECT_TRUE(w.currentFileSystem()->isMounted());
}

// The browser's context menu holds every command of the selection, in the
// states the window's rules give them.
TEST_F(MainWindowTest, TheBrowsersContextMenuOffersTheWindowsCommands) {
    // The browser's column view carries the window's commands as actions, in a fixed order,
    // enabled by the window's rules for the current selection.
    const std::string path = folder("Menu.zel");
    auto page = std::make_unique<QVBrowserPage>();
    QVBrowserController* browser = page->browser();
    auto w = makeWindow(std::move(page));
    w->show();
    w->addVolumes({path});
    settle(*w);
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    w->currentFileSystem()->createDirectoryAtPath("d");
    browser->reload();
    QStringList texts;
    // Separators are skipped, so only the command texts and their order are compared.
    for (QAction* a : browser->columnView()->actions())
        if (!a->isSeparator()) texts << a->text();
    EXPECT_EQ(texts, (QStringList{"Export", "Rename", "Delete", "New Folder", "Get Info"}));

    // With nothing selected, Rename and Delete are off, while New Folder and Get Info, which apply
    // to the current directory, are on.
    w->validateContextActions();
    EXPECT_FALSE(w->contextActions().rename->isEnabled());  // nothing selected
    EXPECT_FALSE(w->contextActions().deleteItems->isEnabled());
    EXPECT_TRUE(w->contextActions().addFolder->isEnabled());
    EXPECT_TRUE(w->contextActions().info->isEnabled());
    // Selecting the directory "d" made above enables Rename and Delete on the next validate.
    ASSERT_TRUE(browser->selectItemWithPath("d"));
    w->validateContextActions();
    EXPECT_TRUE(w->contextActions().rename->isEnabled());
    EXPECT_TRUE(w->contextActions().deleteItems->isEnabled());
    // Delete asks first, as the toolbar's Delete does.
    w->contextActions().deleteItems->trigger();
    // The context menu's Delete must open the same confirmation the toolbar's does, before
    // anything is removed.
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->text().toStdString(), localizedString("reallyDelete"));
    // Button 1 confirms here, in contrast to the Cancel used earlier; the directory is checked
    // right after, with no spin.
    platform::pressAlertButton(alerts()[0], 1);
    EXPECT_FALSE(w->currentFileSystem()->fileExistsAtPath("d"));
}

}  // namespace
