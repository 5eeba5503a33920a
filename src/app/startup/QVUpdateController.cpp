/*
 * Implements an update check that only tells the user where updates come from, chosen by how the
 * program was installed. It also implements the pre-install step, which sends SIGTERM to the
 * helper's processes, found by reading their /proc environments. QVUpdateController owns the
 * updater through a shared_ptr, makes itself the updater's delegate and wires a menu action to
 * checkForUpdates. The action holds only a weak_ptr, so it does nothing once the updater is gone.
 */
#include "app/startup/QVUpdateController.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <iterator>

#include "platform/core/Files.h"
#include "platform/core/PathPieces.h"
#include "platform/core/Process.h"
#include "platform/gui/Application.h"

namespace {

// The identifier that /proc/<pid>/environ names, or "".
std::string applicationIdentifier(const std::string& environPath) {
    // An unreadable or missing file reads as empty, and the result is "".
    const std::string environ = platform::readRegularFile(environPath).value_or(std::string());
    std::string desktopId, flatpakId;
    std::size_t start = 0;
    while (start < environ.size()) {
        // Entries are NUL-separated. A last entry without a terminator runs to the end of the
        // string.
        auto end = environ.find('\0', start);
        if (end == std::string::npos) end = environ.size();
        const std::string entry = environ.substr(start, end - start);
        start = end + 1;
        static const std::string gio = "GIO_LAUNCHED_DESKTOP_FILE=";
        static const std::string flatpak = "FLATPAK_ID=";
        // rfind at position 0 is a prefix test.
        if (entry.rfind(gio, 0) == 0) {
            // For example, "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/foo.desktop" takes
            // the last path component "foo.desktop" and becomes "foo".
            std::string file(platform::lastComponent(std::string_view(entry).substr(gio.size())));
            static const std::string suffix = ".desktop";
            // The strict > leaves a bare ".desktop" as it is, never an empty id.
            if (file.size() > suffix.size() &&
                file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                file.resize(file.size() - suffix.size());
            // If a variable appears more than once, the later entry wins.
            desktopId = file;
        } else if (entry.rfind(flatpak, 0) == 0) {
            flatpakId = entry.substr(flatpak.size());
        }
    }
    // The desktop entry's id takes precedence over FLATPAK_ID.
    return desktopId.empty() ? flatpakId : desktopId;
}

}  // namespace

QVUpdater::Installation QVUpdater::installationOf(const std::string& program,
                                                  const char* appImage) {
    // An empty $APPIMAGE is ignored, and the match must be the exact path.
    if (appImage && *appImage && program == appImage) return Installation::AppImage;
    // The trailing slash makes this a directory prefix. "/usr/bin/app" is PackageManager, while
    // "/usr/local/bin/app" falls through to FromSource.
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/libexec/", "/usr/games/",
                            "/bin/", "/sbin/"})
        if (program.starts_with(dir)) return Installation::PackageManager;
    return Installation::FromSource;
}

QVUpdater::QVUpdater(Notice notice, Localizer localized, Installation installation)
    : notice_(std::move(notice)), localized_(std::move(localized)), installation_(installation) {}

void QVUpdater::checkForUpdates() {
    // With no notice function, the check shows nothing.
    if (!notice_) return;
    switch (installation_) {
        case Installation::PackageManager:
            return notice_(localized_("updateCheckPackageManagerTitle"),
                           localized_("updateCheckPackageManagerMsg"));
        case Installation::FromSource:
            return notice_(localized_("updateCheckSourceTitle"),
                           localized_("updateCheckSourceMsg"));
        case Installation::AppImage:
            return notice_(localized_("updateCheckAppImageTitle"),
                           localized_("updateCheckAppImageMsg"));
    }
}

void QVUpdater::willInstallUpdate() {
    // With no delegate, there is no pre-install step.
    if (delegate_) delegate_->updaterWillInstallUpdate(*this);
}

QVUpdateController::QVUpdateController(QVUpdater::Notice notice, QVUpdater::Localizer localized,
                                       QVUpdater::Installation installation)
    : updater_(std::make_shared<QVUpdater>(std::move(notice), localized, installation)),
      updateMenuItem_(
          std::make_unique<QAction>(QString::fromStdString(localized("updateMenuItemTitle")))) {
    updater_->setDelegate(this);
    updateMenuItem_->setMenuRole(QAction::ApplicationSpecificRole);
    QObject::connect(updateMenuItem_.get(), &QAction::triggered,
                     [updater = std::weak_ptr<QVUpdater>(updater_)] {
                         platform::runGuarded("QVUpdateController > check", [&] {
                             if (auto u = updater.lock()) u->checkForUpdates();
                         });
                     });
}

QVUpdateController::~QVUpdateController() {
    // Clears the link only while it still points here, so another delegate that was set later is
    // kept.
    if (updater_->delegate() == this) updater_->setDelegate(nullptr);
}

void QVUpdateController::updaterWillInstallUpdate(QVUpdater&) {
    terminateApplicationsWithIdentifier(kHelperIdentifier);
}

int QVUpdateController::terminateApplicationsWithIdentifier(const std::string& identifier,
                                                            const std::string& procRoot) {
    // An empty identifier would match every process whose environ names none, so it ends nothing.
    if (identifier.empty()) return 0;
    const pid_t self = getpid();
    int count = 0;
    for (pid_t pid : platform::runningProcessIds(procRoot)) {
        const std::string dir = procRoot + "/" + std::to_string(pid);
        struct stat st {};
        // This skips this process, processes gone before the stat, and /proc entries whose owner
        // is not this real user id.
        if (pid == self || stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        if (applicationIdentifier(dir + "/environ") != identifier) continue;
        // Counts only signals that kill accepted.
        if (kill(pid, SIGTERM) == 0) ++count;
    }
    return count;
}
