/*
 * Keeps two sets of folders, known and tracked, as dictionaries of folder id to bookmark value
 * stored in user defaults, and resolves them into path maps. Those maps feed the Known Folders
 * menu and its observers, and feed byte totals that are walked on a serial queue and stamped with
 * a request number so that only the newest result is kept. Show and open requests go to the main
 * window interface, which may be absent. Launch handling holds finishing and any open requests
 * until the optional move-to-Applications offer is answered, then shows the tour on first start,
 * the status menu, and the quit question while a copy runs.
 */
#include "app/QVAppDelegate.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTextBrowser>
#include <QThread>
#include <QVBoxLayout>
#include <mutex>

#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "Logging/LGLogSetup.h"
#include "Logging/LGTTYLogger.h"
#include "app/AppResources.h"
#include "app/logic/QVUnitStrings.h"
#include "app/mainwindow/QVMainWindowInterface.h"
#include "app/statusmenu/QVStatusMenuInterface.h"
#include "platform/core/Console.h"
#include "platform/core/TreeBytes.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/Alert.h"
#include "platform/gui/Bookmarks.h"
#include "platform/gui/StringTable.h"

using platform::localizedString;

namespace {

// The known and tracked values are dictionaries of folder id to bookmark value; hasStartedBefore
// is a bool written by the first finishLaunching.
constexpr char kKnownFoldersKey[] = "knownFolders";
constexpr char kTrackedFoldersKey[] = "trackedFolders";
constexpr char kHasStartedBeforeKey[] = "hasStartedBefore";
// Gap before the first-start tour looks for open alerts, and the gap between each later look while
// one is open.
constexpr auto kTourDelay = std::chrono::milliseconds(500);

// False while no QCoreApplication exists, so updateKnownFoldersMenu then posts to the main queue
// instead of refreshing in place.
bool onMainThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

// call_once adds the standard loggers and colours only once, however many delegates are
// constructed in the process.
void QVAppDelegate::initializeLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        lg::addStandardLoggers();
        const auto& tty = LGTTYLogger::sharedInstance();
        // Colour channels are given on a 0 to 1 scale, so 255-based values are divided; each call
        // colours one log level.
        tty->setForegroundColor(LGColor{1.0, 58 / 255.0, 159 / 255.0}, std::nullopt,
                                LG_LOG_FLAG_INFO);
        tty->setForegroundColor(LGColor{1.0, 100 / 255.0, 0.0}, std::nullopt, LG_LOG_FLAG_WARN);
        tty->setForegroundColor(LGColor{1.0, 38 / 255.0, 0.0}, std::nullopt, LG_LOG_FLAG_ERROR);
        tty->setColorsEnabled(true);
    });
}

// Null defaults or clock collaborators fall back to the standard defaults and the system clock.
// The menu must exist before refreshKnownFoldersMenu runs, and the url maps must be loaded before
// their totals are computed. The menu is refreshed directly: updateKnownFoldersMenu's off-thread
// branch uses weak_from_this, which is still empty during construction.
QVAppDelegate::QVAppDelegate(Collaborators collaborators)
    : c_(std::move(collaborators)),
      defaults_(c_.defaults ? *c_.defaults : platform::UserDefaults::standard()),
      clock_(c_.clock ? *c_.clock : platform::systemClock()) {
    initializeLogging();
    knownFoldersMenu_ = std::make_unique<QMenu>("Known Folders");
    installFuseMenuItem_ = std::make_unique<QAction>("Install FUSE…");
    installFuseMenuItem_->setObjectName("installFuseMenuItem");
    QObject::connect(installFuseMenuItem_.get(), &QAction::triggered, [this] {
        platform::runGuarded("Menu > install FUSE", [this] { installFuse(); });
    });
    loadFolders(kKnownFoldersKey, knownBookmarks_, knownUrls_);
    refreshKnownFoldersMenu();
    recomputeTotalBytesOfAllKnownFolders();
    loadFolders(kTrackedFoldersKey, trackedBookmarks_, trackedUrls_);
    recomputeTotalBytesOfAllTrackedFolders();
}

QVAppDelegate::~QVAppDelegate() {
    // Detaches the status menu from the window before the members, statusMenu_ among them, are
    // destroyed after this body.
    if (mainWindow_) mainWindow_->setStatusMenuController(nullptr);
    // The dialog is created without a parent, so it is deleted here; Qt deletes its child widgets
    // with it.
    delete aboutWindow_;
}

