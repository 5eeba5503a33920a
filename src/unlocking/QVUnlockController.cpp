/*
 * Runs each unlock request as a background job on an Outcome, then applies that Outcome on the
 * main thread in finish. The job stats the folder, reads its UUID, picks a user name, uses or
 * looks up a password, tries the unlock and lists the folder's users. setFolder bumps generation_
 * and clears current_, so a job for an older folder is dropped instead of finished, with an
 * unlocked handle unmounted, and it stores no password. running_ allows one job at a time;
 * unlockWithPassword queues one pending request, which finish starts unless the folder unlocked.
 * When the password store has not answered yet, observeAvailability waits for it, and
 * availabilityChanged later tries or fills the remembered password.
 */
#include "unlocking/QVUnlockController.h"

#include <sys/stat.h>

#include <utility>

#include "FileSystem/QVFileSystem.h"
#include "Logging/LGLogMacros.h"
#include "platform/core/Dispatch.h"
#include "platform/core/PathPieces.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/StringTable.h"
#include "utilities/QVPasswordStore.h"

using platform::localizedString;

// Built on the main thread with the request's generation and copies of fs and path, filled in by
// the background job, and read by finish or by the drop callback.
struct QVUnlockController::Outcome {
    uint64_t generation = 0;
    std::shared_ptr<QVFileSystem> fs;
    std::string path;
    // False when stat fails on the path; finish then shows only the folder-not-found alert.
    bool exists = true;
    std::string uuid;
    bool attempted = false;
    bool unlocked = false;
    bool remembered = false;  // a typed password went into the store
    // Another program holds the folder's database: nothing could be read.
    bool busy = false;
    long failure = 0;  // the unlock's error code in QVFileSystem's domain
    std::vector<std::string> users;
    bool fill = false, keepPage = false;
    std::optional<std::string> found;  // the remembered password, with fill
};

// For uuid "1234" this gives "UserName-1234"; start reads the key and finish writes it.
std::string QVUnlockController::rememberedUserKey(const std::string& uuid) {
    return platform::formatText("UserName-%@", {uuid});
}

// False when no store was given, as well as whenever the store reports it is unavailable.
bool QVUnlockController::storeAvailable() const {
    return c_.passwords && c_.passwords->isAvailable();
}

QVUnlockController::QVUnlockController(Collaborators c) : c_(std::move(c)) {
    // An empty unlock function is replaced by a mount call, so the job can always invoke
    // c_.unlock.
    if (!c_.unlock) {
        c_.unlock = [](QVFileSystem& fs, const std::string& path, const std::string& password,
                       platform::Error* error) {
            return fs.mountEncryptedFolder(path, password, error);
        };
    }
}

// Retires the token that the job callbacks and the availability observer are bound through, and
// marks any running job as no longer current so it stores no password.
QVUnlockController::~QVUnlockController() {
    token_.retire();
    if (current_) *current_ = false;
}

void QVUnlockController::setFolder(std::shared_ptr<QVFileSystem> fs,
                                   std::optional<std::string> path, RememberedPassword remembered,
                                   std::optional<std::string> user) {
    // A new generation makes the job callback send any result still on its way to drop instead of
    // finish.
    ++generation_;
    // The old job holds its own copy of the flag pointer. Setting the flag to false before the
    // reset is what tells that job not to store; the next start makes a fresh flag.
    if (current_) *current_ = false;
    current_.reset();
    pending_.reset();
    rememberedTried_ = false;
    filled_.reset();
    remembered_ = remembered;
    fs_ = std::move(fs);
    path_ = std::move(path);
    // The busy state is cleared at once because the old job's result will never reach finish.
    if (std::exchange(running_, false)) c_.view->setUnlocking(false);
    if (!fs_ || !path_) return;
    Request r;
    r.user = std::move(user);
    // With Try the request carries no password and no fill, so start looks up the remembered
    // password and unlocks with it when the store is available.
    r.fill = remembered_ == RememberedPassword::Fill;
    start(std::move(r));
}

void QVUnlockController::userChanged(const std::optional<std::string>& user) {
    // Only in Fill mode and only while no job runs; an empty or missing user clears the field
    // without asking the store.
    if (running_ || !fs_ || !path_ || remembered_ != RememberedPassword::Fill) return;
    if (!user || user->empty()) {
        filled_.reset();
        c_.view->fillPassword(std::nullopt);
        return;
    }
    Request r;
    r.user = user;
    r.fill = true;
    // keepPage makes finish only fill the password, leaving the listed users and the shown mark or
    // notice as they are.
    r.keepPage = true;
    start(std::move(r));
}

void QVUnlockController::folderWasMoved(std::string path) {
    // Ignored when no folder is shown, so a move never sets a path on its own.
    if (path_) path_ = std::move(path);
}

