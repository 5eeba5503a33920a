/*
 * Carries an encrypted folder from the user's choice through a password panel to a FUSE loopback
 * mount, then tracks each mount through its events until it is ejected or the program quits. The
 * path runs askForFolderToMount, showPasswordPanelForFolder, the unlock controller talking back
 * through PanelView, folderDidUnlock and mountFuseFSWithFileSystem; the volume's DidMount,
 * MountFailed and DidUnmount events then arrive through handleEvent. Two maps must stay in step:
 * volumes_ keyed by mount path, and mountPathsForFolders_ from canonical folder path to mount
 * path. A pending quit (quitPending_) is answered either by the quit alert or by forget once the
 * last volume is gone. Delayed steps go through after(), which runs them only while the controller
 * still exists.
 */
#include "mounting/QVFuseLoopbackController.h"

#include "mounting/QVVolumeChanges.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "Logging/LGLogMacros.h"
#include "folder/FolderPaths.h"
#include "platform/core/MountTable.h"
#include "platform/core/PathPieces.h"
#include "platform/core/Process.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/UserDefaults.h"
#include "platform/fuse/MountRoot.h"
#include "platform/gui/StringTable.h"
#include "unlocking/QVFolderExtensionOffer.h"
#include "utilities/QVPasswordStore.h"

namespace {

// The immutable attribute would refuse every write through the volume.
void clearImmutableFlag(const std::string& path) {
    // O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link or a non-directory, and a
    // failed open leaves the folder untouched.
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    // SETFLAGS is reached only when the flag is actually set; a failed GETFLAGS returns early as
    // well.
    if (!fd.ok() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_IMMUTABLE_FL))
        return;
    // Only the immutable bit is cleared; every other flag read is written back unchanged. A
    // failing SETFLAGS is ignored, and the mount goes ahead regardless.
    flags &= ~FS_IMMUTABLE_FL;
    (void)ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
}

}  // namespace

// The panel as the unlock road's view: the window's page and mark become
// the panel's fields and mark, a notice an alert, the page shown the panel
// (or its shake), and an unlocked folder a mount.
class QVFuseLoopbackController::PanelView : public QVUnlockView {
  public:
    // The controller creates and owns this view through panelView_, so the owner reference lasts
    // as long as the view does.
    explicit PanelView(QVFuseLoopbackController& owner) : owner_(owner) {}

    void setUnlocking(bool running) override { panel().setUnlocking(running); }
    // hasUsers_ follows the latest list that is accepted, and the current user is selected only
    // when that list contains it.
    void showPasswordPage(const std::vector<std::string>& users,
                          const std::string& currentUser) override {
        // A folder that could not be read for a lock keeps the users it showed.
        if (users.empty() && noticed_) return;
        panel().setUserNames(users);
        hasUsers_ = !users.empty();
        if (std::find(users.begin(), users.end(), currentUser) != users.end())
            panel().selectUserName(currentUser);
    }
    // The reason text is passed only when remembering is unavailable; otherwise it is an empty
    // string.
    void setRememberAvailable(bool available) override {
        panel().setRememberAvailable(available,
                                     available ? "" : owner_.text("rememberPasswordUnavailable"));
    }
    bool rememberPassword() const override { return panel().rememberPassword(); }
    std::string typedPassword() const override { return panel().password(); }
    // A remembered password fills the field and ticks the box; with none, the field is emptied and
    // the box is cleared.
    void fillPassword(const std::optional<std::string>& remembered) override {
        panel().setPassword(remembered.value_or(""));
        panel().setRememberPassword(remembered.has_value());
    }
    // failed_ is sticky: a later call with false does not clear it, so folderStaysLocked still
    // learns that this attempt failed after the mark is hidden again.
    void showWrongPassword(bool shown) override {
        panel().showWrongPassword(shown);
        failed_ = failed_ || shown;
    }
    // The notice hides the wrong-password mark but still counts as a failure, and noticed_ makes a
    // following empty user list keep the users already shown.
    void showUnlockNotice(const std::string& text) override {
        panel().showWrongPassword(false);
        failed_ = noticed_ = true;
        owner_.c_.host->showAlert(platform::localizedString("openEncrypteFolderPanelTitle"), text,
                                  {platform::localizedString("alertOK")}, [](int) {});
    }
    void folderDidUnlock() override {
        reset();
        owner_.folderDidUnlock();
    }
    // failed_ is read before reset() clears it. Without users the owner is not told, so no panel
    // opens for such a folder.
    void folderStaysLocked() override {
        const bool failed = failed_;
        reset();
        if (hasUsers_) owner_.folderStaysLocked(failed);
    }
    // Nothing to eject here: a folder without users, or gone, opens no panel.
    void showEjectingAlert(const std::string&, const std::string&) override { reset(); }

