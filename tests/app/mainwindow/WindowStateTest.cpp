// The window brought up by the application's commands, and what it says
// of the folder it shows: kept open, its volume, a read-only disk, the
// file manager's icon.

#include <sys/mount.h>

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "MainWindowFixture.h"
#include "app/QVAppDelegate.h"
#include "app/browser/QVBrowserPage.h"
#include "app/browser/QVInfoPanelController.h"
#include "app/logic/QVMainWindowRules.h"
#include "app/mainwindow/QVNewFolderSheet.h"
#include "app/statusmenu/QVStatusMenuInterface.h"
#include "platform/gui/StringTable.h"

using platform::localizedString;
using testsupport::MainWindowTest;
using testsupport::spinUntil;

namespace {

using Paths = std::vector<std::string>;

struct FakeStatusMenu : QVStatusMenuInterface {
    void mountFolderAtUrl(const std::string&) override {}
};

// Every way of bringing the window up (the tray's "Show Tessaro" and "New
// Encrypted Folder…", a reopen, the mount panel's "Manage…") keeps the folder
// it has open: the same handle, unlocked with a typed password that is
// remembered nowhere, and the info panel manages its users.
TEST_F(MainWindowTest, ShowingTheWindowKeepsTheOpenFolderOpen) {
    const std::string path = folder("Open.zel");
    auto w = makeWindow();
    QVAppDelegate::Collaborators c;
    c.defaults = &defaults;
    c.clock = &clock;
    auto d = std::make_shared<QVAppDelegate>(c);
    d->setMainWindowController(w.get());
    w->addVolumes({path});
    settle(*w);
    w->passwordTextField()->setText("secret");
    w->unlockVolume();
    settle(*w);
    const auto handle = w->currentFileSystem();
    ASSERT_TRUE(handle && handle->isMounted());
    ASSERT_EQ(store.stores, 0);

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"show", [&] { d->show(); }},
        {"reopen from the tray",
         [&] {
             platform::Application::shared()->setActivationPolicy(
                 platform::ActivationPolicy::Prohibited);
             d->applicationShouldHandleReopen(false);
         }},
        {"new encrypted folder", [&] { d->showNewEncryptedFolder(); }},
        {"manage", [&] { d->showInfoForFolder(path); }},
    };
    for (const Step& step : steps) {
        step.run();
        settle(*w);
        EXPECT_EQ(w->currentFileSystem(), handle) << step.name;
        EXPECT_TRUE(handle->isMounted()) << step.name;
        EXPECT_EQ(w->folderOrPasswordTabView()->currentIndex(), 0) << step.name;
        if (w->newFolderSheet()) w->newFolderSheet()->close();
    }
    // The class has no meta-object of its own: findChild would take any dialog.
    QVInfoPanelController* panel = nullptr;
    for (QDialog* dialog : w->findChildren<QDialog*>())
        if (auto* p = dynamic_cast<QVInfoPanelController*>(dialog)) panel = p;
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->userIsAdmin());
    EXPECT_TRUE(panel->addUserButton->isEnabled());

    // "Manage…" of a folder not shown selects that one, which the panel follows.
    const std::string other = folder("Other.zel");
    d->showInfoForFolder(other);
    settle(*w);
    EXPECT_EQ(w->currentVolumePath(), other);
    EXPECT_EQ(panel->folderNameLabel->text(), "Other.zel");
    panel->close();
}

