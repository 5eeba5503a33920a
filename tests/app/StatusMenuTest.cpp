#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "FileSystem/QVFileSystem.h"
#include "app/AppDelegateFixture.h"
#include "app/logic/QVEncryptedFolderCreator.h"
#include "app/mainwindow/QVMainWindowController.h"
#include "app/mainwindow/QVSourceListController.h"
#include "app/statusmenu/QVStatusMenuController.h"
#include "platform/gui/Alert.h"
#include "platform/gui/StringTable.h"
#include "support/FolderBuilder.h"
#include "support/QtSpin.h"

namespace {

using testsupport::spinUntil;

class StatusMenuTest : public AppDelegateTest {
  protected:
    std::unique_ptr<QVStatusMenuController> makeMenu(std::shared_ptr<QVAppDelegate>& d,
                                                     bool tray = false) {
        QVStatusMenuController::Collaborators c;
        c.defaults = &defaults;
        c.loginItems.isLoginItem = [this] { return loginItem; };
        c.loginItems.add = [this] { return loginItem = true; };
        c.loginItems.remove = [this] {
            loginItem = false;
            return true;
        };
        c.trayAvailable = tray;  // no tray offscreen: the menu works all the same
        c.trayIconGeometry = [this] { return trayIcon; };
        c.clock = &clock;
        return std::make_unique<QVStatusMenuController>(*d, c);
    }
    bool loginItem = false;
    QRect trayIcon{1000, 2, 22, 22};  // where the tray shows the icon
};

TEST_F(StatusMenuTest, MenuHoldsTheKnownFoldersAndTheCommands) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    const std::string known = makeEncryptedFolder("Known.zel");
    d->addKnownFolderWithId("0a1b2c3d-0000-4000-8000-000000000001", known, false);
    auto menu = makeMenu(d);
    std::vector<std::string> titles;
    for (QAction* a : menu->statusMenu()->actions())
        titles.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Eject All", "-", "Known Folders", "-",
                                                "Open Encrypted Folder…", "New Encrypted Folder…",
                                                "Show Tessaro", "-", "Start at Login", "-",
                                                "Quit Tessaro"}));
    ASSERT_EQ(menu->knownFoldersMenu()->actions().size(), 1);
    EXPECT_EQ(menu->knownFoldersMenu()->actions()[0]->text().toStdString(), known);
    EXPECT_EQ(menu->statusItem(), nullptr);
    // No volume mounted: nothing listed, nothing to eject.
    EXPECT_TRUE(menu->volumeMenus().empty());
    EXPECT_FALSE(menu->ejectAllMenuItem()->isEnabled());
    // Without a tray it cannot be reached, so it counts as not running.
    EXPECT_FALSE(menu->isRunningInTray());
}