    // A new folder: nothing known of its users yet.
    void newFolder() {
        // reset() leaves hasUsers_ alone, so a new folder has to clear it separately.
        reset();
        hasUsers_ = false;
    }

  private:
    // This dereferences c_.panel with no check, so the controller needs a panel collaborator
    // before any view call.
    QVPasswordPanelView& panel() const { return *owner_.c_.panel; }
    void reset() { failed_ = noticed_ = false; }

    QVFuseLoopbackController& owner_;
    bool hasUsers_ = false;
    bool failed_ = false;   // this answer is a failed unlock
    bool noticed_ = false;  // this answer said why in an alert
};

// defaults_ and clock_ are read from c_ after it has been moved in, which works only because c_ is
// initialised before them in declaration order. A missing collaborator falls back to the standard
// defaults or the system clock.
QVFuseLoopbackController::QVFuseLoopbackController(Collaborators c)
    : c_(std::move(c)),
      defaults_(c_.defaults ? *c_.defaults : platform::UserDefaults::standard()),
      clock_(c_.clock ? *c_.clock : platform::systemClock()) {
    // An empty mount root is replaced by the platform's default, looked up through defaults_.
    if (c_.mountRoot.empty()) c_.mountRoot = platform::mountRoot(defaults_);
    // The view is created before unlock_ because the unlock controller's collaborators keep its
    // raw pointer.
    panelView_ = std::make_unique<PanelView>(*this);
    QVUnlockController::Collaborators u;
    u.view = panelView_.get();
    u.passwords = c_.passwords;
    u.defaults = &defaults_;
    u.addKnownFolder = c_.addKnownFolder;
    unlock_ = std::make_unique<QVUnlockController>(std::move(u));
}

// For each volume the server reference is dropped first, and only then is the loopback told that
// the volume is unmounted.
QVFuseLoopbackController::~QVFuseLoopbackController() {
    // Volumes still mounted go with their servers; their keys go too.
    for (auto& [path, volume] : volumes_) {
        volume.fileSystem.reset();
        if (volume.loopback) volume.loopback->volumeDidUnmount();
    }
}

// Without a localizer the key itself is returned as the text.
std::string QVFuseLoopbackController::text(const std::string& key) const {
    return c_.localized ? c_.localized(key) : key;
}

// weak_from_this is empty unless the controller is owned by a shared_ptr, and in that case no
// delayed step ever runs. Steps queued before the controller is destroyed are skipped once it is
// gone.
void QVFuseLoopbackController::after(platform::Clock::duration delay,
                                     std::function<void(QVFuseLoopbackController&)> f) {
    std::weak_ptr<QVFuseLoopbackController> weak = weak_from_this();
    platform::dispatchAfter(
        delay, platform::mainQueue(),
        [weak, f = std::move(f)] {
            if (auto self = weak.lock()) f(*self);
        },
        clock_);
}

// ---- the panel's road -------------------------------------------------------

void QVFuseLoopbackController::askForFolderToMount(const std::optional<std::string>& directory) {
    // The starting directory is the one given, else HOME, else "/".
    const char* home = std::getenv("HOME");
    std::weak_ptr<QVFuseLoopbackController> weak = weak_from_this();
    c_.host->askForFolder(text("openEncrypteFolderPanelTitle"),
                          directory.value_or(home ? home : "/"),
                          [weak](std::optional<std::string> chosen) {
                              auto self = weak.lock();
                              // A cancelled choice arrives as nullopt and does nothing.
                              if (self && chosen) self->showPasswordPanelForFolder(*chosen);
                          });
}