// A folder open as a volume is not "locked", and neither is one that is gone.
TEST_F(MainWindowTest, StatusLineSaysAVolumeOrAMissingFolderAsSuch) {
    struct MountingMenu : FakeStatusMenu {
        std::optional<std::string> mountPathOfFolder(const std::string& f) const override {
            if (f == mounted) return "/media/ann/Shown-decrypted";
            return std::nullopt;
        }
        std::string mounted;
    } menu;
    const std::string path = folder("Shown.zel");
    testsupport::writeFile(std::filesystem::path(path) / "blob", std::string(3000, 'x'));
    auto w = makeWindow();
    w->setStatusMenuController(&menu);
    w->show();
    w->addVolumes({path});
    settle(*w);
    auto lineBecomes = [&](const std::string& expected) {
        return spinUntil([&] { return w->statusTextField()->text().toStdString() == expected; });
    };
    const std::string size = QVAppDelegate::siUnitStringForBytes(3000);
    EXPECT_TRUE(lineBecomes(
        platform::formatText(localizedString("statusLockedFolderFormat"), {"Shown", size})));

    // Mounted from the tray meanwhile: the line follows without a new selection.
    menu.mounted = path;
    EXPECT_TRUE(lineBecomes(
        platform::formatText(localizedString("statusMountedFolderFormat"), {"Shown", size})))
        << w->statusTextField()->text().toStdString();

    menu.mounted.clear();
    std::filesystem::rename(path, dir / "Elsewhere.zel");
    w->updateStatusBar();
    EXPECT_TRUE(
        lineBecomes(platform::formatText(localizedString("statusMissingFolderFormat"), {"Shown"})))
        << w->statusTextField()->text().toStdString();
    w->setStatusMenuController(nullptr);
}

// A folder on a read-only disk: New Folder is off and its tip says why, and
// the browser refuses drops with the reason in its notes bar.
TEST_F(MainWindowTest, AFolderOnAReadOnlyDiskSaysWhyNothingCanBeWritten) {
    const std::string path = folder("Archive.zel");
    const std::filesystem::path ro = dir / "ro";
    std::filesystem::create_directory(ro);
    if (::mount(dir.path().c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{ro.string()};
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const std::string readOnly = (ro / "Archive.zel").string();
    EXPECT_TRUE(folderIsReadOnly(readOnly));
    EXPECT_FALSE(folderIsReadOnly(path));

    auto page = std::make_unique<QVBrowserPage>();
    QVBrowserController* browser = page->browser();
    auto w = makeWindow(std::move(page));
    w->show();
    w->addVolumes({readOnly});
    settle(*w);
    selectAndUnlock(*w, readOnly);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    ASSERT_TRUE(spinUntil([&] { return browser->model().isReadOnly(); }));
    w->validateToolbarItems();
    w->validateMenuItems();
    EXPECT_FALSE(w->toolbarActions().addFolder->isEnabled());
    EXPECT_FALSE(w->menuActions().addFolder->isEnabled());
    EXPECT_EQ(w->toolbarActions().addFolder->toolTip().toStdString(),
              localizedString("readOnlyFolderNote"));
    EXPECT_TRUE(browser->isNotificationAreaVisible());
    EXPECT_EQ(browser->currentNote(), QVBrowserController::NTFSNote);
    QMimeData drop;
    drop.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "defaults.json").string()))});
    EXPECT_FALSE(browser->model().canDropMimeData(&drop, Qt::CopyAction, 0, 0, {}));

    // The same folder where it can be written: all back.
    w->addVolumes({path});
    selectAndUnlock(*w, path);
    ASSERT_TRUE(w->currentFileSystem()->isMounted());
    ASSERT_TRUE(spinUntil([&] {
        w->validateToolbarItems();
        return w->toolbarActions().addFolder->isEnabled();
    }));
    EXPECT_FALSE(browser->model().isReadOnly());
    EXPECT_TRUE(browser->model().canDropMimeData(&drop, Qt::CopyAction, 0, 0, {}));
}

// A folder added to the sidebar shows as locked in the file manager, once per
// addition: a folder listed already is only selected.
TEST_F(MainWindowTest, AFolderAddedToTheSidebarGetsTheLockedIcon) {
    const Paths f = {folder("A.zel"), folder("B.zel")};
    auto w = makeWindow();
    w->addVolumes(f);
    w->addVolumes({f[0]});
    settle(*w);
    EXPECT_TRUE(testsupport::spinUntil([&] { return lockedIcons().size() >= 2; }));
    Paths marked = lockedIcons();
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, f);
}

}  // namespace
