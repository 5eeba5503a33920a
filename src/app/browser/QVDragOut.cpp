/*
 * Exports dragged browser rows on demand into a private folder for each drag, and removes those
 * folders again. QVDragOutFolders, one per process, makes the folders and clears those left by
 * dead processes. After a drop it watches a folder with inotify until every regular file has been
 * opened and closed, then deletes it after a quiet spell. QVDragOut tracks whether the pointer is
 * over our widgets, runs the export in a nested event loop on the first outside request, and lets
 * settle() choose between discarding and watching once the drag has ended.
 */
#include "app/browser/QVDragOut.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Logging/LGLogMacros.h"
#include "app/logic/QVCopyProgressPresenter.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/XdgPaths.h"
#include "platform/desktop/FileURL.h"
#include "platform/gui/Application.h"

namespace {

// Folder names are this prefix, then the pid and a dash; removeStale skips sizeof(kPrefix) - 1 = 5
// characters to reach the pid.
constexpr char kPrefix[] = "drag-";

// A directory of ours that nobody else may enter, made where missing.
bool privateDirectory(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    // An existing folder is fine, so mkdir's result is ignored. lstat does not follow links, so a
    // link in its place fails the directory test, and the folder must belong to the effective user
    // with no group or other bits.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

void removeTree(const std::string& path) {
    // Failures are reported through ec instead of thrown, and are only logged.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // never follows a link
    if (ec) LGLogWarn("DragOut > could not remove %s: %s", path.c_str(), ec.message().c_str());
}

}  // namespace

// ---- the folders --------------------------------------------------------------

struct QVDragOutFolders::Watch {
    // One per folder handed to discardWhenTaken: the inotify descriptor, its notifier, and the
    // timer whose timeout discards the folder.
    std::string folder;
    platform::UniqueFd fd;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> settle;
    std::map<int, std::string> directories;  // watch descriptor -> path
    std::set<std::string> files, taken;      // the regular files; those the target has had
    std::map<std::string, int> open;         // opens not yet closed
};

QVDragOutFolders& QVDragOutFolders::shared() {
    // Never deleted, so the atexit handler can still reach it. discardAll runs at aboutToQuit,
    // connected only if an application exists at the first call, and again at exit.
    static QVDragOutFolders* folders = [] {
        auto* f = new QVDragOutFolders;
        // Whatever a target has not taken goes when the application does.
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [f] { f->discardAll(); });
        std::atexit([] { shared().discardAll(); });
        return f;
    }();
    return *folders;
}

QVDragOutFolders::~QVDragOutFolders() {
    discardAll();
}

std::string QVDragOutFolders::root() {
    // Without a runtime directory, a per-user folder under /tmp is used.
    const std::string runtime =
        platform::xdgRuntimeDir().value_or("/tmp/Tessaro-" + std::to_string(::geteuid()));
    ::mkdir(runtime.c_str(), 0700);
    const std::string ours = runtime + "/Tessaro";
    const std::string drags = ours + "/drag";
    if (!privateDirectory(ours) || !privateDirectory(drags)) return {};
    return drags;
}

void QVDragOutFolders::removeStale(const std::string& root) {
    // Folders of a process that has ended (crashed before its clean-up).
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        // A folder named drag-1234-abcdef gives 1234, since atol stops at the dash. Signal 0 only
        // probes, and only ESRCH marks the folder stale, so a live process of another user keeps
        // its folder.
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + sizeof(kPrefix) - 1));
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            stale.push_back(root + "/" + name);
    }
    ::closedir(dir);
    for (const auto& path : stale) removeTree(path);
}

std::string QVDragOutFolders::makeFolder() {
    const std::string base = root();
    if (base.empty()) {
        LGLogError("DragOut > makeFolder > no private runtime folder");
        return {};
    }
    // Each root is scanned for stale folders once per process.
    if (staleChecked_.insert(base).second) removeStale(base);
    std::string pattern = base + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {  // 0700
        LGLogError("DragOut > makeFolder > %s: %s", pattern.c_str(), std::strerror(errno));
        return {};
    }
    folders_.insert(pattern);
    return pattern;
}

void QVDragOutFolders::discard(const std::string& folder) {
    // Paths not made by makeFolder, or already discarded, are never removed.
    if (!folders_.erase(folder)) return;
    if (auto it = watches_.find(folder); it != watches_.end()) {
        // This may run from the watch's own timer: it goes once that is done.
        Watch* w = it->second.release();
        watches_.erase(it);
        w->notifier->setEnabled(false);
        w->settle->stop();
        QTimer::singleShot(0, [w] { delete w; });
    }
    removeTree(folder);
}