void QVUnlockController::submit(const std::string& password,
                                const std::optional<std::string>& user) {
    // Ignored while a job runs, unlike unlockWithPassword, which queues.
    if (running_ || !fs_ || !path_) return;
    // A password the store filled in is there already.
    start(Request{password, user,
                  c_.view->rememberPassword() && storeAvailable() && password != filled_});
}

void QVUnlockController::unlockWithPassword(const std::string& password,
                                            const std::optional<std::string>& user) {
    if (!fs_ || !path_) return;
    // remember is false: a password supplied by the program is never put in the store.
    Request r{password, user, false};
    // Only one request waits; a second call while a job runs replaces the first.
    if (running_)
        pending_ = std::move(r);
    else
        start(std::move(r));
}

void QVUnlockController::folderWasLocked() {
    if (!fs_ || !path_ || running_) return;
    Request r;
    // lookOnly skips both the store lookup and the attempt, so the job only lists users for the
    // page.
    r.lookOnly = true;
    start(std::move(r));
}

void QVUnlockController::start(Request request) {
    running_ = true;
    // A look-only or keep-page request leaves the current mark or notice in place.
    if (!request.lookOnly && !request.keepPage) c_.view->showWrongPassword(false);
    c_.view->setUnlocking(true);
    // Only a store that has answered is asked: before that a lookup waits
    // on the service.
    const bool askStore = !request.password && !request.lookOnly && storeAvailable();
    // A request without a password either asks the store now, marking the remembered password as
    // tried, or starts observing so availabilityChanged can retry once the store answers.
    if (!request.password && !request.lookOnly) {
        if (askStore)
            rememberedTried_ = true;
        else
            observeAvailability();
    }
    Outcome base;
    base.generation = generation_;
    base.fs = fs_;
    base.path = *path_;
    base.fill = request.fill;
    base.keepPage = request.keepPage;
    // The flag is shared by all jobs for the same folder until setFolder replaces it.
    if (!current_) current_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> current = current_;
    // The store and the defaults are the process's (or a test's, which
    // waits for the work to end).
    QVPasswordStore* passwords = c_.passwords;
    platform::UserDefaults* defaults = c_.defaults;
    UnlockFunction unlock = c_.unlock;
    // Captures copies of what it needs and touches no member of the controller, since it runs on
    // the background queue.
    auto work = [=, o = std::move(base)]() mutable {
        QVFileSystem& fs = *o.fs;
        struct stat st;
        if (::stat(o.path.c_str(), &st) != 0) {
            o.exists = false;
        } else {
            auto isBusy = [](const platform::Error& e) {
                return e.domain == QVFileSystem::kErrorDomain &&
                       e.code == QVFileSystem::kErrorFolderBusy;
            };
            platform::Error idError;
            // An unreadable UUID leaves o.uuid empty; its error is used only to tell whether the
            // folder is busy.
            o.uuid = fs.uuidOfUnmountedVolume(o.path, &idError).value_or("");
            // A folder another program holds locked is not asked again and
            // again: each read would wait out the same lock.
            o.busy = isBusy(idError);
            // The request's user wins; otherwise a handle without a user gets the name remembered
            // for this UUID.
            if (request.user) fs.setUsername(request.user);
            if (!fs.username()) {
                if (auto stored = defaults->stringForKey(rememberedUserKey(o.uuid)))
                    fs.setUsername(*stored);
            }
            // With no service name, the store is neither read nor written for this folder.
            const std::optional<std::string> service =
                app::folderPasswordService(fs.username().value_or(""), o.uuid);
            std::optional<std::string> password = request.password;
            if (askStore && service) password = passwords->lookup(*service, app::loginUserName());
            // With fill the found password is only handed back to the page; the condition below
            // keeps it from being tried.
            if (request.fill) o.found = password;
            if (password && !request.lookOnly && !request.fill && !o.busy) {
                o.attempted = true;
                platform::Error error;
                o.unlocked = unlock(fs, o.path, *password, &error);
                if (!o.unlocked) {
                    LGLogInfo("Unlock > %s", error.description.c_str());
                    // Only errors in QVFileSystem's domain set failure, which finish uses to pick
                    // a notice; other errors end as the plain wrong-password mark.
                    if (error.domain == QVFileSystem::kErrorDomain) o.failure = error.code;
                    o.busy = isBusy(error);
                }
                // Only a typed password is remembered, only where its item
                // names this folder and user alone, and only while the
                // folder is still the one shown.
                if (o.unlocked && request.remember && service && *current)
                    o.remembered = passwords->store(*service, app::loginUserName(), *password);
            }
            // Users are listed unless the folder opened, is busy, or the page is kept; a busy list
            // read also marks the outcome busy.
            if (!o.unlocked && !o.busy && !request.keepPage) {
                platform::Error listError;
                for (const QVFpUser& u : fs.usersForFolderAtPath(o.path, &listError))
                    o.users.push_back(u.shortUserName());
                o.busy = isBusy(listError);
            }
        }
        return std::move(o);
    };
    // Nobody shows this folder any more: it stays locked.
    auto drop = [](Outcome o) {
        // A handle unlocked for a folder that is no longer shown is unmounted again.
        if (o.unlocked) o.fs->unmount();
    };
    platform::runThenCallback(
        platform::globalQueue(platform::QueuePriority::High), token_, std::move(work),
        [drop](QVUnlockController& self, Outcome o) {
            // Only a result whose generation still matches the shown folder is finished.
            if (self.generation_ == o.generation)
                self.finish(std::move(o));
            else
                drop(std::move(o));
        },
        drop);
}