// The popup lands beside the tray, on its side of the screen, and always on
// the screen's available area (here below a top panel).
TEST(FirstStartPopup, BesideTheTrayAtEachCornerAndOnTheScreen) {
    const QRect screen(0, 0, 1280, 800), area(0, 24, 1280, 776);
    const QSize popup(300, 100);
    struct Case {
        const char* name;
        QRect icon;
        QPoint at;
    } cases[] = {
        {"top right", {1250, 1, 22, 22}, {972, 24}},
        {"top left", {4, 1, 22, 22}, {4, 24}},
        {"bottom right", {1255, 776, 22, 22}, {977, 676}},
        {"bottom left", {0, 776, 22, 22}, {0, 676}},
        {"beyond the right edge", {1290, 30, 22, 22}, {980, 52}},
        {"not known", QRect(), {980, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at =
            QVStatusMenuController::firstStartPopupPosition(c.icon, popup, screen, area);
        EXPECT_EQ(at, c.at);
        EXPECT_TRUE(area.contains(QRect(at, popup)));
    }
    // Larger than the area: its top left corner stays on it.
    EXPECT_EQ(QVStatusMenuController::firstStartPopupPosition(QRect(1250, 1, 22, 22),
                                                              QSize(1400, 900), screen, area),
              QPoint(0, 24));
}

// Before the tray has embedded the icon, its geometry is the unplaced
// window's at the origin: the popup waits for the real one.
TEST_F(StatusMenuTest, FirstStartPopupWaitsForTheIconsPlace) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    trayIcon = QRect(0, 0, 22, 22);
    auto menu = makeMenu(d, true);
    ASSERT_NE(menu->firstStartPopup(), nullptr);
    QWidget* popup = menu->firstStartPopup();
    // One look at the icon: the wake-up, then the main thread's turn.
    const auto poll = [&] {
        clock.advance(QVStatusMenuController::kPopupPlacementPoll);
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_FALSE(popup->isVisible());
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    trayIcon = QRect(area.right() - 30, area.top() + 1, 22, 22);
    poll();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->pos(), QVStatusMenuController::firstStartPopupPosition(
                                trayIcon, popup->size(), screen->geometry(), area));
    EXPECT_TRUE(area.contains(popup->geometry())) << popup->x() << "," << popup->y();

    // A tray that never tells: shown at the end of the wait all the same.
    defaults.setObject("hasShownFirstStartPopup", platform::Value(false));
    trayIcon = QRect();
    menu = makeMenu(d, true);
    for (int i = 0; i < QVStatusMenuController::kPopupPlacementPolls; ++i) {
        EXPECT_FALSE(menu->firstStartPopup()->isVisible());
        poll();
    }
    EXPECT_TRUE(menu->firstStartPopup()->isVisible());
    EXPECT_TRUE(area.contains(menu->firstStartPopup()->geometry()));
}

// The tray's list of known folders follows the run: a folder added and
// unlocked, one created, one removed from disk, without a restart.
TEST_F(StatusMenuTest, KnownFoldersStayCurrentThroughoutARun) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    const std::string first = (dir / "First.zel").string();
    testsupport::makeEncryptedFolder(first, {{"alice", "secret"}});
    d->addKnownFolderWithId(QVFileSystem().uuidOfUnmountedVolume(first).value_or(""), first, false);
    auto menu = makeMenu(d);
    QVMainWindowController::Collaborators c;
    c.appDelegate = d.get();
    c.defaults = &defaults;
    c.clock = &clock;
    QVMainWindowController mainWindow(std::move(c));
    const auto listed = [&] {
        emit menu->knownFoldersMenu()->aboutToShow();  // as when the user opens it
        std::vector<std::string> paths;
        for (QAction* a : menu->knownFoldersMenu()->actions())
            paths.push_back(a->text().toStdString());
        return paths;
    };
    const auto settle = [&] {
        ASSERT_TRUE(spinUntil([&] { return !mainWindow.unlockController().isUnlocking(); }));
    };
    EXPECT_EQ(listed(), std::vector<std::string>{first});

    // Added to the window and unlocked there.
    const std::string added = (dir / "Added.zel").string();
    testsupport::makeEncryptedFolder(added, {{"alice", "secret"}});
    mainWindow.addVolumes({added});
    mainWindow.sourceListController()->setSelectedItemPath(added);
    settle();
    mainWindow.passwordTextField()->setText("secret");
    mainWindow.unlockVolume();
    settle();
    ASSERT_TRUE(mainWindow.currentFileSystem() && mainWindow.currentFileSystem()->isMounted());
    EXPECT_EQ(listed(), (std::vector<std::string>{added, first}));

    // Created by the new-folder sheet's road.
    const std::string created = (dir / "Created.zel").string();
    QVEncryptedFolderCreator creator;
    ASSERT_TRUE(creator.createEncryptedFolderAtPath(created, "bob", "pw"));
    mainWindow.openCreatedFolder(created, "bob", "pw");
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{added, created, first}));

    // Removed from disk behind the application's back.
    std::filesystem::remove_all(first);
    EXPECT_EQ(listed(), (std::vector<std::string>{added, created}));
    // Its own menu, in the window's menu bar, agrees.
    ASSERT_EQ(d->knownFoldersMenu()->actions().size(), 2);
}