// Hands the unlock controller no folder. Each path that leaves or changes the selected folder
// calls this first.
void QVFuseLoopbackController::dropRunningUnlock() {
    unlock_->setFolder(nullptr, std::nullopt);
}

void QVFuseLoopbackController::showPasswordPanelForFolder(
    const std::string& folderPath, const std::optional<std::string>& unlockedAs) {
    if (folderPath.empty()) {
        LGLogError("LoopbackController > showPasswordPanelForFolder > folder is nil");
        return;
    }
    // The panel and panelShown_ are reset before the new folder, so the first folderStaysLocked
    // for it shows the panel afresh.
    dropRunningUnlock();
    c_.panel->setPassword("");
    c_.panel->showWrongPassword(false);
    c_.panel->setRememberPassword(false);
    panelShown_ = false;
    panelView_->newFolder();
    std::error_code ec;
    // Canonical paths make one folder reached by different spellings share one key:
    // "/home/u/./Vault" becomes "/home/u/Vault". On error the path is used as given.
    auto canonical = std::filesystem::weakly_canonical(folderPath, ec);
    // The file manager shows the volume once it is mounted, and only that:
    // the encrypted folder's own files are of no use there.
    selectedFolderPath_ = ec ? folderPath : canonical.string();

    // A folder that is still mapped and whose volume is still tracked is not asked for again;
    // after a delay the file manager is sent to its volume.
    if (auto mounted = mountPathsForFolders_.find(selectedFolderPath_);
        mounted != mountPathsForFolders_.end() && volumes_.count(mounted->second)) {
        after(kAlreadyMountedDelay, [](auto& self) { self.navigateToSelectedMountedVolume(); });
        return;
    }

    // The panel returns to page 0 and names the folder by its last path component.
    c_.panel->showPage(0);
    c_.panel->setLabelText(platform::formatText(
        text("folderIsEncrypted"), {std::string(platform::lastComponent(selectedFolderPath_))}));
    // Unlocked already as that user, its password remembered: nothing to
    // ask. Otherwise the remembered password waits in the panel.
    unlock_->setFolder(std::make_shared<QVFileSystem>(), selectedFolderPath_,
                       unlockedAs ? QVUnlockController::RememberedPassword::Try
                                  : QVUnlockController::RememberedPassword::Fill,
                       unlockedAs);
}

// The first answer for a folder shows the panel, and later answers only shake it when the attempt
// failed.
void QVFuseLoopbackController::folderStaysLocked(bool attemptFailed) {
    if (!panelShown_) {
        // Shown now: the folder's users are known, or the remembered
        // password no longer opens it and the user is asked.
        panelShown_ = true;
        c_.panel->showPanel();
        // The panel is raised again after a delay, through after(), so nothing happens if the
        // controller is gone by then.
        after(kPanelRefocusDelay, [](auto& self) { self.c_.panel->bringToFront(); });
    } else if (attemptFailed) {
        c_.panel->shake();
    }
}

void QVFuseLoopbackController::changeUser() {
    // A missing or empty user name clears the password and the remember box before the unlock
    // controller hears of the change.
    auto user = c_.panel->selectedUserName();
    if (!user || user->empty()) {
        c_.panel->setPassword("");
        c_.panel->setRememberPassword(false);
    }
    unlock_->userChanged(user);
}