void QVDragOutFolders::discardAll() {
    // Watches go at once. Emptying folders_ via exchange makes later discard calls return early.
    watches_.clear();
    for (const auto& folder : std::exchange(folders_, {})) removeTree(folder);
}

std::vector<std::string> QVDragOutFolders::folders() const {
    return {folders_.begin(), folders_.end()};
}

void QVDragOutFolders::discardWhenTaken(const std::string& folder) {
    if (!folders_.count(folder) || watches_.count(folder)) return;
    auto w = std::make_unique<Watch>();
    w->folder = folder;
    w->fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!w->fd.ok()) {
        // Nothing tells when the target is done: kept until the application quits.
        LGLogWarn("DragOut > no inotify (%s): %s stays until quit", std::strerror(errno),
                  folder.c_str());
        return;
    }
    // IN_DONT_FOLLOW and IN_ONLYDIR keep a link from being watched in a directory's place.
    constexpr uint32_t kMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_FROM |
                               IN_DELETE | IN_DONT_FOLLOW | IN_ONLYDIR;
    auto watchDirectory = [&](const std::string& path) {
        const int wd = ::inotify_add_watch(w->fd.get(), path.c_str(), kMask);
        if (wd >= 0) w->directories[wd] = path;
    };
    watchDirectory(folder);
    std::error_code ec;
    // inotify is not recursive, so each subdirectory gets its own watch. symlink_status neither
    // follows nor counts links, and only regular files present now are awaited.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (std::filesystem::is_directory(status))
            watchDirectory(it->path().string());
        else if (std::filesystem::is_regular_file(status))
            w->files.insert(it->path().string());
    }
    w->settle = std::make_unique<QTimer>();
    w->settle->setSingleShot(true);
    w->settle->setInterval(settle_);
    QObject::connect(w->settle.get(), &QTimer::timeout, [this, folder] {
        platform::runGuarded("DragOut > settle", [&] { discard(folder); });
    });
    w->notifier = std::make_unique<QSocketNotifier>(w->fd.get(), QSocketNotifier::Read);
    Watch* raw = w.get();
    QObject::connect(w->notifier.get(), &QSocketNotifier::activated, [this, raw] {
        platform::runGuarded("DragOut > watch", [&] { onEvents(*raw); });
    });
    watches_[folder] = std::move(w);
    // A folder without files (empty directories) has nothing to wait for.
    if (raw->files.empty()) raw->settle->start();
}

void QVDragOutFolders::onEvents(Watch& w) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(w.fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is a header plus len name bytes, so the next record starts
            // sizeof(inotify_event) + len further on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            auto dir = w.directories.find(e->wd);
            // Events without a name concern the watched directory itself; directories, and files
            // that were absent at setup, are not counted.
            if (dir == w.directories.end() || e->len == 0 || (e->mask & IN_ISDIR)) continue;
            const std::string path = dir->second + "/" + e->name;
            if (!w.files.count(path)) continue;
            int& open = w.open[path];
            if (e->mask & IN_OPEN) ++open;
            // A close counts only after a seen open, and it marks the file taken.
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && open > 0) {
                --open;
                w.taken.insert(path);
            }
            if (e->mask & (IN_MOVED_FROM | IN_DELETE)) {
                open = 0;
                w.taken.insert(path);
            }
        }
    }
    // Take files {a, b}: the target opens and closes a, then b, so taken reaches 2 with nothing
    // open and the timer starts. An open of a within the settle time stops the timer until a is
    // closed again.
    bool anyOpen = false;
    for (const auto& [path, count] : w.open) anyOpen = anyOpen || count > 0;
    // Every open restarts the wait; the folder goes only after a quiet spell.
    if (!anyOpen && w.taken.size() == w.files.size())
        w.settle->start();
    else
        w.settle->stop();
}

// ---- the drag data -------------------------------------------------------------

QStringList QVDragOutMimeData::formats() const {
    // The URI list is announced without stored data; retrieveData builds it when a target asks for
    // it.
    QStringList f = QMimeData::formats();
    if (!f.contains(QLatin1String(kUriList))) f.append(QLatin1String(kUriList));
    return f;
}

bool QVDragOutMimeData::hasFormat(const QString& mimeType) const {
    return mimeType == QLatin1String(kUriList) || QMimeData::hasFormat(mimeType);
}

