/*
 * Builds the tray icon's menu and drives the mount controller from it: one submenu per mounted
 * volume with Open and Eject, Eject All, the known folders, open, new, show window, start at login
 * and quit. The constructor gets the mount parts from makeMountController, wires the menu,
 * reconciles the login item with the stored defaults, follows volume and known-folder changes, and
 * shows a first-start popup once. Questions to the file manager run on a background queue under a
 * deadline and answer on the main queue. Delayed callbacks are bound through token_, which the
 * destructor retires before anything else. Without a tray the menu is built but never shown.
 */
#include "app/statusmenu/QVStatusMenuController.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "Logging/LGLogMacros.h"
#include "app/AppIcon.h"
#include "app/QVAppDelegate.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/UserDefaults.h"
#include "platform/core/XdgPaths.h"
#include "platform/desktop/ActiveWindow.h"
#include "platform/desktop/FileManagerQueries.h"
#include "platform/gui/Application.h"
#include "platform/gui/FileManager.h"
#include "platform/gui/StringTable.h"

namespace {

constexpr char kStartAtLoginKey[] = "startAtLogin";
constexpr char kHasShownFirstStartPopupKey[] = "hasShownFirstStartPopup";
// While this is unset, the constructor turns start at login on.
constexpr char kHasStartedBeforeKey[] = "hasStartedBefore";

QString text(const char* key) {
    return QString::fromStdString(platform::localizedString(key));
}

void guarded(const char* what, const std::function<void()>& f) {
    platform::runGuarded(what, f);
}

}  // namespace

QVStatusMenuController::QVStatusMenuController(QVAppDelegate& delegate, Collaborators c)
    : appDelegate_(delegate.weak_from_this()),
      c_(std::move(c)),
      defaults_(c_.defaults ? *c_.defaults : platform::UserDefaults::standard()),
      clock_(c_.clock ? *c_.clock : platform::systemClock()) {
    // The log sinks are the application delegate's; adding them again here
    // would bring every line twice.
    mount_ = makeMountController(delegate, c_.passwords);
    mount_->controller->closePasswordPrompt(false);

    statusMenu_ = std::make_unique<QMenu>();
    // The mounted volumes come first: this menu is where they are ejected.
    ejectAll_ = statusMenu_->addAction(QStringLiteral("Eject All"));
    ejectAll_->setObjectName("ejectAll");
    QObject::connect(ejectAll_, &QAction::triggered,
                     [this] { guarded("StatusMenu > eject all", [this] { ejectAll(); }); });
    // Volume submenus are inserted before ejectAll_, so they stack above Eject All in the order
    // mountedVolumes returns them.
    volumesEnd_ = statusMenu_->addSeparator();
    knownFoldersMenu_ = statusMenu_->addMenu(text("statusMenuKnownFolders"));
    statusMenu_->addSeparator();
    QObject::connect(statusMenu_->addAction(text("statusMenuOpenFolder")), &QAction::triggered,
                     [this] { guarded("StatusMenu > open", [this] { openEncryptedFolder(); }); });
    QObject::connect(
        statusMenu_->addAction(text("statusMenuNewFolder")), &QAction::triggered,
        [this] { guarded("StatusMenu > new", [this] { createNewEncryptedFolder(); }); });
    QObject::connect(statusMenu_->addAction(text("statusMenuShowWindow")), &QAction::triggered,
                     [this] { guarded("StatusMenu > show", [this] { showGUIapp(); }); });
    statusMenu_->addSeparator();
    startAtLogin_ = statusMenu_->addAction(text("statusMenuStartAtLogin"));
    startAtLogin_->setCheckable(true);
    QObject::connect(startAtLogin_, &QAction::triggered,
                     [this] { guarded("StatusMenu > login", [this] { toggleStartAtLogin(); }); });
    statusMenu_->addSeparator();
    // The application menu's Quit: it asks first while a copy runs.
    QObject::connect(statusMenu_->addAction(text("statusMenuQuit")), &QAction::triggered, [this] {
        guarded("StatusMenu > quit", [this] {
            // With the delegate gone, the application terminates at once, without the delegate's
            // check for a running copy.
            if (auto d = appDelegate_.lock())
                d->quitIfNoHelper();
            else if (auto* app = platform::Application::shared())
                app->terminate();
        });
    });

    // Login item: the entry on disk decides the tick; a wish recorded
    // earlier is carried out.
    loginTicked_ = c_.loginItems.isLoginItem && c_.loginItems.isLoginItem();
    startAtLogin_->setChecked(loginTicked_);
    if (!loginTicked_ &&
        (!defaults_.boolForKey(kHasStartedBeforeKey) || defaults_.boolForKey(kStartAtLoginKey)))
        toggleStartAtLogin();

    // The handler captures this, so the destructor clears it.
    mount_->controller->setVolumesChangedHandler([this] { updateVolumesMenu(); });
    updateVolumesMenu();

    activateStatusMenu();
    // Kept current: folders become known while the application runs, and
    // go when they are removed from disk (looked at again as the menu opens).
    delegate.addKnownFoldersObserver(this, [this] { updateKnownFoldersMenu(); });
    QObject::connect(knownFoldersMenu_, &QMenu::aboutToShow, [this] {
        guarded("StatusMenu > known folders", [this] {
            if (auto d = appDelegate_.lock()) d->updateKnownFoldersMenu();
        });
    });
    updateKnownFoldersMenu();
    // The popup points at the tray icon: none without a tray.
    if (statusItem_ && !defaults_.boolForKey(kHasShownFirstStartPopupKey)) showFirstStartPopup();
}