void QVFuseLoopbackController::closePasswordPrompt(bool fromApplyButton) {
    // Closing without Apply hides the panel, forgets the password and ends the running unlock.
    if (!fromApplyButton) {
        c_.panel->hidePanel();
        c_.panel->setPassword("");
        panelShown_ = false;
        dropRunningUnlock();
        return;
    }
    // Apply is ignored while an extension offer is waiting, while an unlock runs, or when no
    // folder is set.
    if (applyRunning_ || unlock_->isUnlocking() || !unlock_->folderPath()) return;
    // The password and folder are captured now because the panel may change while the offer's
    // alert is open.
    const std::string password = c_.panel->password();
    const std::string folder = selectedFolderPath_;
    std::weak_ptr<QVFuseLoopbackController> weak = weak_from_this();
    app::offerFolderExtension(
        {folder}, defaults_,
        [weak](std::function<void(bool)> answer) {
            auto self = weak.lock();
            if (!self) return;
            // applyRunning_ is set only when the alert is actually shown, and the result callback
            // clears it. Button 0 (Append) means yes.
            self->applyRunning_ = true;
            self->c_.host->showAlert(self->text("appendFileExtensionAlertTitle"),
                                     self->text("appendFileExtensionAlertMsg"),
                                     {self->text("appendFileExtensionAlertAppend"),
                                      self->text("appendFileExtensionAlertCancel")},
                                     [answer](int button) { answer(button == 0); });
        },
        [weak, folder, password](std::vector<std::string> paths) {
            auto self = weak.lock();
            if (!self) return;
            self->applyRunning_ = false;
            // The panel was closed or turned to another folder meanwhile.
            if (self->selectedFolderPath_ != folder || !self->unlock_->folderPath()) return;
            // A single returned path that differs from the folder means the folder was renamed;
            // the selection and the unlock controller follow it before mounting.
            if (paths.size() == 1 && paths.front() != folder) {
                self->selectedFolderPath_ = paths.front();
                self->unlock_->folderWasMoved(paths.front());
            }
            // Mounts with the password captured when Apply was pressed, not with what the panel
            // shows now.
            self->mountFileSystem(password);
        });
}

void QVFuseLoopbackController::manageSelectedFolderInGUI() {
    // showInfoForFolder is optional, but the panel is hidden either way.
    if (c_.showInfoForFolder) c_.showInfoForFolder(selectedFolderPath_);
    c_.panel->hidePanel();
}

void QVFuseLoopbackController::navigateToSelectedMountedVolume() {
    if (auto mountPath = mountPathOfFolder(selectedFolderPath_))
        navigateFinderToMountedVolumeAtPath(*mountPath);
    c_.panel->hidePanel();
    c_.host->setActivationPolicy(2);
}

// Entries are sorted so that the first by name is shown, for example "a" before "b". An empty or
// unreadable volume shows the mount path itself.
void QVFuseLoopbackController::navigateFinderToMountedVolumeAtPath(const std::string& mountPath) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(mountPath, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        entries.push_back(it->path().string());
    std::sort(entries.begin(), entries.end());
    c_.host->showItemInFileManager(entries.empty() ? mountPath : entries.front());
}

// ---- unlocking and mounting ---------------------------------------------------

void QVFuseLoopbackController::mountFileSystem(const std::optional<std::string>& password) {
    // A missing file system is logged; a missing password returns silently.
    if (!unlock_->fileSystem()) {
        LGLogError("%s > mountFileSystemWithPW > fs is nil", "QVFuseLoopbackController.cpp");
        return;
    }
    if (!password) return;
    // The selected user may be nullopt, and the unlock controller receives it as is.
    unlock_->submit(*password, c_.panel->selectedUserName());
}

void QVFuseLoopbackController::folderDidUnlock() {
    // The file system and folder are read before dropRunningUnlock hands the unlock controller a
    // null folder.
    const std::shared_ptr<QVFileSystem> fs = unlock_->fileSystem();
    const std::string folder = unlock_->folderPath().value_or(selectedFolderPath_);
    // The volume holds the handle from here; a later answer of the store
    // must not bring the panel back for it.
    dropRunningUnlock();
    panelShown_ = false;
    // The immutable flag is cleared before mounting so that writes through the volume are not
    // refused.
    clearImmutableFlag(folder);
    mountFuseFSWithFileSystem(fs);
    c_.host->setActivationPolicy(2);
    c_.panel->hidePanel();
    c_.panel->setPassword("");
}

