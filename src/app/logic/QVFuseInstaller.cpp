/*
 * Decides at start-up whether FUSE is usable and current, and drives the install sheet around an
 * external package-manager process. The static checks read everything from a QVFuseProbe, so
 * system() supplies the real device, PATH, user and library version. checkFuseAtLaunch either
 * starts the helper, reports FUSE as missing, or shows the outdated alert, whose update answer
 * leads to installFuse. installFuse spawns the install command and watches it; installerDidEnd
 * checks FUSE again and sets the sheet to Complete, Failed or Unchanged. waiting_ says whether the
 * sheet still follows the process, and installerRunning_ whether one runs, so a reopened sheet
 * follows the running process instead of starting another.
 */
#include "app/logic/QVFuseInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Logging/LGLogMacros.h"
#include "platform/core/Console.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Process.h"
#include "platform/fuse/FuseLibrary.h"
#include "platform/gui/StringTable.h"
#include "utilities/VersionComparator.h"

namespace {

// The path must be a character device that opens for reading and writing; the descriptor is closed
// at once.
bool isUsableDevice(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Walks the colon-separated list, where an empty entry means the current directory. For example,
// "/usr/bin::/bin" tries /usr/bin, then ., then /bin.
bool isOnPath(const std::string& program, const std::string& searchPath) {
    std::string::size_type start = 0;
    for (;;) {
        const auto colon = searchPath.find(':', start);
        // For the last entry, colon is npos, so the length reaches past the end and substr takes
        // the rest.
        std::string dir = searchPath.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        // Only an executable regular file counts; a directory of that name does not.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

}  // namespace

QVFuseProbe QVFuseProbe::system() {
    QVFuseProbe probe;
    const char* path = std::getenv("PATH");
    // Without PATH, this fixed list is searched.
    probe.searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
    probe.isRoot = geteuid() == 0;
    // The lookup is kept in a lambda, so the library is asked only when a version is needed.
    probe.libraryVersion = [] {
        return std::optional<std::string>(platform::fuseLibraryVersion());
    };
    return probe;
}

std::vector<std::string> QVFuseInstaller::defaultInstallCommand() {
    return {"pkexec", "/usr/bin/apt-get", "install", "--yes", "--no-remove", "fuse3"};
}

QVFuseInstaller::QVFuseInstaller(std::shared_ptr<QVFuseInstallerView> view, Localizer localized,
                                 Hooks hooks, QVFuseProbe probe,
                                 std::vector<std::string> installCommand)
    : view_(std::move(view)),
      localized_(std::move(localized)),
      hooks_(std::move(hooks)),
      probe_(std::move(probe)),
      installCommand_(std::move(installCommand)) {}

QVFuseInstaller::~QVFuseInstaller() = default;

bool QVFuseInstaller::isFuseInstalled(const QVFuseProbe& probe) {
    // Root can mount without the fusermount3 helper, so for root only the device counts.
    return isUsableDevice(probe.devicePath) &&
           (probe.isRoot || isOnPath("fusermount3", probe.searchPath));
}

std::optional<std::string> QVFuseInstaller::installedFuseVersion(const QVFuseProbe& probe) {
    if (!probe.libraryVersion) return std::nullopt;
    auto version = probe.libraryVersion();
    // An empty version string counts as no version.
    if (version && version->empty()) return std::nullopt;
    return version;
}

bool QVFuseInstaller::isFuseOutdated(const std::string& installedVersion) {
    // Only a version strictly older than kRequiredFuseVersion counts as outdated, so the required
    // version itself passes.
    return VersionComparator::isVersionGreaterThanVersion(kRequiredFuseVersion, installedVersion);
}

QVFuseInstaller::LaunchCheck QVFuseInstaller::checkFuseAtLaunch() {
    // When FUSE is missing, nothing starts and nothing is shown here.
    if (!isFuseInstalled(probe_)) return LaunchCheck::NotInstalled;
    // A library without a version reads as 0.0.0, which is outdated.
    const std::string version = installedFuseVersion(probe_).value_or("");
    if (!isFuseOutdated(version)) {
        if (hooks_.startHelper) hooks_.startHelper();
        return LaunchCheck::UpToDate;
    }
    view_->showOutdatedAlert(
        localized_("fuseOutdatedAlertTitle"),
        platform::formatText(localized_("fuseOutdatedAlertMsg"), {version, kRequiredFuseVersion}),
        localized_("fuseOutdatedAlertUpdate"), localized_("fuseOutdatedAlertLater"),
        token_.bind([](QVFuseInstaller& installer, bool update) {
            // Choosing Later still starts the helper, just as when FUSE is current.
            if (update)
                installer.installFuse();
            else if (installer.hooks_.startHelper)
                installer.hooks_.startHelper();
        }));
    return LaunchCheck::AskedToUpdate;
}

void QVFuseInstaller::installFuse() {
    // Each call, a retry included, starts from a fresh Waiting state with the indeterminate bar
    // and Cancel.
    sheet_ = QVFuseInstallSheetState{};
    sheet_.status = localized_("installWaiting");
    waiting_ = true;
    // A cancelled sheet leaves its package manager running: asked again, the
    // sheet follows that run instead of starting a second one beside it.
    if (installerRunning_) {
        view_->showInstallSheet(sheet_);
        return;
    }
    installerRunning_ = true;
    view_->showInstallSheet(sheet_);

    platform::Error error;
    const pid_t pid = platform::spawnProcess(installCommand_, &error);
    if (pid < 0) {
        LGLogError("QVFuseInstaller > installFuse > could not start the installer: %s",
                   error.description.c_str());
        // A failed start is reported as status 127, which failureText shows as a missing package
        // manager.
        installerDidEnd(127);
        return;
    }
    // bindToMain hands the exit status to the main thread, where the sheet state changes.
    platform::watchProcess(pid, token_.bindToMain([](QVFuseInstaller& installer, int status) {
        installer.installerDidEnd(status);
    }));
}

void QVFuseInstaller::installerDidEnd(int status) {
    platform::consoleLog("installer did end: %d", status);
    // This is cleared before the waiting check, so a run that ends after its sheet was cancelled
    // still lets the next installFuse spawn a new process.
    installerRunning_ = false;
    // Once the sheet was closed or cancelled, the process's end changes nothing on screen.
    if (!waiting_) return;
    waiting_ = false;
    sheet_.progressIndeterminate = false;
    sheet_.progressAnimating = false;
    sheet_.hintVisible = true;
    using Phase = QVFuseInstallSheetState::Phase;
    // Only a package manager that ran through and left FUSE working
    // installed it; a failure is never told as an install.
    const bool usable = isFuseInstalled(probe_);
    // If FUSE is still unusable, the phase is Failed whatever the status. If it is usable, status
    // 0 gives Complete and any other status gives Unchanged; for example, status 100 with a
    // working /dev/fuse gives Unchanged.
    const Phase phase = !usable ? Phase::Failed : status != 0 ? Phase::Unchanged : Phase::Complete;
    sheet_.phase = phase;
    sheet_.progress = phase == Phase::Complete ? 100 : 0;
    sheet_.status = phase == Phase::Complete ? localized_("installComplete") : failureText(status);
    sheet_.hint = localized_(phase == Phase::Complete ? "installUseFinder"
                             : phase == Phase::Failed ? "installRestart"
                                                      : "installAlreadyWorks");
    // Failed: Cancel and Try Again; otherwise OK, which relaunches only
    // after an install.
    sheet_.cancelVisible = phase == Phase::Failed;
    sheet_.okVisible = phase != Phase::Failed;
    sheet_.retryVisible = phase == Phase::Failed;
    // The helper starts only after a completed install.
    if (phase == Phase::Complete && hooks_.startHelper) hooks_.startHelper();
    view_->showInstallSheet(sheet_);
}

std::string QVFuseInstaller::failureText(int status) const {
    // 127: the shell's "not found", and what a failed start reports.
    if (status == 127 || status == 126) return localized_("installNoPackageManager");
    return localized_("installFailed");
}

void QVFuseInstaller::closeInstallSheet() {
    waiting_ = false;
    view_->endInstallSheet();
    // Only a completed install with a relaunch hook goes on; otherwise OK just closes the sheet.
    if (sheet_.phase != QVFuseInstallSheetState::Phase::Complete || !hooks_.relaunchApp) return;
    // Without a way to count volumes, or with none mounted, the app relaunches at once; otherwise
    // it asks first.
    if (!hooks_.mountedVolumeCount || hooks_.mountedVolumeCount() == 0) {
        hooks_.relaunchApp();
        return;
    }
    view_->askToRelaunch(localized_("installRelaunchTitle"), localized_("installRelaunchMsg"),
                         localized_("installRelaunchLater"), localized_("installRelaunchNow"),
                         token_.bind([](QVFuseInstaller& installer, bool relaunch) {
                             if (relaunch && installer.hooks_.relaunchApp)
                                 installer.hooks_.relaunchApp();
                         }));
}

void QVFuseInstaller::cancelInstallSheet() {
    // Only the waiting stops: the package manager keeps running, and installerRunning_ stays set
    // until it ends.
    waiting_ = false;
    view_->endInstallSheet();
}