TEST_F(StatusMenuTest, StartAtLoginToggledTwiceRestoresTheState) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    auto menu = makeMenu(d);
    EXPECT_FALSE(loginItem);  // neither a first start nor wished for
    QAction* item = menu->startAtLoginMenuItem();
    item->trigger();
    EXPECT_TRUE(loginItem);
    EXPECT_TRUE(item->isChecked());
    EXPECT_TRUE(defaults.boolForKey("startAtLogin"));
    item->trigger();
    EXPECT_FALSE(loginItem);
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(defaults.boolForKey("startAtLogin"));

    // A recorded wish whose entry is gone is carried out at the next start.
    defaults.setObject("startAtLogin", platform::Value(true));
    menu = makeMenu(d);
    EXPECT_TRUE(loginItem);
    EXPECT_TRUE(menu->startAtLoginMenuItem()->isChecked());
}

TEST_F(StatusMenuTest, FirstStartPopupUntilClosedOnce) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    // It points at the tray icon: without a tray there is none.
    auto menu = makeMenu(d, false);
    EXPECT_EQ(menu->firstStartPopup(), nullptr);
    menu = makeMenu(d, true);
    ASSERT_NE(menu->statusItem(), nullptr);
    EXPECT_TRUE(menu->isRunningInTray());
    ASSERT_NE(menu->firstStartPopup(), nullptr);
    EXPECT_TRUE(menu->firstStartPopup()->isVisible());
    menu.reset();
    menu = makeMenu(d, true);  // not closed: shown again
    ASSERT_NE(menu->firstStartPopup(), nullptr);
    menu->closeFirstStartPopup();
    EXPECT_FALSE(menu->firstStartPopup()->isVisible());
    EXPECT_TRUE(defaults.boolForKey("hasShownFirstStartPopup"));
    menu = makeMenu(d, true);
    EXPECT_EQ(menu->firstStartPopup(), nullptr);

    // A left click opens the menu, as a right click does.
    emit menu->statusItem()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(spinUntil([&] { return menu->statusMenu()->isVisible(); }));
    menu->statusMenu()->hide();
}

TEST_F(StatusMenuTest, MountRoadShowsThePasswordPanelForDirectoriesOnly) {
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    auto menu = makeMenu(d);
    QVPasswordPanel& panel = *menu->mountParts().panel;
    testsupport::writeFile(dir / "file.zel", "x");
    menu->mountFolderAtUrl((dir / "file.zel").string());
    EXPECT_FALSE(panel.isVisible());
    testsupport::makeEncryptedFolder(dir / "Docs.zel", {{"alice", "pw"}});
    menu->mountFolderAtUrl((dir / "Docs.zel").string());
    // Shown once its users are read, off the main thread.
    ASSERT_TRUE(spinUntil([&] { return panel.isVisible(); }));
    ASSERT_EQ(panel.userPopup()->count(), 1);
    EXPECT_EQ(panel.userPopup()->itemText(0).toStdString(), "alice");
    EXPECT_FALSE(panel.rememberBox()->isEnabled());  // no password store
    menu->loopController().closePasswordPrompt(false);
    EXPECT_FALSE(panel.isVisible());
}