// True means the candidate cannot be used. ENOTCONN (a dead mount) counts as occupied; any other
// stat failure, such as ENOENT, counts as free. A non-directory, a mount root, an unreadable
// directory or any entry besides "." and ".." counts as occupied.
bool QVFuseLoopbackController::mountPathIsOccupied(const std::string& path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0)
        return errno == ENOTCONN;  // a volume whose server is gone; other
                                   // failures are the mount's to report
    if (!S_ISDIR(sx.stx_mode)) return true;
    if (platform::isMountRoot(sx)) return true;
    DIR* dir = opendir(path.c_str());
    if (!dir) return true;
    bool empty = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return !empty;
}

// A candidate is rejected when it is already a tracked volume or is occupied on disk.
std::string QVFuseLoopbackController::mountPathForFolder(const std::string& folderPath) const {
    return platform::mountPathForFolder(c_.mountRoot, folderPath, text("decryptedFolderExtension"),
                                        [this](const std::string& candidate) {
                                            return volumes_.count(candidate) > 0 ||
                                                   mountPathIsOccupied(candidate);
                                        });
}

void QVFuseLoopbackController::mountFuseFSWithFileSystem(const std::shared_ptr<QVFileSystem>& fs) {
    if (!fs) {
        LGLogError("%s > mountFolderAtPath > fs is nil", "QVFuseLoopbackController.cpp");
        return;
    }
    // The folder comes from the file system's volume path, or the selected folder when there is
    // none.
    const std::string folder = fs->volumePath().value_or(selectedFolderPath_);
    const std::string name(FolderPaths::kConfigDatabaseName);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    struct stat st;
    // The database is accepted under its exact name or its lower-case form; when neither exists an
    // alert is shown and the file system is unmounted.
    if (stat((folder + "/" + name).c_str(), &st) != 0 &&
        stat((folder + "/" + lower).c_str(), &st) != 0) {
        c_.host->showAlert("Could not mount",
                           platform::formatText("The folder '%@' is not encrypted with Tessaro "
                                                "and cannot be mounted.",
                                                {folder}),
                           {"OK"}, [](int) {});
        fs->unmount();
        return;
    }

    const std::string mountPath = mountPathForFolder(folder);
    std::vector<std::string> options;
    options.push_back("volicon=" + c_.volumeIconPath);
    std::string volname(platform::lastComponent(mountPath));
    // The volume name is the mount path's last component without its last extension; dot > 0 keeps
    // a leading-dot name whole, so "Photos.x" gives "Photos" and ".hidden" stays ".hidden".
    if (auto dot = volname.rfind('.'); dot != std::string::npos && dot > 0) volname.resize(dot);
    options.push_back("volname=" + volname);

    // The windows hear what programs change through it.
    auto loopback = std::make_shared<QVObservedLoopbackFS>(fs, c_.knownFoldersMenu);
    // The delegate is a weak reference, so the loopback does not keep the controller alive.
    loopback->setDelegate(weak_from_this());
    loopback->setMountPath(mountPath);
    auto volume = std::make_shared<platform::UserFileSystem>(loopback);
    // One handler per volume: each of its events is handled once.
    std::weak_ptr<QVFuseLoopbackController> weak = weak_from_this();
    // The raw pointer is only compared in handleEvent, never dereferenced, to tell this volume
    // apart from a later one at the same path.
    const platform::UserFileSystem* source = volume.get();
    volume->setEventHandler([weak, source](const platform::UserFileSystemEvent& event) {
        if (auto self = weak.lock()) self->handleEvent(event, source);
    });
    // Both maps are filled before mountAtPath so that an event raised during the mount finds its
    // entry. The folder's mapping replaces any earlier one.
    volumes_[mountPath] = Volume{volume, loopback, folder};
    mountPathsForFolders_[folder] = mountPath;
    // A failure arrives as the MountFailed event too.
    volume->mountAtPath(mountPath, options);
}

// ---- the volume's events -----------------------------------------------------

void QVFuseLoopbackController::handleEvent(const platform::UserFileSystemEvent& event,
                                           const platform::UserFileSystem* source) {
    // Events for untracked paths, or from a volume that has since been replaced at the same path,
    // are dropped.
    auto it = volumes_.find(event.mountPath);
    if (it == volumes_.end() || it->second.fileSystem.get() != source) return;
    switch (event.kind) {
        case platform::UserFileSystemEvent::Kind::DidMount:
            didMount(event.mountPath);
            break;
        case platform::UserFileSystemEvent::Kind::MountFailed:
            mountFailed(event.mountPath, event.error);
            break;
        case platform::UserFileSystemEvent::Kind::DidUnmount:
            didUnmount(event.mountPath);
            break;
    }
}

