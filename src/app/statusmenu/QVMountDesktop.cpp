/*
 * The platform side of the mount controller: file panels, alerts, the file manager, the activation
 * policy and favourite volumes, each routed to the platform layer. makeMountController builds the
 * password panel, this desktop and a QVFuseLoopbackController. It links the panel's buttons to
 * controller actions and installs the termination handler, reaching the app delegate only through
 * weak_ptrs. Alerts are tracked in alerts_ as QPointers, so bringAlertsToFront can skip any that
 * are already closed.
 */
#include "app/statusmenu/QVMountDesktop.h"

#include <algorithm>

#include "app/QVAppDelegate.h"
#include "app/mainwindow/QVMainWindowInterface.h"
#include "platform/desktop/FileURL.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Application.h"
#include "platform/gui/FileManager.h"
#include "platform/gui/FilePanel.h"
#include "platform/gui/StringTable.h"
#include "utilities/LWLaunchServices.h"

void QVMountDesktop::askForFolder(const std::string& title, const std::string& startDirectory,
                                  std::function<void(std::optional<std::string>)> done) {
    platform::FilePanel p;
    p.canChooseFiles = true;
    p.canChooseDirectories = true;
    p.allowedFileTypes = {"zel"};
    p.title = title;
    p.directory = startDirectory;
    // Only an OK with at least one path reports a path, the first one; anything else reports
    // nullopt.
    p.open(nullptr, [done](int result, std::vector<std::string> paths) {
        if (result == platform::FilePanel::kOK && !paths.empty())
            done(paths.front());
        else
            done(std::nullopt);
    });
}

void QVMountDesktop::showAlert(const std::string& title, const std::string& text,
                               const std::vector<std::string>& buttons,
                               std::function<void(int)> done) {
    platform::Alert a;
    a.messageText = title;
    a.informativeText = text;
    a.buttons = buttons;
    // The mount controller's alerts put the answer that changes nothing
    // first ("OK" before "Quit anyway"), except the extension offer.
    const auto cancel = std::find(buttons.begin(), buttons.end(),
                                  platform::localizedString("appendFileExtensionAlertCancel"));
    a.escapeButton = cancel != buttons.end() ? static_cast<int>(cancel - buttons.begin()) : 0;
    // The parent is the visible password panel, else the visible main window, else none.
    QWidget* window = panel_ && panel_->isVisible() ? panel_ : nullptr;
    if (QWidget* main = mainWindow_ ? mainWindow_() : nullptr; !window && main && main->isVisible())
        window = main;
    // Prunes alerts that Qt has already destroyed, so the list doesn't grow.
    std::erase_if(alerts_, [](const QPointer<QMessageBox>& box) { return !box; });
    alerts_.emplace_back(a.open(window, [done](int response, bool) {
        // The answer is made 0-based: the first button gives 0.
        if (done) done(response - platform::Alert::kFirstButton);
    }));
}

void QVMountDesktop::bringAlertsToFront() {
    for (const QPointer<QMessageBox>& box : alerts_) {
        if (!box || !box->isVisible()) continue;
        // The parent's window is raised first, so the box then sits above it.
        if (QWidget* parent = box->parentWidget()) parent->window()->raise();
        box->raise();
        box->activateWindow();
    }
}

void QVMountDesktop::showItemInFileManager(const std::string& path) {
    platform::showItemInFileManager(path);
}

void QVMountDesktop::setActivationPolicy(int policy) {
    // The int must be a valid ActivationPolicy value; it is cast without a check.
    if (auto* app = platform::Application::shared())
        app->setActivationPolicy(static_cast<platform::ActivationPolicy>(policy));
}

void QVMountDesktop::replyToApplicationShouldTerminate(bool terminate) {
    if (auto* app = platform::Application::shared())
        app->replyToApplicationShouldTerminate(terminate);
}

void QVMountDesktop::addFavouriteVolume(const std::string& mountPath) {
    LWLaunchServices::addItemWithURL(platform::fileURLForPath(mountPath),
                                     LWSharedFileList::FavoriteVolumes);
}

void QVMountDesktop::removeFavouriteVolume(const std::string& mountPath) {
    // Matched by the stored URL: the mount point is gone by now.
    LWLaunchServices::removeItemWithURL(platform::fileURLForPath(mountPath),
                                        LWSharedFileList::FavoriteVolumes);
}

std::shared_ptr<QVMountControllerParts> makeMountController(QVAppDelegate& delegate,
                                                            QVPasswordStore* store) {
    auto parts = std::make_shared<QVMountControllerParts>();
    // A captureless lambda, shared by the panel and the controller.
    auto localized = [](const std::string& key) { return platform::localizedString(key); };
    parts->panel = std::make_unique<QVPasswordPanel>(localized);
    // Weak, so neither the desktop nor the callbacks keep the delegate alive.
    std::weak_ptr<QVAppDelegate> weak = delegate.weak_from_this();
    parts->desktop = std::make_unique<QVMountDesktop>(parts->panel.get(), [weak]() -> QWidget* {
        auto d = weak.lock();
        return d && d->mainWindowController() ? d->mainWindowController()->window() : nullptr;
    });
    QVFuseLoopbackController::Collaborators c;
    c.host = parts->desktop.get();
    c.panel = parts->panel.get();
    c.passwords = store;
    c.localized = localized;
    // Unlike the other links, this one holds the delegate through a shared reference.
    c.knownFoldersMenu = delegate.shared_from_this();
    c.addKnownFolder = [weak](const std::string& uuid, const std::string& path, bool track) {
        if (auto d = weak.lock()) d->addKnownFolderWithId(uuid, path, track);
    };
    c.showInfoForFolder = [weak](const std::string& path) {
        if (auto d = weak.lock()) d->showInfoForFolder(path);
    };
    parts->controller = std::make_shared<QVFuseLoopbackController>(std::move(c));
    QVFuseLoopbackController* ctl = parts->controller.get();
    // The actions hold the controller as a raw pointer. They fire only from the panel, which parts
    // owns next to its shared reference to the controller.
    parts->panel->setActions({
        [ctl] { ctl->closePasswordPrompt(true); },
        [ctl] { ctl->closePasswordPrompt(false); },
        [ctl] { ctl->changeUser(); },
        [ctl] { ctl->manageSelectedFolderInGUI(); },
        [ctl] { ctl->navigateToSelectedMountedVolume(); },
    });
    std::weak_ptr<QVFuseLoopbackController> weakCtl = parts->controller;
    // Quits at once when the controller is gone. Otherwise the reply is Now only for
    // QuitAnswer::Now, and Later for any other answer.
    delegate.setTerminationHandler([weakCtl] {
        auto self = weakCtl.lock();
        if (!self) return platform::TerminateReply::Now;
        return self->applicationShouldTerminate() == QVFuseLoopbackController::QuitAnswer::Now
                   ? platform::TerminateReply::Now
                   : platform::TerminateReply::Later;
    });
    return parts;
}