QVStatusMenuController::~QVStatusMenuController() {
    // Retired first, so that a popup poll or a file manager answer still queued does not reach an
    // object being torn down.
    token_.retire();
    mount_->controller->setVolumesChangedHandler(nullptr);
    if (auto d = appDelegate_.lock()) d->removeKnownFoldersObserver(this);
}

void QVStatusMenuController::activateStatusMenu() {
    if (!c_.trayAvailable) {
        LGLogInfo(
            "StatusMenu > activateStatusMenu > the desktop has no system tray; folders open "
            "from the main window and the command line");
        return;
    }
    statusItem_ = std::make_unique<QSystemTrayIcon>(app::applicationIcon());
    statusItem_->setToolTip("Tessaro");
    statusItem_->setContextMenu(statusMenu_.get());
    // A left click opens the menu too, as on other Linux tray icons.
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // The context click already opens the menu through setContextMenu, so
                         // only Trigger, the plain click, is handled here.
                         if (reason != QSystemTrayIcon::Trigger) return;
                         const QRect icon = statusItem_->geometry();
                         // An invalid geometry means the tray did not say where the icon is, so
                         // the menu opens at the cursor.
                         statusMenu_->popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
                     });
    statusItem_->show();
}

void QVStatusMenuController::updateVolumesMenu() {
    // The volume part is rebuilt in full on each change, not patched.
    for (QMenu* menu : volumeMenus_) {
        statusMenu_->removeAction(menu->menuAction());
        menu->deleteLater();
    }
    volumeMenus_.clear();
    const auto volumes = mount_->controller->mountedVolumes();
    for (const auto& volume : volumes) {
        auto* menu = new QMenu(QString::fromStdString(volume.name + " \u2014 " + volume.folderPath),
                               statusMenu_.get());
        // The object name carries the mount path, so a volume's submenu can be found by it.
        menu->setObjectName(QString::fromStdString(volume.mountPath));
        const std::string path = volume.mountPath;
        QObject::connect(
            menu->addAction(QStringLiteral("Open")), &QAction::triggered, [this, path] {
                guarded("StatusMenu > open volume",
                        [&] { mount_->controller->navigateFinderToMountedVolumeAtPath(path); });
            });
        QObject::connect(
            menu->addAction(QStringLiteral("Eject")), &QAction::triggered,
            [this, path] { guarded("StatusMenu > eject", [&] { ejectVolume(path); }); });
        statusMenu_->insertMenu(ejectAll_, menu);
        volumeMenus_.push_back(menu);
    }
    // With no volumes, Eject All stays in the menu but is disabled.
    ejectAll_->setEnabled(!volumes.empty());
}