// Shows the new volume, adds it as a favourite, and tells listeners about the change.
void QVFuseLoopbackController::didMount(const std::string& mountPath) {
    navigateFinderToMountedVolumeAtPath(mountPath);
    c_.host->addFavouriteVolume(mountPath);
    notifyVolumesChanged();
    // The has-bundle bit of the real folder has no counterpart here.
}

// forget removes the failed volume from both maps and may answer a pending quit.
void QVFuseLoopbackController::mountFailed(const std::string& mountPath,
                                           const platform::Error& error) {
    LGLogError("kGMUserFileSystem Error: %s, userInfo=%s", error.description.c_str(),
               mountPath.c_str());
    c_.host->showAlert("Mount Failed", error.description, {"OK"}, [](int) {});
    forget(mountPath);
}

// Cleanup is delayed and goes through forget, which tells the loopback again and can answer a
// pending quit.
void QVFuseLoopbackController::didUnmount(const std::string& mountPath) {
    // The key goes at once; the entries stay until the desktop has let go.
    if (auto it = volumes_.find(mountPath); it != volumes_.end() && it->second.loopback)
        it->second.loopback->volumeDidUnmount();
    notifyVolumesChanged();
    after(kUnmountCleanupDelay, [mountPath](auto& self) {
        self.c_.host->removeFavouriteVolume(mountPath);
        self.forget(mountPath);
    });
}

// The volume is moved out before erasing so it stays alive through the notifications that follow.
void QVFuseLoopbackController::forget(const std::string& mountPath) {
    auto it = volumes_.find(mountPath);
    if (it == volumes_.end()) return;
    Volume volume = std::move(it->second);
    volumes_.erase(it);
    // The folder's mapping is erased only if it still points at this mount path, because a later
    // mount of the same folder may have replaced it.
    if (auto f = mountPathsForFolders_.find(volume.folderPath);
        f != mountPathsForFolders_.end() && f->second == mountPath)
        mountPathsForFolders_.erase(f);
    if (volume.loopback) volume.loopback->volumeDidUnmount();
    notifyVolumesChanged();
    // Removing the last volume answers a pending quit with yes; replyToQuit does nothing when no
    // quit is pending.
    if (volumes_.empty()) replyToQuit(true);
}

void QVFuseLoopbackController::notifyVolumesChanged() {
    if (volumesChanged_) volumesChanged_();
}

// ---- quitting -------------------------------------------------------------------

QVFuseLoopbackController::QuitAnswer QVFuseLoopbackController::applicationShouldTerminate() {
    // With volumes, every mounted one is asked to unmount. The first request shows the alert after
    // kQuitAlertDelay, leaving time for unmounts to finish through didUnmount; a repeated request
    // shows it at once.
    if (volumes_.empty()) return QuitAnswer::Now;
    const bool askedAgain = std::exchange(quitPending_, true);
    for (auto& [path, volume] : volumes_) {
        platform::Error error;
        if (volume.fileSystem && volume.fileSystem->isMounted() &&
            !volume.fileSystem->unmount(&error))
            LGLogWarn("LoopbackController > unmount %s > %s", path.c_str(),
                      error.description.c_str());
    }
    if (askedAgain)
        showQuitAlert();
    else
        after(kQuitAlertDelay, [](auto& self) { self.showQuitAlert(); });
    return QuitAnswer::Later;
}

