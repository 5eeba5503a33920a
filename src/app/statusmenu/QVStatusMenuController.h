#pragma once
// The tray icon and its menu: the mounted volumes with Eject and Eject All,
// the known folders, open an encrypted folder as a volume, a new folder, the
// main window, start at login. Owns the mount controller. Where the desktop
// has no tray the controller still exists, so that folders reach the mount
// controller from the main window and the command line, but it counts as not
// running (isRunningInTray) and shows no first-start popup. Main thread only.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/statusmenu/QVMountDesktop.h"
#include "app/statusmenu/QVStatusMenuInterface.h"
#include "platform/core/OwnerToken.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class QVAppDelegate;
namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

// The session's login items, as far as this program's own entry goes.
struct QVLoginItemHooks {
    std::function<bool()> isLoginItem;
    std::function<bool()> add;
    std::function<bool()> remove;
};

class QVStatusMenuController : public QVStatusMenuInterface {
  public:
    struct Collaborators {
        platform::UserDefaults* defaults = nullptr;  // the standard defaults when null
        QVLoginItemHooks loginItems;                 // no login items when empty
        QVPasswordStore* passwords = nullptr;
        bool trayAvailable = true;  // QSystemTrayIcon::isSystemTrayAvailable() in the application
        // How long the file manager may take to answer a question.
        std::chrono::milliseconds fileManagerTimeout{1500};
        // Puts the locked-folder icon on a folder about to be opened; runs
        // in the background. The desktop's custom folder icon when empty.
        std::function<void(const std::string& folder)> markFolderLocked;
        // Where the tray shows the icon, in screen coordinates; the icon's
        // own geometry when empty (tests give one).
        std::function<QRect()> trayIconGeometry;
        platform::Clock* clock = nullptr;  // the system clock when null
    };

    // The first-start popup waits this long, at most, for the tray to give
    // the icon a place, looking at these intervals.
    static constexpr std::chrono::milliseconds kPopupPlacementPoll{100};
    static constexpr int kPopupPlacementPolls = 30;

    // Where the first-start popup goes: beside the icon, on the side of the
    // screen the icon is on (under an icon in the top half, above one in the
    // bottom half, its near edge in line with the icon's), kept within the
    // screen's available area. Without an icon position: the available
    // area's top right corner, where trays mostly are.
    static QPoint firstStartPopupPosition(const QRect& icon, const QSize& popup,
                                          const QRect& screen, const QRect& available);

    QVStatusMenuController(QVAppDelegate& delegate, Collaborators c);
    ~QVStatusMenuController() override;

    // ---- QVStatusMenuInterface
    void mountFolderAtUrl(const std::string& path) override;
    void mountUnlockedFolderAtUrl(const std::string& path, const std::string& user) override;
    bool ejectVolumeOfFolder(const std::string& folderPath) override;
    bool isRunningInTray() const override { return statusItem_ != nullptr; }
    size_t mountedVolumeCount() const override;
    std::optional<std::string> mountPathOfFolder(const std::string& folderPath) const override;

    // ---- menu actions
    void openEncryptedFolder();
    void toggleStartAtLogin();
    void showGUIapp();
    void createNewEncryptedFolder();
    void closeFirstStartPopup();
    void updateKnownFoldersMenu();
    // The mounted volumes' entries; follows the mount controller by itself.
    void updateVolumesMenu();
    void ejectVolume(const std::string& mountPath);
    void ejectAll();

    // The file manager's side, where the desktop tells it; asked in the
    // background, answered on the main thread (none, or false, where the
    // desktop does not say or does not answer in time). The item selected in
    // the file manager is not among them: no Linux file manager tells it.
    void folderCurrentlyOpenInFinder(std::function<void(std::optional<std::string>)> done);
    void isFinderFrontmostApp(std::function<void(bool)> done);
    bool isTessaroFrontmostApp() const;

    QMenu* statusMenu() const { return statusMenu_.get(); }
    QMenu* knownFoldersMenu() const { return knownFoldersMenu_; }
    QAction* startAtLoginMenuItem() const { return startAtLogin_; }
    QAction* ejectAllMenuItem() const { return ejectAll_; }
    // One submenu per mounted volume ("name — folder": Open, Eject).
    std::vector<QMenu*> volumeMenus() const { return volumeMenus_; }
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QWidget* firstStartPopup() const { return popup_.get(); }
    QVFuseLoopbackController& loopController() const { return *mount_->controller; }
    QVMountControllerParts& mountParts() const { return *mount_; }

  private:
    // `work` on a background queue; `done` on the main thread with its
    // result, or with `fallback` once the file manager's time is up.
    template <typename T>
    void askInBackground(std::function<T()> work, T fallback, std::function<void(T)> done);
    void markFolderLocked(const std::string& folder);
    void activateStatusMenu();
    void showFirstStartPopup();
    // Places and shows the popup once the icon has a real position, or
    // after the last poll with what is known by then.
    void placeFirstStartPopup(int poll);
    QRect trayIconGeometry() const;

    std::weak_ptr<QVAppDelegate> appDelegate_;
    Collaborators c_;
    platform::UserDefaults& defaults_;
    std::shared_ptr<QVMountControllerParts> mount_;
    std::unique_ptr<QMenu> statusMenu_;
    QMenu* knownFoldersMenu_ = nullptr;
    QAction* volumesEnd_ = nullptr;  // the separator after the volumes
    QAction* ejectAll_ = nullptr;
    std::vector<QMenu*> volumeMenus_;
    QAction* startAtLogin_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QWidget> popup_;
    bool loginTicked_ = false;
    platform::OwnerToken<QVStatusMenuController> token_{this};  // answers from the background
    platform::Clock& clock_;
};