// ---- class operations -------------------------------------------------------

bool QVAppDelegate::fileIsEncryptedFolder(const std::string& path) {
    struct stat st;
    // An empty path, a failed stat or a non-directory gives false without opening anything.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        // The marker entry is matched ignoring case; the folder counts as encrypted only if a
        // directory entry has this name.
        if (::strcasecmp(e->d_name, "_QXCFG.MOX") == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int64_t QVAppDelegate::totalBytesOfFinderItem(const std::string& path) {
    // Sums the tree's bytes with a filter that matches names beginning with a dot.
    return platform::tallyTree(path, {[](std::string_view name) { return name.starts_with('.'); }})
        .bytes;
}

std::string QVAppDelegate::siUnitStringForBytes(int64_t bytes) {
    return app::siUnitStringForBytes(bytes);
}

std::string QVAppDelegate::progressTimeStringForSeconds(int64_t seconds) {
    return app::progressTimeStringForSeconds(seconds);
}

// ---- wiring -------------------------------------------------------------------

void QVAppDelegate::setMainWindowController(QVMainWindowInterface* controller) {
    mainWindow_ = controller;
}

void QVAppDelegate::setTerminationHandler(std::function<platform::TerminateReply()> handler) {
    terminationHandler_ = std::move(handler);
}

platform::ActivationPolicy QVAppDelegate::activationPolicy() const {
    auto* app = platform::Application::shared();
    // With no shared Application, as before start or in tests, the last value given to
    // setActivationPolicy is reported.
    return app ? app->activationPolicy() : localPolicy_;
}

void QVAppDelegate::setActivationPolicy(platform::ActivationPolicy policy) {
    // Stored even when an Application exists, so activationPolicy stays consistent if that
    // Application goes away.
    localPolicy_ = policy;
    if (auto* app = platform::Application::shared()) app->setActivationPolicy(policy);
}

// ---- known and tracked folders ----------------------------------------------

void QVAppDelegate::loadFolders(const char* key, platform::Value::Dictionary& bookmarks,
                                std::map<std::string, std::string>& urls) {
    // The map is cleared first; a missing or non-dictionary stored value leaves both the map and
    // the bookmarks empty.
    urls.clear();
    const platform::Value stored = defaults_.objectForKey(key);
    const auto* dict = stored.ifDictionary();
    if (!dict) {
        bookmarks = {};
        return;
    }
    bookmarks = *dict;
    // Each folder id's bookmark is resolved; a path maps to itself, so two ids resolving to one
    // path give one entry.
    for (const auto& [uuid, value] : bookmarks) {
        auto data = platform::bookmarkDataFromValue(value);
        if (!data) continue;
        // An unresolvable bookmark stays stored: its folder may come back.
        if (auto path = platform::resolveBookmarkData(*data)) urls[*path] = *path;
    }
}

void QVAppDelegate::addKnownFolderWithId(const std::string& uuid, const std::string& path,
                                         bool track) {
    // An empty id or path is rejected before anything is stored.
    if (uuid.empty() || path.empty()) {
        LGLogWarn("AppDelegate > addKnownFolder > tried to add nil");
        return;
    }
    knownUrls_[path] = path;
    platform::Error error;
    auto bookmark = platform::bookmarkDataForPath(path, &error);
    if (bookmark) {
        knownBookmarks_.set(uuid, platform::Value(*bookmark));
    } else {
        LGLogError("appDelegate > addKnownFolder > could not add %s %s", path.c_str(),
                   error.description.c_str());
    }
    // Defaults are written even when no bookmark could be made, which leaves the stored dictionary
    // unchanged in that case.
    defaults_.setObject(kKnownFoldersKey, platform::Value(knownBookmarks_));
    updateKnownFoldersMenu();
    if (track) {
        trackedUrls_[path] = path;
        // The tracked path is recorded even without a bookmark, but only a bookmark is persisted
        // for it.
        if (bookmark) trackedBookmarks_.set(uuid, platform::Value(*bookmark));
        defaults_.setObject(kTrackedFoldersKey, platform::Value(trackedBookmarks_));
    }
}

int64_t QVAppDelegate::totalBytesOfAllKnownFolders() {
    int64_t sum = 0;
    // Walks every folder synchronously on the caller's thread.
    for (const auto& [path, url] : knownUrls_) sum += totalBytesOfFinderItem(url);
    ++knownTotal_->latest;  // a sum still on its way is older
    // The menu refreshes only when the sum changed, e.g. 10 MB then 10 MB again triggers no
    // refresh.
    if (sum != knownTotal_->bytes) {
        knownTotal_->bytes = sum;
        updateKnownFoldersMenu();
    }
    return sum;
}

int64_t QVAppDelegate::totalBytesOfAllTrackedFolders() {
    int64_t sum = 0;
    for (const auto& [path, url] : trackedUrls_) sum += totalBytesOfFinderItem(url);
    // Bumping latest makes any pending async recompute drop its result, since its request number
    // no longer matches.
    ++trackedTotal_->latest;  // a sum still on its way is older
    trackedTotal_->bytes = sum;
    return sum;
}

void QVAppDelegate::recomputeTotalBytesOfAllKnownFolders() {
    recomputeTotal(knownTotal_, knownUrls_);
}

void QVAppDelegate::recomputeTotalBytesOfAllTrackedFolders() {
    recomputeTotal(trackedTotal_, trackedUrls_);
}

void QVAppDelegate::recomputeTotal(const std::shared_ptr<FolderTotal>& total,
                                   const std::map<std::string, std::string>& urls) {
    // Paths are copied into the task, so the queue never reads the delegate's maps.
    std::vector<std::string> paths;
    for (const auto& [path, url] : urls) paths.push_back(url);
    // Example: two calls in a row take requests 1 and 2. Task 1 finds latest is 2 and returns
    // without walking; task 2 walks and posts its sum, which is written only if latest is still 2.
    const uint64_t request = ++total->latest;
    // Created once, on first use; being serial, two walks never overlap.
    if (!sizeQueue_) sizeQueue_ = platform::DispatchQueue::serial("tessaro.sizes");
    // The task and the main-queue block hold total by shared_ptr, so the FolderTotal outlives any
    // delegate that is gone by then.
    sizeQueue_->async([total, request, paths = std::move(paths)] {
        if (total->latest != request) return;  // a newer request follows: walk once
        int64_t sum = 0;
        for (const auto& p : paths) sum += totalBytesOfFinderItem(p);
        platform::mainQueue()->async([total, request, sum] {
            if (total->latest == request) total->bytes = sum;
        });
    });
}

void QVAppDelegate::updateKnownFoldersMenu() {
    // On the main thread the menu is rebuilt in place, before this call returns.
    if (onMainThread()) {
        refreshKnownFoldersMenu();
        return;
    }
    // The volume's thread calls this: post, never wait for the main thread.
    std::weak_ptr<QVAppDelegate> weak = weak_from_this();
    platform::mainQueue()->async([weak] {
        // The weak pointer makes the posted refresh a no-op if the delegate has been destroyed
        // meanwhile.
        if (auto self = weak.lock()) self->refreshKnownFoldersMenu();
    });
}

void QVAppDelegate::addKnownFoldersObserver(const void* owner, std::function<void()> observe) {
    // Keyed by owner: adding again for the same owner replaces its callback.
    knownFoldersObservers_[owner] = std::move(observe);
}

void QVAppDelegate::removeKnownFoldersObserver(const void* owner) {
    knownFoldersObservers_.erase(owner);
}

void QVAppDelegate::resolveKnownFolders() {
    // The bookmarks, one per folder id, are what is known: a path that no
    // longer resolves, or that its folder left for another, is not listed.
    std::map<std::string, std::string> urls;
    for (const auto& [uuid, value] : knownBookmarks_) {
        auto data = platform::bookmarkDataFromValue(value);
        if (!data) continue;
        if (auto path = platform::resolveBookmarkData(*data)) urls[*path] = *path;
    }
    // Replaces the previous map whole, so a path also added outside the bookmarks does not survive
    // a refresh.
    knownUrls_ = std::move(urls);
}

void QVAppDelegate::refreshKnownFoldersMenu() {
    resolveKnownFolders();
    // Drops the previous items and their connections before rebuilding from the freshly resolved
    // map.
    knownFoldersMenu_->clear();
    for (const auto& [path, url] : knownUrls_) {
        QAction* item = knownFoldersMenu_->addAction(QString::fromStdString(path));
        item->setData(QString::fromStdString(url));
        // Each item captures its own url by value; the guarded call runs synchronously, so
        // capturing by reference inside is enough.
        QObject::connect(item, &QAction::triggered, [this, url = url] {
            platform::runGuarded("AppDelegate > openKnownFolder", [&] { openKnownFolder(url); });
        });
    }
    // A copy: an observer may remove itself.
    const auto observers = knownFoldersObservers_;
    // Observers run after the menu is rebuilt, so they see the new knownUrls_.
    for (const auto& [owner, observe] : observers)
        platform::runGuarded("AppDelegate > known folders changed", observe);
}

void QVAppDelegate::openKnownFolder(const std::string& path) {
    // Nothing happens if there is no window or the path is no longer an encrypted folder.
    if (mainWindow_ && fileIsEncryptedFolder(path)) mainWindow_->showVolumes({path});
}

// ---- showing ----------------------------------------------------------------

void QVAppDelegate::show() {
    if (!mainWindow_) return;
    // The window keeps a folder it has open (the call selects a locked one
    // anew, which tries its remembered password).
    mainWindow_->sourceListDidChangeSelectedItemPath(mainWindow_->currentVolumePath());
    // The policy becomes Regular before the window shows, so a tray-only app gains its regular
    // presence first.
    setActivationPolicy(platform::ActivationPolicy::Regular);
    mainWindow_->showWindow();
}

void QVAppDelegate::showEncryptedFolder(const std::string& path) {
    // show() runs first so the window is up before it is given the volume.
    show();
    if (mainWindow_) mainWindow_->showVolumes({path});
}

void QVAppDelegate::showInfoForFolder(const std::string& path) {
    show();
    if (!mainWindow_) return;
    if (fileIsEncryptedFolder(path)) {
        // The panel follows the window's selection: it manages the folder
        // once the window has it open.
        mainWindow_->showVolumes({path});
    } else {
        LGLogWarn("Open tessaro URL > open path > path is not encrypted folder");
    }
    // The info panel is shown even when the path was not an encrypted folder.
    mainWindow_->showInfoPanel();
}

void QVAppDelegate::showNewEncryptedFolder() {
    show();
    if (mainWindow_) mainWindow_->showNewCryptFolderSheet();
}

void QVAppDelegate::showTour() {
    // The tour is made at most once through the factory, then reused on each call.
    if (!tour_ && c_.makeTour) tour_ = c_.makeTour();
    if (tour_) tour_->show();
}

std::string QVAppDelegate::versionText() {
    // Each %@ is filled in order, version first, then build number.
    return platform::formatText("Version %@ (%@)", {app::kVersion, app::kBuildNumber});
}

void QVAppDelegate::showAboutBox() {
    // Built once; later calls reuse the same dialog.
    if (!aboutWindow_) {
        aboutWindow_ = new QDialog;
        aboutWindow_->setWindowTitle("About Tessaro");
        auto* layout = new QVBoxLayout(aboutWindow_);
        auto* name = new QLabel("<b>Tessaro</b>", aboutWindow_);
        name->setAlignment(Qt::AlignHCenter);
        auto* version = new QLabel(aboutWindow_);
        version->setObjectName("aboutVersionLabel");
        version->setAlignment(Qt::AlignHCenter);
        auto* text = new QTextBrowser(aboutWindow_);
        text->setObjectName("aboutBoxTextView");
        text->setOpenExternalLinks(true);
        layout->addWidget(name);
        layout->addWidget(version);
        layout->addWidget(text);
        aboutWindow_->resize(420, 320);
    }
    // The children are found by object name on every call, so the version and credits are set anew
    // each time the box is shown.
    aboutWindow_->findChild<QLabel*>("aboutVersionLabel")
        ->setText(QString::fromStdString(versionText()));
    aboutWindow_->findChild<QTextBrowser*>("aboutBoxTextView")
        ->setHtml(QString::fromUtf8(app::kCreditsHTML));
    // Centres the frame on the primary screen's available area; without a screen the dialog keeps
    // its position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = aboutWindow_->frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        aboutWindow_->move(r.topLeft());
    }
    aboutWindow_->show();
    aboutWindow_->raise();
}

// ---- status menu -------------------------------------------------------------

void QVAppDelegate::startHelper() {
    // At most one status menu is made, and only when a factory was given; the window is handed it
    // if present.
    if (statusMenu_ || !c_.makeStatusMenu) return;
    statusMenu_ = c_.makeStatusMenu(*this);
    if (mainWindow_) mainWindow_->setStatusMenuController(statusMenu_.get());
}

void QVAppDelegate::installFuse() {
    if (c_.installFuse) c_.installFuse(*this);
}

void QVAppDelegate::quitIfNoHelper() {
    // Terminates once any copy is confirmed stopped; nothing is done if the question is cancelled.
    confirmStoppingCopy(
        [] {
            if (auto* app = platform::Application::shared()) app->terminate();
        },
        {});
}

QMessageBox* QVAppDelegate::quitQuestion() const {
    // Null when no quit question is open, since the answer callback resets the pointer.
    return quitQuestion_.data();
}

void QVAppDelegate::confirmStoppingCopy(std::function<void()> quit,
                                        std::function<void()> cancelled) {
    // With no window or no copy running there is nothing to lose, so quit runs at once.
    if (!mainWindow_ || !mainWindow_->isCopying()) {
        quit();
        return;
    }
    // Asked once: a second Quit brings the question forward.
    if (quitQuestion_) {
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    platform::Alert alert;
    alert.messageText = localizedString("alertQuitDuringCopyHeading");
    alert.informativeText = localizedString("alertQuitDuringCopyText");
    // Return and Escape keep the copy; stopping it takes the second button.
    alert.buttons = {localizedString("Cancel"), localizedString("alertQuitDuringCopyQuit")};
    // Index 0 is Cancel, so Escape keeps the copy; only kSecondButton quits.
    alert.escapeButton = 0;
    QWidget* window = mainWindow_->window();
    std::weak_ptr<QVAppDelegate> weak = weak_from_this();
    // The alert is attached to the window only if it is visible. The answer clears quitQuestion_
    // so the next Quit asks again, and the weak pointer ignores an answer that arrives after the
    // delegate is gone.
    quitQuestion_ = alert.open(
        window && window->isVisible() ? window : nullptr,
        [weak, quit = std::move(quit), cancelled = std::move(cancelled)](int response, bool) {
            auto self = weak.lock();
            if (!self) return;
            self->quitQuestion_ = nullptr;
            if (response == platform::Alert::kSecondButton)
                quit();
            else if (cancelled)
                cancelled();
        });
}

// ---- lifecycle ----------------------------------------------------------------

void QVAppDelegate::applicationWillFinishLaunching() {
    // Without an offer collaborator, launching finishes as soon as it is reported.
    if (!c_.moveToApplicationsOffer) return;
    // The offer comes first: nothing else shows until it is answered, and a
    // copy that moves starts afresh (its first start shows the tour).
    std::weak_ptr<QVAppDelegate> weak = weak_from_this();
    // The returned bool says whether an offer is pending. The answer may come before or after
    // applicationDidFinishLaunching: before, it only clears the flag and that call finishes;
    // after, it finishes here and replays held open requests in arrival order.
    waitingForMoveOffer_ = c_.moveToApplicationsOffer([weak] {
        auto self = weak.lock();
        if (!self || !self->waitingForMoveOffer_) return;
        self->waitingForMoveOffer_ = false;
        if (!self->launchReported_) return;
        self->finishLaunching();
        // Moved out first, so the list is empty while requests are replayed.
        auto held = std::move(self->heldOpenRequests_);
        for (const auto& paths : held) self->openFiles(paths);
    });
}

void QVAppDelegate::applicationDidFinishLaunching() {
    launchReported_ = true;
    if (!waitingForMoveOffer_) finishLaunching();
}

// The first start's tour, 0.5 s on. Shown over an alert of the start (a
// folder that cannot be opened), it would hide what the user has to answer
// first: it waits until no alert is open.
void QVAppDelegate::showFirstTourLater() {
    std::weak_ptr<QVAppDelegate> weak = weak_from_this();
    // Re-arms itself every 500 ms while any alert is visible; the injected clock lets time be
    // driven from outside.
    platform::dispatchAfter(
        kTourDelay, platform::mainQueue(),
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (platform::visibleAlerts().empty())
                self->showTour();
            else
                self->showFirstTourLater();
        },
        clock_);
}

void QVAppDelegate::finishLaunching() {
    // The main window is up before launching is reported done.
    if (mainWindow_) mainWindow_->showWindow();
    platform::consoleLog("Application did Finish Launching");
    if (c_.startCrashReporter) c_.startCrashReporter();
    // The flag is written at once, so the tour belongs to this first finish only, even if the app
    // quits before the tour appears.
    if (!defaults_.boolForKey(kHasStartedBeforeKey)) {
        showFirstTourLater();
        defaults_.setObject(kHasStartedBeforeKey, true);
    }
    // Without a usable FUSE no status menu starts for the whole run.
    if (c_.fuseCheck && c_.fuseCheck(*this) && !statusMenu_) startHelper();
    updateKnownFoldersMenu();
    if (c_.startRatePrompt) c_.startRatePrompt(*this);
}

int QVAppDelegate::openFiles(const std::vector<std::string>& paths) {
    if (waitingForMoveOffer_) {
        // Held for replay after the move offer, answering NoReply for now.
        heldOpenRequests_.push_back(paths);
        return platform::kOpenRequestNoReply;
    }
    std::string list;
    // Joins the paths with ", " for the log line, e.g. "/a, /b".
    for (const auto& p : paths) list += (list.empty() ? "" : ", ") + p;
    LGLogInfo("Application open files: %s", list.c_str());
    std::vector<std::string> folders;
    for (const auto& p : paths) {
        // Paths that are not encrypted folders are dropped; e.g. of ["/a", "/b"] with only "/b"
        // encrypted, only "/b" is shown.
        if (fileIsEncryptedFolder(p)) folders.push_back(p);
    }
    // Only when no path qualifies is the user alerted and failure returned.
    if (folders.empty()) {
        platform::Alert alert;
        alert.messageText = localizedString("alertFolderNotEncryptedTitle");
        alert.informativeText =
            platform::formatText("%@", {localizedString("alertFolderNotEncryptedMsg")});
        alert.buttons = {localizedString("OK")};
        alert.open(nullptr);
        return platform::kOpenRequestFailure;
    }
    // The window shows the first folder, also when Tessaro ran in the tray
    // only: whoever opened it sees it.
    if (!mainWindow_) return platform::kOpenRequestFailure;
    show();
    mainWindow_->showVolumes(folders);
    return platform::kOpenRequestSuccess;
}

bool QVAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!mainWindow_) return true;
    // After closing the window left the app tray-only (Prohibited), reopening reselects the
    // current volume and restores the Regular policy; the call always returns true.
    if (activationPolicy() != platform::ActivationPolicy::Regular) {
        mainWindow_->sourceListDidChangeSelectedItemPath(mainWindow_->currentVolumePath());
        setActivationPolicy(platform::ActivationPolicy::Regular);
    }
    mainWindow_->showWindow();
    return true;
}