// Does nothing once the quit has been answered, and only raises the alert when it is already open.
void QVFuseLoopbackController::showQuitAlert() {
    if (!quitPending_) return;
    if (quitAlertOpen_) {
        c_.host->bringAlertsToFront();
        return;
    }
    std::vector<std::string> busy;
    for (const auto& v : mountedVolumes()) busy.push_back(v.mountPath);
    // All volumes are unmounted, so the pending quit stays open until forget of the last volume
    // answers it.
    if (busy.empty()) return;  // all unmounted: their cleanup replies
    quitAlertOpen_ = true;
    std::weak_ptr<QVFuseLoopbackController> weak = weak_from_this();
    c_.host->showAlert(
        "Could not unmount",
        "Not all decrypted folders could be unmounted. Probably some encrypted files are "
        "currently in use. Please close all encrypted files and try again." +
            busyVolumesText(busy),
        {"OK", "Quit anyway"}, [weak](int button) {
            auto me = weak.lock();
            if (!me) return;
            me->quitAlertOpen_ = false;
            // Button 1 ("Quit anyway") abandons the volumes and then replies yes; OK replies no,
            // which ends the pending quit so a later quit asks again.
            if (button == 1 && me->quitPending_) me->abandonVolumes();
            me->replyToQuit(button == 1);
        });
}

// The abandoned list lives on the heap and is never freed, so its servers are never destroyed
// before the process ends.
void QVFuseLoopbackController::abandonVolumes() {
    // Servers that are detached but still serve open files; never destroyed,
    // since destroying one waits for its last file to close. They end with
    // the process.
    static auto* abandoned = new std::vector<std::shared_ptr<platform::UserFileSystem>>;
    for (auto& [path, volume] : volumes_) {
        c_.host->removeFavouriteVolume(path);
        if (!volume.fileSystem || !volume.fileSystem->isMounted()) continue;
        // As root the mount is detached directly; otherwise fusermount3 is run with lazy (-z),
        // quiet (-q) unmount.
        if (geteuid() == 0) {
            if (umount2(path.c_str(), MNT_DETACH) != 0)
                LGLogWarn("LoopbackController > detach %s > %s", path.c_str(),
                          std::strerror(errno));
        } else {
            platform::runProcess({"fusermount3", "-u", "-z", "-q", path});
        }
        // Empty once detached; a folder that holds anything else is not ours.
        ::rmdir(path.c_str());
        abandoned->push_back(volume.fileSystem);
    }
    // The maps are cleared without forget, so nothing replies to the quit here; the alert's
    // callback does.
    volumes_.clear();
    mountPathsForFolders_.clear();
    notifyVolumesChanged();
}

// ---- ejecting --------------------------------------------------------------------

bool QVFuseLoopbackController::ejectVolumeAtPath(const std::string& mountPath) {
    // An untracked or already unmounted path counts as ejected.
    auto it = volumes_.find(mountPath);
    if (it == volumes_.end() || !it->second.fileSystem || !it->second.fileSystem->isMounted())
        return true;
    platform::Error error;
    if (it->second.fileSystem->unmount(&error)) return true;  // did-unmount cleans up
    LGLogWarn("LoopbackController > eject %s > %s", mountPath.c_str(), error.description.c_str());
    // A failed unmount logs the error, shows the busy alert, and returns false.
    showBusyAlert({mountPath});
    return false;
}

bool QVFuseLoopbackController::ejectVolumeOfFolder(const std::string& folderPath) {
    auto mountPath = mountPathOfFolder(folderPath);
    // A folder without a mount counts as ejected.
    return !mountPath || ejectVolumeAtPath(*mountPath);
}

void QVFuseLoopbackController::ejectAll() {
    // Every mounted volume is tried, and one alert lists all that failed.
    std::vector<std::string> busy;
    for (const auto& v : mountedVolumes()) {
        platform::Error error;
        auto fs = fileSystemAtPath(v.mountPath);
        if (fs && !fs->unmount(&error)) busy.push_back(v.mountPath);
    }
    if (!busy.empty()) showBusyAlert(busy);
}

void QVFuseLoopbackController::showBusyAlert(const std::vector<std::string>& mountPaths) {
    c_.host->showAlert("Could not unmount",
                       "These decrypted folders stay mounted: some encrypted files on them are "
                       "in use. Please close them and eject again." +
                           busyVolumesText(mountPaths),
                       {"OK"}, [](int) {});
}