void QVStatusMenuController::ejectVolume(const std::string& mountPath) {
    mount_->controller->ejectVolumeAtPath(mountPath);
}

void QVStatusMenuController::ejectAll() {
    mount_->controller->ejectAll();
}

std::optional<std::string> QVStatusMenuController::mountPathOfFolder(
    const std::string& folderPath) const {
    return mount_->controller->mountPathOfFolder(folderPath);
}

size_t QVStatusMenuController::mountedVolumeCount() const {
    return mount_->controller->mountPaths().size();
}

bool QVStatusMenuController::ejectVolumeOfFolder(const std::string& folderPath) {
    return mount_->controller->ejectVolumeOfFolder(folderPath);
}

void QVStatusMenuController::updateKnownFoldersMenu() {
    auto delegate = appDelegate_.lock();
    QStringList paths;
    if (delegate)
        for (const auto& [key, path] : delegate->knownFolderUrlsForIDs())
            paths << QString::fromStdString(path);
    // Unchanged: the menu, perhaps opening right now, keeps its items.
    QStringList shown;
    for (QAction* a : knownFoldersMenu_->actions()) shown << a->text();
    // Example: two folders known and the same two shown, in the same order, so nothing is rebuilt.
    // A change in order alone rebuilds the menu.
    if (shown == paths) return;
    knownFoldersMenu_->clear();
    // A delegate that is gone leaves the menu empty.
    if (!delegate) return;
    for (const auto& [key, path] : delegate->knownFolderUrlsForIDs()) {
        QAction* item = knownFoldersMenu_->addAction(QString::fromStdString(path));
        const std::string folder = path;
        // The item shows the folder in the file manager; it does not mount it.
        QObject::connect(item, &QAction::triggered, [folder] {
            guarded("StatusMenu > openKnownFolder",
                    [&] { platform::showItemInFileManager(folder); });
        });
    }
}

void QVStatusMenuController::mountFolderAtUrl(const std::string& path) {
    // An empty user preselects no one in the panel.
    mountUnlockedFolderAtUrl(path, "");
}

void QVStatusMenuController::mountUnlockedFolderAtUrl(const std::string& path,
                                                      const std::string& user) {
    struct stat st;
    // A path that does not exist or is not a directory is dropped without a word.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (auto* app = platform::Application::shared())
        app->setActivationPolicy(platform::ActivationPolicy::Accessory);
    mount_->controller->showPasswordPanelForFolder(
        path, user.empty() ? std::nullopt : std::optional<std::string>(user));
}

// Example: with fileManagerTimeout at 2 s, the timer fires at 2.5 s. If work answers at 1 s, done
// gets that answer, and the timer finds delivered set and does nothing. If the bus hangs, the
// fallback goes out at 2.5 s and the late answer is dropped. The timer is parented to statusMenu_,
// so it dies with the menu.
template <typename T>
void QVStatusMenuController::askInBackground(std::function<T()> work, T fallback,
                                             std::function<void(T)> done) {
    // Whichever comes first, the answer or the end of the time, is delivered;
    // the other is dropped, as is everything once the controller is gone.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    auto deliver = std::make_shared<std::function<void(T)>>(
        token_.bind([delivered, done = std::move(done)](QVStatusMenuController&, T value) {
            // The flag is atomic because the worker reads it too.
            if (delivered->exchange(true)) return;
            guarded("StatusMenu > file manager answer", [&] { done(std::move(value)); });
        }));
    platform::globalQueue(platform::QueuePriority::Default)->async([work, deliver, delivered] {
        // When the deadline has already passed before the worker starts, the work is skipped.
        if (delivered->load()) return;
        T value = work();
        platform::mainQueue()->async([deliver, value] { (*deliver)(value); });
    });
    // A bus that cannot be reached at all is not bounded by the call's own
    // time-out.
    QTimer::singleShot(c_.fileManagerTimeout + std::chrono::milliseconds(500), statusMenu_.get(),
                       [deliver, fallback] { (*deliver)(fallback); });
}