void QVUnlockController::finish(Outcome o) {
    running_ = false;
    c_.view->setUnlocking(false);
    // A missing folder ends here: no password page, and any pending request stays queued.
    if (!o.exists) {
        c_.view->showEjectingAlert(
            localizedString("folderNotFound"),
            platform::formatText(localizedString("folderNotFoundMsg"),
                                 {std::string(platform::lastComponent(o.path))}));
        return;
    }
    if (o.unlocked) {
        pending_.reset();
        // The user name is remembered only alongside a password the store took, never for a
        // password that came from the store.
        if (o.remembered)
            c_.defaults->setObject(rememberedUserKey(o.uuid), o.fs->username().value_or(""));
        if (c_.addKnownFolder)
            c_.addKnownFolder(o.uuid, o.fs->volumePath().value_or(o.path), o.fs->isCreatedOnMac());
        c_.view->folderDidUnlock();
        return;
    }
    // A queued password runs only after a failed attempt, and replaces anything this outcome would
    // have shown.
    if (pending_) {
        Request next = std::move(*pending_);
        pending_.reset();
        start(std::move(next));
        return;
    }
    // The password (or none) is kept in filled_ so that submitting it unchanged does not store it
    // again.
    if (o.keepPage) {
        filled_ = o.found;
        c_.view->fillPassword(o.found);
        return;
    }
    // Busy takes precedence over the record errors, which take precedence over the wrong-password
    // mark. A look-only or fill outcome has attempted false and shows none of these.
    if (o.busy)
        c_.view->showUnlockNotice(localizedString("folderInUseMsg"));
    else if (o.attempted && o.failure == QVFileSystem::kErrorTooManyRecords)
        c_.view->showUnlockNotice(localizedString("tooManyKeyRecordsMsg"));
    else if (o.attempted && o.failure == QVFileSystem::kErrorDamagedRecord)
        c_.view->showUnlockNotice(localizedString("damagedKeyRecordMsg"));
    else if (o.attempted)
        c_.view->showWrongPassword(true);
    c_.view->showPasswordPage(o.users, o.fs->username().value_or(""));
    c_.view->setRememberAvailable(storeAvailable());
    if (o.fill) {
        filled_ = o.found;
        c_.view->fillPassword(o.found);
    }
    c_.view->folderStaysLocked();
    // Users that could not be read for a lock are not missing: no alert.
    if (o.busy) return;
    // An empty list that did not come from a busy read means no user can open the folder, so the
    // ejecting alert follows.
    if (o.users.empty()) {
        // Nothing a remembered password could open: a later keyring answer
        // must not tell the same reason again.
        rememberedTried_ = true;
        c_.view->showEjectingAlert(
            localizedString("Not supported"),
            platform::formatText(localizedString("certNotSupportedMsg"),
                                 {std::string(platform::lastComponent(o.path))}));
        return;
    }
    // The store answered while this ran.
    if (!o.attempted) availabilityChanged(storeAvailable());
}

void QVUnlockController::observeAvailability() {
    // Registers with the store at most once per controller; later calls return at once.
    if (observing_ || !c_.passwords) return;
    observing_ = true;
    // Bound through the same token as the job callbacks, so the answer reaches this controller
    // only through it.
    c_.passwords->observeAvailability(token_.bindToMain(
        [](QVUnlockController& self, bool available) { self.availabilityChanged(available); }));
}

// Ignored while a job runs or when no folder is shown; finish calls it again after a job that made
// no attempt.
void QVUnlockController::availabilityChanged(bool available) {
    if (!fs_ || !path_ || running_) return;
    c_.view->setRememberAvailable(available);
    // The first answer: the remembered password of a folder still locked,
    // unless the user has begun typing one.
    if (available && !rememberedTried_ && !fs_->isMounted() && c_.view->typedPassword().empty()) {
        Request r;
        // In Try mode neither flag is set, so the remembered password is tried; in Fill mode it is
        // only handed to the page.
        r.fill = r.keepPage = remembered_ == RememberedPassword::Fill;
        start(std::move(r));
    }
}