// Every Quit the user asks for while a copy runs asks first: the tray's, the
// application menu's (Ctrl+Q) and, without a tray, closing the last window.
// Return, Escape and "Cancel" keep the copy and quit nothing; "Stop and Quit"
// stops the copy and quits through the volumes' handling. Without a copy, and
// on a termination signal, nothing asks.
TEST_F(StatusMenuTest, AQuitDuringACopyAsksFirst) {
    using platform::localizedString;
    defaults.setObject("hasStartedBefore", platform::Value(true));
    auto d = makeDelegate();
    auto menu = makeMenu(d);
    QAction* trayQuit = menu->statusMenu()->actions().back();
    ASSERT_EQ(trayQuit->text().toStdString(), "Quit Tessaro");
    auto* app = platform::Application::shared();
    app->setDelegate(d.get());
    int asked = 0;  // the volumes' part of the quit
    d->setTerminationHandler([&] {
        ++asked;
        return platform::TerminateReply::Later;
    });
    const auto reset = [&] {
        if (asked) app->replyToApplicationShouldTerminate(false);
        asked = window.stops = window.locks = 0;
        window.shown = true;
    };

    bool quitsNow = false;  // the last window's answer: quit at once
    struct Road {
        const char* name;
        std::function<void()> quit;
        bool closesWindow;
    };
    const Road roads[] = {
        {"tray", [&] { trayQuit->trigger(); }, false},
        {"application menu", [&] { d->quitIfNoHelper(); }, false},
        {"last window closed",
         [&] {
             window.shown = false;
             quitsNow = d->applicationShouldTerminateAfterLastWindowClosed();
         },
         true},
    };
    struct Answer {
        const char* name;
        int key;  // or else the button pressed
        int button;
        bool quits;
    };
    const Answer answers[] = {{"Return", Qt::Key_Return, 0, false},
                              {"Escape", Qt::Key_Escape, 0, false},
                              {"Cancel", 0, 0, false},
                              {"Stop and Quit", 0, 1, true}};
    for (const Road& road : roads) {
        for (const Answer& answer : answers) {
            SCOPED_TRACE(std::string(road.name) + ", " + answer.name);
            reset();
            window.copying = true;
            road.quit();
            EXPECT_FALSE(quitsNow);
            // Asked again while it waits: still the one question.
            road.quit();
            auto alerts = platform::visibleAlerts();
            ASSERT_EQ(alerts.size(), 1u);
            QMessageBox* box = alerts[0];
            EXPECT_EQ(d->quitQuestion(), box);
            EXPECT_EQ(box->text().toStdString(), localizedString("alertQuitDuringCopyHeading"));
            EXPECT_EQ(box->informativeText().toStdString(),
                      localizedString("alertQuitDuringCopyText"));
            ASSERT_TRUE(box->defaultButton() && box->escapeButton());
            EXPECT_EQ(box->defaultButton()->text().toStdString(), localizedString("Cancel"));
            EXPECT_EQ(box->escapeButton()->text().toStdString(), localizedString("Cancel"));
            EXPECT_EQ(window.stops + window.locks + asked, 0) << "nothing stops before the answer";
            if (answer.key) {
                QKeyEvent press(QEvent::KeyPress, answer.key, Qt::NoModifier);
                QApplication::sendEvent(box, &press);
                QKeyEvent release(QEvent::KeyRelease, answer.key, Qt::NoModifier);
                QApplication::sendEvent(box, &release);
            } else {
                platform::pressAlertButton(box, answer.button);
            }
            ASSERT_TRUE(spinUntil([] { return platform::visibleAlerts().empty(); }));
            EXPECT_EQ(window.stops, answer.quits ? 1 : 0);
            EXPECT_EQ(asked, answer.quits ? 1 : 0);
            EXPECT_EQ(window.locks, answer.quits && road.closesWindow ? 1 : 0);
            EXPECT_TRUE(answer.quits || window.shown) << "the copy goes on in the window";
            EXPECT_FALSE(app->isTerminating());
        }
    }

    // No copy: each road quits at once.
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.name) + ", no copy");
        reset();
        window.copying = false;
        road.quit();
        if (road.closesWindow) {  // the application quits once the delegate says yes
            EXPECT_TRUE(quitsNow);
            EXPECT_EQ(window.locks, 1);
            app->terminate();
        }
        EXPECT_TRUE(platform::visibleAlerts().empty());
        EXPECT_EQ(asked, 1);
    }
    // A termination signal quits as the application is asked to: no question.
    reset();
    window.copying = true;
    app->terminate();
    EXPECT_TRUE(platform::visibleAlerts().empty());
    EXPECT_EQ(window.stops, 1);
    EXPECT_EQ(asked, 1);
    reset();
    app->setDelegate(nullptr);
}

}  // namespace