std::string QVFuseLoopbackController::busyVolumesText(
    const std::vector<std::string>& mountPaths) const {
    // For each path it adds, for example, "\n\n“Vault” (/home/u/Vault), in use by bash (12), vim
    // (34)."; the folder is left out when the path is untracked, and the user list when no program
    // is found.
    std::string text;
    for (const auto& path : mountPaths) {
        auto it = volumes_.find(path);
        const std::string folder = it == volumes_.end() ? std::string() : it->second.folderPath;
        text += "\n\n\u201c" + std::string(platform::lastComponent(path)) + "\u201d";
        if (!folder.empty()) text += " (" + folder + ")";
        const auto programs = programsUsingVolume(path);
        if (programs.empty()) {
            text += ".";
            continue;
        }
        text += ", in use by ";
        for (size_t i = 0; i < programs.size(); ++i) text += (i ? ", " : "") + programs[i];
        text += ".";
    }
    return text;
}

std::vector<QVFuseLoopbackController::MountedVolume> QVFuseLoopbackController::mountedVolumes()
    const {
    // Only volumes whose server reports being mounted are listed.
    std::vector<MountedVolume> list;
    for (const auto& [path, volume] : volumes_) {
        if (volume.fileSystem && volume.fileSystem->isMounted())
            list.push_back({path, volume.folderPath, std::string(platform::lastComponent(path))});
    }
    return list;
}

std::vector<std::string> QVFuseLoopbackController::programsUsingVolume(
    const std::string& mountPath, const std::string& procRoot) {
    // Only the links are read, never the files: a busy volume is not asked.
    auto onVolume = [&](const std::string& link) {
        // A link of 4096 bytes or more is treated as cut off and counts as not on the volume.
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
        return platform::liesWithin(std::string_view(target, static_cast<size_t>(n)), mountPath);
    };
    std::vector<std::string> programs;
    for (pid_t pid : platform::runningProcessIds(procRoot)) {
        const std::string dir = procRoot + "/" + std::to_string(pid);
        // The fd directory is scanned only when neither cwd nor root lies on the volume, and the
        // scan stops at the first match. A process whose entries cannot be read counts as not
        // holding the volume.
        bool holds = onVolume(dir + "/cwd") || onVolume(dir + "/root");
        if (!holds) {
            if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
                while (const dirent* e = ::readdir(fds)) {
                    // Skips the "." and ".." entries, since descriptor names are digits.
                    if (e->d_name[0] == '.') continue;
                    if (onVolume(dir + "/fd/" + e->d_name)) {
                        holds = true;
                        break;
                    }
                }
                ::closedir(fds);
            }
        }
        if (!holds) continue;
        std::string name;
        // "e" opens comm close-on-exec. A missing name becomes "?", giving for example "? (42)".
        if (FILE* comm = std::fopen((dir + "/comm").c_str(), "re")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, comm)) name = buf;
            std::fclose(comm);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        programs.push_back((name.empty() ? std::string("?") : name) + " (" + std::to_string(pid) +
                           ")");
    }
    return programs;
}

void QVFuseLoopbackController::replyToQuit(bool terminate) {
    // Each pending quit is answered at most once.
    if (!quitPending_) return;
    quitPending_ = false;
    c_.host->replyToApplicationShouldTerminate(terminate);
}

std::optional<std::string> QVFuseLoopbackController::mountPathOfFolder(
    const std::string& folderPath) const {
    std::error_code ec;
    // Uses the same canonical form as showPasswordPanelForFolder so that lookups hit the stored
    // keys.
    auto canonical = std::filesystem::weakly_canonical(folderPath, ec);
    auto it = mountPathsForFolders_.find(ec ? folderPath : canonical.string());
    if (it == mountPathsForFolders_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> QVFuseLoopbackController::mountPaths() const {
    std::vector<std::string> paths;
    for (const auto& [path, volume] : volumes_) paths.push_back(path);
    return paths;
}

std::shared_ptr<platform::UserFileSystem> QVFuseLoopbackController::fileSystemAtPath(
    const std::string& mountPath) const {
    // Null when no volume is tracked at that mount path.
    auto it = volumes_.find(mountPath);
    return it == volumes_.end() ? nullptr : it->second.fileSystem;
}