QVariant QVDragOutMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
    if (mimeType != QLatin1String(kUriList) || !urlsOnDemand_)
        return QMimeData::retrieveData(mimeType, type);
    QByteArray urls;
    platform::runGuarded("DragOut > urls", [&] { urls = urlsOnDemand_(); });
    return urls;
}

// ---- one drag ------------------------------------------------------------------

QVDragOut::QVDragOut(std::vector<QVFile::Ptr> items,
                     std::function<QVCopyProgressPresenter*()> presenter)
    : items_(std::move(items)), presenter_(std::move(presenter)) {}

QVDragOut::~QVDragOut() {
    if (watching_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// shared_from_this needs this object already held by a shared_ptr, and the captured pointer keeps
// it alive as long as the data lives.
QVDragOutMimeData* QVDragOut::makeMimeData(const QByteArray& rowPayload, const char* rowType) {
    // The data outlives the drag's exec(): a target outside asks for the
    // files after the drop, while Qt keeps the data for it.
    auto* data =
        new QVDragOutMimeData([self = shared_from_this()] { return self->urlsForTarget(); });
    data->setData(QString::fromLatin1(rowType), rowPayload);
    return data;
}

void QVDragOut::begin() {
    if (auto* app = QCoreApplication::instance()) {
        // A filter on the application sees the drag events of every widget of ours.
        app->installEventFilter(this);
        watching_ = true;
    }
}

bool QVDragOut::eventFilter(QObject* watched, QEvent* event) {
    // Our own widgets hear the drag as it moves: over them it is a drag of
    // rows; leaving them, it is over another program.
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            inside_ = true;
            break;
        case QEvent::DragLeave:
            inside_ = false;
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void QVDragOut::ended(bool dropped) {
    // inside_ keeps its last value, so a DragLeave with no later DragEnter means the drag ended
    // over another program.
    ended_ = true;
    dropped_ = dropped;
    if (watching_) {
        QCoreApplication::instance()->removeEventFilter(this);
        watching_ = false;
    }
    // Dropped inside the window: the rows moved, nothing is exported.
    if (inside_) dropped_ = false;
    settle();
}

void QVDragOut::settle() {
    // Nothing happens before the drag ends, while the export runs (its end calls settle again), or
    // before a folder exists. A finished, dropped export waits for the target; anything undropped
    // goes at once.
    if (!ended_ || state_ == State::Exporting || folder_.empty()) return;
    auto& folders = QVDragOutFolders::shared();
    if (state_ == State::Done && dropped_)
        folders.discardWhenTaken(folder_);
    else if (!dropped_ || state_ == State::Failed)
        folders.discard(folder_);
}

QByteArray QVDragOut::urlsForTarget() {
    // Over our widgets, a request gets nothing and leaves the state unchanged, so a later outside
    // request can still export.
    if (inside_ && !ended_) return {};
    // A repeat request gets the cached list once done, and nothing during the export or after a
    // failure.
    if (state_ != State::Idle) return state_ == State::Done ? urls_ : QByteArray();
    QVCopyProgressPresenter* presenter = presenter_ ? presenter_() : nullptr;
    if (!presenter || items_.empty()) {
        state_ = State::Failed;
        return {};
    }
    folder_ = QVDragOutFolders::shared().makeFolder();
    if (folder_.empty()) {
        state_ = State::Failed;
        return {};
    }
    state_ = State::Exporting;
    // The target waits for its answer meanwhile; the window goes on
    // painting, showing the progress sheet and hearing Stop.
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    // Shared, and the loop is held through a QPointer, so a callback that arrives after this call
    // returns writes safely and quits nothing.
    auto outcome = std::make_shared<int>(-1);  // -1 running, 0 complete, 1 stopped
    const bool started = presenter->exportFiles(items_, folder_, [outcome, waiting](bool stopped) {
        *outcome = stopped ? 1 : 0;
        if (waiting) waiting->quit();
    });
    if (started && *outcome < 0) loop.exec();
    // An outcome still at -1 means the loop ended without the callback.
    if (!started || *outcome != 0) {
        // Stopped, refused, or the application is quitting: nothing is offered.
        state_ = State::Failed;
        QVDragOutFolders::shared().discard(folder_);
        return {};
    }
    // Only what arrived whole is there under its name.
    for (const auto& item : items_) {
        const std::string path = folder_ + "/" + item->fileName();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Each URL ends with CRLF. If items a and b are dragged and only a arrives, the list has
        // one line, for a.
        urls_ += QByteArray::fromStdString(platform::fileURLForPath(path)) + "\r\n";
    }
    state_ = State::Done;
    settle();
    return urls_;
}