void QVStatusMenuController::folderCurrentlyOpenInFinder(
    std::function<void(std::optional<std::string>)> done) {
    const auto timeout = c_.fileManagerTimeout;
    askInBackground<std::optional<std::string>>(
        [timeout] { return platform::folderOpenInFileManager(timeout); }, std::nullopt,
        std::move(done));
}

void QVStatusMenuController::isFinderFrontmostApp(std::function<void(bool)> done) {
    const auto timeout = c_.fileManagerTimeout;
    // The file manager is in front when the active window is of the process
    // that answers for it on the bus.
    askInBackground<bool>(
        [timeout] {
            auto active = platform::activeWindowProcess();
            // No active window, or no process answering for the file manager, counts as not in
            // front.
            if (!active) return false;
            auto fileManager = platform::fileManagerProcess(timeout);
            return fileManager && *fileManager == *active;
        },
        false, std::move(done));
}

bool QVStatusMenuController::isTessaroFrontmostApp() const {
    // True while any window of this application is active, the password panel included.
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void QVStatusMenuController::openEncryptedFolder() {
    // The folder of the file manager's front window goes straight to the
    // password panel when it is an encrypted folder; otherwise the open panel
    // asks, starting there. The file manager's selected item would come
    // between the two, but no file manager here tells it.
    struct Front {
        std::optional<std::string> folder;
        bool encrypted = false;
    };
    const auto timeout = c_.fileManagerTimeout;
    askInBackground<Front>(
        [timeout] {
            Front front;
            front.folder = platform::folderOpenInFileManager(timeout);
            front.encrypted = front.folder && QVAppDelegate::fileIsEncryptedFolder(*front.folder);
            return front;
        },
        Front{},
        [this](Front front) {
            // This covers both an unencrypted front folder and no front folder at all (the
            // fallback on a timeout). In both cases the open panel asks, starting at the folder
            // when there is one.
            if (!front.encrypted) {
                mount_->controller->askForFolderToMount(front.folder);
                return;
            }
            // The folder is marked locked before the password panel opens for it.
            markFolderLocked(*front.folder);
            mountFolderAtUrl(*front.folder);
        });
}

void QVStatusMenuController::markFolderLocked(const std::string& folder) {
    app::markFolderLocked(folder, c_.markFolderLocked);
}

void QVStatusMenuController::toggleStartAtLogin() {
    // The tick as it was before the click: Qt has flipped the action already.
    if (loginTicked_) {
        if (c_.loginItems.remove) c_.loginItems.remove();
        loginTicked_ = false;
        defaults_.setObject(kStartAtLoginKey, platform::Value(false));
    } else {
        // If adding fails, the box stays unticked but true is still stored, so the constructor
        // tries again on the next start.
        loginTicked_ = c_.loginItems.add && c_.loginItems.add();
        defaults_.setObject(kStartAtLoginKey, platform::Value(true));
    }
    // Sets the tick back to the real state, undoing Qt's flip when the change failed.
    startAtLogin_->setChecked(loginTicked_);
}

void QVStatusMenuController::showGUIapp() {
    auto delegate = appDelegate_.lock();
    if (!delegate) return;
    // A folder chosen in the mount controller opens in the main window; otherwise the window just
    // shows.
    const std::string& selected = mount_->controller->selectedFolderPathToMount();
    if (!selected.empty())
        delegate->showEncryptedFolder(selected);
    else
        delegate->show();
}

void QVStatusMenuController::createNewEncryptedFolder() {
    if (auto delegate = appDelegate_.lock()) delegate->showNewEncryptedFolder();
}

void QVStatusMenuController::showFirstStartPopup() {
    popup_ = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(popup_.get());
    auto* label = new QLabel(text("firstStartPopupText"));
    label->setWordWrap(true);
    auto* close = new QPushButton(text("firstStartPopupClose"));
    layout->addWidget(label);
    layout->addWidget(close, 0, Qt::AlignRight);
    QObject::connect(close, &QPushButton::clicked,
                     [this] { guarded("StatusMenu > popup", [this] { closeFirstStartPopup(); }); });
    popup_->adjustSize();
    // Poll 0 starts the wait for the tray to place its icon.
    placeFirstStartPopup(0);
}

QRect QVStatusMenuController::trayIconGeometry() const {
    if (c_.trayIconGeometry) return c_.trayIconGeometry();
    return statusItem_ ? statusItem_->geometry() : QRect();
}

// Example: screen QRect(0,0,1920,1080), available QRect(0,28,1920,1052), icon QRect(1800,0,24,24),
// popup 300x200. The icon lies right and top, so x = 1823+1-300 = 1524 and y = 23+1 = 24. The
// clamp then lifts y to 28. With no valid icon, the popup goes to the top right of the available
// area.
QPoint QVStatusMenuController::firstStartPopupPosition(const QRect& icon, const QSize& popup,
                                                       const QRect& screen,
                                                       const QRect& available) {
    QPoint at(available.right() + 1 - popup.width(), available.top());
    if (icon.isValid()) {
        const bool right = icon.center().x() >= screen.center().x();
        const bool bottom = icon.center().y() >= screen.center().y();
        at.setX(right ? icon.right() + 1 - popup.width() : icon.left());
        at.setY(bottom ? icon.top() - popup.height() : icon.bottom() + 1);
    }
    // On screen whatever the icon says; a popup larger than the area keeps
    // its top left corner in it.
    at.setX(std::max(available.left(), std::min(at.x(), available.right() + 1 - popup.width())));
    at.setY(std::max(available.top(), std::min(at.y(), available.bottom() + 1 - popup.height())));
    return at;
}

void QVStatusMenuController::placeFirstStartPopup(int poll) {
    // It returns when the popup was never made or is already on screen, so a late poll cannot move
    // it again.
    if (!popup_ || popup_->isVisible()) return;
    // Until the tray has embedded the icon, its geometry is the unplaced
    // window's, at the screen's origin (or none at all).
    const QRect icon = trayIconGeometry();
    const bool placed = icon.isValid() && icon.topLeft() != QPoint(0, 0);
    // After kPopupPlacementPolls tries, it stops waiting and shows the popup with whatever
    // geometry it has.
    if (!placed && poll < kPopupPlacementPolls) {
        platform::dispatchAfter(kPopupPlacementPoll, platform::mainQueue(),
                                token_.bind([poll](QVStatusMenuController& self) {
                                    guarded("StatusMenu > popup placement",
                                            [&] { self.placeFirstStartPopup(poll + 1); });
                                }),
                                clock_);
        return;
    }
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    // An icon with no screen under it, or no icon at all, falls back to the primary screen. With
    // no screen at all, the popup shows unplaced.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen)
        popup_->move(firstStartPopupPosition(icon, popup_->size(), screen->geometry(),
                                             screen->availableGeometry()));
    popup_->show();
}

void QVStatusMenuController::closeFirstStartPopup() {
    if (popup_) popup_->hide();
    // The flag is stored only on close, so if the application quits while the popup is open, it
    // shows again on the next start.
    defaults_.setObject(kHasShownFirstStartPopupKey, platform::Value(true));
}