bool QVAppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    // There are three outcomes. With a copy running and isHelperRunning() false, the user is asked
    // and false is returned: Quit locks the folder and terminates, while Cancel shows the window
    // again. Otherwise the folder is locked; if isHelperRunning() is true the window hides and the
    // policy becomes Prohibited, otherwise true lets the app quit.
    if (!isHelperRunning() && mainWindow_ && mainWindow_->isCopying()) {
        // Closing the window quits here: asked as the menu's Quit asks, the
        // window waiting closed; kept, the copy goes on in it again.
        std::weak_ptr<QVAppDelegate> weak = weak_from_this();
        confirmStoppingCopy(
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                if (self->mainWindow_) self->mainWindow_->lockCurrentFolder();
                if (auto* app = platform::Application::shared()) app->terminate();
            },
            [weak] {
                auto self = weak.lock();
                if (self && self->mainWindow_) self->mainWindow_->showWindow();
            });
        return false;
    }
    if (mainWindow_) mainWindow_->lockCurrentFolder();
    if (isHelperRunning()) {
        if (mainWindow_) mainWindow_->hideWindow();
        setActivationPolicy(platform::ActivationPolicy::Prohibited);
        return false;
    }
    return true;
}

platform::TerminateReply QVAppDelegate::applicationShouldTerminate() {
    // A copy in the window ends first, while both of its sides are there.
    if (mainWindow_) mainWindow_->stopCopying();
    // Every decrypted volume is unmounted before the process goes, so that
    // none stays behind without its server.
    return terminationHandler_ ? terminationHandler_() : platform::TerminateReply::Now;
}

void QVAppDelegate::applicationDidCancelTermination() {
    // When isHelperRunning() is false, the reopen path brings the window back after a cancelled
    // quit.
    if (!isHelperRunning()) applicationShouldHandleReopen(false);
}

void QVAppDelegate::applicationWillTerminate() {
    // Passes the notice on to the logging system.
    LGLog::applicationWillTerminate();
}
