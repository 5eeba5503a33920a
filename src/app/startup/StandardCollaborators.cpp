// The collaborators of the real application. Other controllers join here as
// they are built.
#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <memory>

#include "app/AppResources.h"
#include "app/QVAppDelegate.h"
#include "app/logic/QVFuseInstaller.h"
#include "app/logic/QVMoveToApplications.h"
#include "app/mainwindow/QVMainWindowInterface.h"
#include "app/startup/QVRatePromptPresenter.h"
#include "app/startup/QVStartupAlerts.h"
#include "app/startup/QVTourWindow.h"
#include "app/startup/ReporterStart.h"
#include "app/statusmenu/QVStatusMenuController.h"
#include "platform/core/Process.h"
#include "platform/desktop/FileURL.h"
#include "platform/gui/StringTable.h"
#include "utilities/KCKeychainItem.h"
#include "utilities/LWLaunchServices.h"
#include "utilities/RatePrompt.h"

namespace {

// A plain function, so it can be passed wherever a Localizer is expected.
std::string localized(const std::string& key) {
    return platform::localizedString(key);
}

class Tour : public QVTourInterface {
  public:
    // The Tour owns the controller, which holds the window, so the window lives as long as this
    // object.
    Tour() : controller_(makeTourController(localized)) {}
    void show() override { controller_->show(); }

  private:
    std::unique_ptr<QVTourController> controller_;
};

}  // namespace

QVAppDelegate::Collaborators QVAppDelegate::standardCollaborators() {
    Collaborators c;
    c.startCrashReporter = [] { app::startCrashReporter(app::kCrashReporterAPIKey); };

    // The controllers live as long as the delegate that holds these functions.
    auto mover = std::make_shared<std::unique_ptr<QVMoveToApplications>>();
    // Each offer replaces the controller in the shared slot, destroying any previous one.
    c.moveToApplicationsOffer = [mover](std::function<void()> answered) {
        *mover =
            std::make_unique<QVMoveToApplications>(std::make_shared<QVMoveToApplicationsAlerts>());
        return (*mover)->offerToMove(std::move(answered));
    };

    // One installer for the launch check and the menu's install action.
    auto installer = std::make_shared<std::unique_ptr<QVFuseInstaller>>();
    // Creates the installer on the first call and returns that same one afterwards. Its hooks and
    // sheet capture the delegate from that first call by reference.
    auto installerFor = [installer](QVAppDelegate& delegate) -> QVFuseInstaller& {
        if (*installer) return **installer;
        // The parent window is looked up when it is needed. It is null while there is no main
        // window.
        auto sheet = std::make_shared<QVFuseInstallSheet>([&delegate]() -> QWidget* {
            auto* main = delegate.mainWindowController();
            return main ? main->window() : nullptr;
        });
        QVFuseInstaller::Hooks hooks;
        hooks.startHelper = [&delegate] { delegate.startHelper(); };
        hooks.relaunchApp = [&delegate] { relaunchApplication(delegate.mainWindowController()); };
        hooks.mountedVolumeCount = [&delegate]() -> size_t {
            auto* menu = delegate.statusMenuController();
            // Reports 0 volumes while there is no status menu.
            return menu ? menu->mountedVolumeCount() : 0;
        };
        *installer = std::make_unique<QVFuseInstaller>(sheet, localized, std::move(hooks));
        // The installer holds the sheet; the sheet gets a non-owning pointer back.
        sheet->setInstaller(installer->get());
        return **installer;
    };
    // Any other LaunchCheck result returns false.
    c.fuseCheck = [installerFor](QVAppDelegate& delegate) {
        // Up to date: the installer has started the status menu already.
        return installerFor(delegate).checkFuseAtLaunch() == QVFuseInstaller::LaunchCheck::UpToDate;
    };
    c.installFuse = [installerFor](QVAppDelegate& delegate) {
        // One package manager run at a time; its sheet is up meanwhile.
        QVFuseInstaller& fuseInstaller = installerFor(delegate);
        // A request made while the installer is already waiting is dropped.
        if (!fuseInstaller.isWaitingForInstaller()) fuseInstaller.installFuse();
    };

    c.startRatePrompt = [](QVAppDelegate& delegate) {
        RatePrompt::setApplicationInfo({"Tessaro", app::kVersion, "com.norVane.Tessaro"});
        std::weak_ptr<QVAppDelegate> weak = delegate.weak_from_this();
        // static: built on the first call only. Later calls reuse it, with the weak pointer to the
        // first call's delegate.
        static QVRatePromptPresenter presenter([weak]() -> QWidget* {
            auto self = weak.lock();
            auto* main = self ? self->mainWindowController() : nullptr;
            return main ? main->window() : nullptr;
        });
        RatePrompt& prompt = RatePrompt::sharedInstance();
        // The prompt keeps a pointer to the static presenter, which outlives it.
        prompt.setPresenter(&presenter);
        // A watch for the store opens nothing once the application quits.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit,
                             [&prompt] { prompt.stopWatchingForStore(); });
        // Runs after the presenter and the quit hook are in place.
        prompt.applicationLaunched();
    };
    c.makeStatusMenu = [](QVAppDelegate& delegate) -> std::shared_ptr<QVStatusMenuInterface> {
        QVStatusMenuController::Collaborators sc;
        // Tray availability is read once, when the menu is made.
        sc.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
        sc.passwords = &KCPasswordStore::shared();
        // The program's own URL as a session login item.
        const std::string self = platform::fileURLForPath(platform::applicationPath());
        constexpr auto kLogin = LWSharedFileList::SessionLoginItems;
        // The three functions are: is it listed (index differs from kNotFound), add, and remove.
        // All use the program's own file URL.
        sc.loginItems = {[self] {
                             return LWLaunchServices::indexOfItemWithURL(self, kLogin) !=
                                    LWLaunchServices::kNotFound;
                         },
                         [self] { return LWLaunchServices::addItemWithURL(self, kLogin); },
                         [self] { return LWLaunchServices::removeItemWithURL(self, kLogin); }};
        return std::make_shared<QVStatusMenuController>(delegate, std::move(sc));
    };
    // Each call makes a new Tour, with its own controller and window.
    c.makeTour = [] { return std::make_shared<Tour>(); };
    return c;
}
