#define FUSE_USE_VERSION 35
#include "platform/fuse/UserFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/core/Dispatch.h"
#include "platform/core/MountTable.h"
#include "platform/core/Process.h"
#include "platform/core/UniqueFd.h"
#include "platform/fuse/RequestChannel.h"
#include "platform/fuse/UserFileSystemImpl.h"

// ---- mount, unmount and the session loop ---------------------------------------
//
// Locking: Impl::mutex guards the mount's state (handler, session,
// mountPath, createdMountPoint, mounted) and is taken alone. The loop
// thread, once libfuse's loop has ended, frees what is left under
// directoriesMutex, then under nodesMutex, then ends the mount's state
// under mutex: one after the other, never one inside another. The request
// threads are libfuse's; they never touch the mount's state.

namespace platform {

using namespace userfs;

namespace userfs {

thread_local std::optional<RequestCaller> tCaller;
thread_local bool tThreadStarted = false;
thread_local std::vector<std::pair<std::string, ItemAnchor>> tHeld;

}  // namespace userfs

void UserFileSystem::Impl::post(UserFileSystemEvent event) {
    EventHandler h;
    {
        std::lock_guard lock(mutex);
        h = handler;
    }
    if (!h) return;
    mainQueue()->async([h, event = std::move(event)] { h(event); });
}

namespace {

void opInit(void* userdata, fuse_conn_info* conn) {
    conn->max_write = 1u << 20;
    conn->max_readahead = kReadaheadKiB << 10;
    // A change of size or modification time seen when the attributes are
    // asked for again (after the cache time) drops the cached contents: a
    // change behind the volume's back is not read stale for longer.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // An open with O_TRUNC then arrives as a truncation of its own, which the
    // delegate serves like any other; open never has to look at the flag.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // Before the first request is served.
    try {
        static_cast<UserFileSystem::Impl*>(userdata)->delegate->willMount();
    } catch (const std::exception& e) {
        consoleLog("UserFileSystem > init > %s", e.what());
    } catch (...) {
        consoleLog("UserFileSystem > init > unknown exception");
    }
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    // copy_file_range stays unset: the kernel then copies through read and
    // write, so ciphertext never moves between files as it is.
    return ops;
}

const fuse_lowlevel_ops kOperations = makeOperations();

// FUSE option values must not carry the separators of "-o a=b,c".
std::string optionValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// "major:minor" of the file system mounted at `path` (the last mount there
// wins, as it is the one seen), or nullopt when nothing is mounted there.
// Read from mountinfo so that nothing asks the volume itself, which may not
// serve yet or be busy.
std::optional<std::string> mountDevice(const std::string& mountPath) {
    // The kernel lists the resolved path; only the parent is resolved here, so
    // that nothing looks at the mount point itself.
    std::filesystem::path given(mountPath);
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::weakly_canonical(given.parent_path(), ec);
    const std::string path = ec ? mountPath : (parent / given.filename()).string();
    std::optional<std::string> device;
    for (const platform::MountEntry& entry : platform::mountTable())
        if (entry.point == path) device = entry.device;
    return device;
}

// The kernel caps a volume's readahead at 128 KiB unless told otherwise.
// Only root may raise it; elsewhere the default stays.
void raiseReadahead(const std::string& path, unsigned kib) {
    auto device = mountDevice(path);
    if (!device) return;
    platform::UniqueFd ra(
        ::open(("/sys/class/bdi/" + *device + "/read_ahead_kb").c_str(), O_WRONLY | O_CLOEXEC));
    if (!ra.ok()) return;
    const std::string text = std::to_string(kib) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(ra.get(), text.data(), text.size());
}

// Every open file on the volume holds a descriptor of the server's, so the
// desktop's usual soft limit (1,024) would cap all programs together at about
// a thousand open files. The hard limit is what is left; past it an open
// fails with EMFILE, as it does for a program past its own.
void raiseOpenFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        consoleLog("UserFileSystem > cannot raise the open file limit: %s", std::strerror(errno));
}

// libfuse mounts through fusermount3, which it forks and which, with
// auto_unmount, lives as long as the volume: it would hold every descriptor
// of ours that lacks close-on-exec (a library's socket, a pipe), keeping
// their other ends from ever seeing them close. Standard streams stay.
void markDescriptorsCloseOnExec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag: one descriptor at a time.
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(),
                                         [](unsigned char ch) { return std::isdigit(ch) != 0; }))
            fds.push_back(std::stoi(name));
    }
    for (int fd : fds) {
        int flags = fd < 3 ? -1 : ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Unmount without detaching: a volume in use stays and the caller hears EBUSY.
int unmountNow(const std::string& path) {
    if (geteuid() == 0) return umount2(path.c_str(), 0) == 0 ? 0 : errno;
    platform::Error error;
    const auto status = platform::runProcess({"fusermount3", "-u", "-q", path}, &error);
    if (!status) return static_cast<int>(error.code);
    if (*status == 0) return 0;
    return isMountPoint(path) ? EBUSY : 0;
}

}  // namespace

std::optional<RequestCaller> currentRequestCaller() {
    return tCaller;
}

ItemAnchor heldItemOfRequest(const std::string& path) {
    for (const auto& [held, anchor] : tHeld)
        if (held == path) return anchor;
    return nullptr;
}

bool isMountPoint(const std::string& path) {
    return mountDevice(path).has_value();
}

bool isRemovedWhileOpenName(std::string_view name) {
    constexpr std::string_view prefix = ".fuse_hidden";
    return name.size() == prefix.size() + 16 && name.substr(0, prefix.size()) == prefix &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

UserFileSystem::UserFileSystem(std::shared_ptr<UserFileSystemDelegate> delegate)
    : impl_(std::make_unique<Impl>()) {
    impl_->delegate = std::move(delegate);
}

UserFileSystem::~UserFileSystem() {
    if (isMounted() && !unmount()) {
        // Still in use: detach it so the loop ends once the last file closes.
        umount2(impl_->mountPath.c_str(), MNT_DETACH);
    }
    waitUntilUnmounted();
}

void UserFileSystem::setEventHandler(EventHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

bool UserFileSystem::mountAtPath(const std::string& path, const std::vector<std::string>& options,
                                 Error* error) {
    auto failWith = [&](Error e) {
        impl_->post({UserFileSystemEvent::Kind::MountFailed, path, e});
        setError(error, std::move(e));
        return false;
    };
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->mounted || impl_->loop.joinable())
            return failWith(Error::posix(EBUSY, "the volume is already mounted"));
    }
    std::error_code ec;
    bool created = std::filesystem::create_directories(path, ec);
    if (ec) return failWith(Error::posix(ec.value(), "cannot create mount point " + path));

    raiseOpenFileLimit();
    if (rlimit limit; getrlimit(RLIMIT_NOFILE, &limit) == 0)
        impl_->anchorLimit = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX / 2 : limit.rlim_cur / 2;
    std::vector<std::string> args = {"tessaro", "-o", "default_permissions,auto_unmount"};
    // The kernel then refuses every change itself, at open, and statvfs says so.
    if (impl_->delegate && impl_->delegate->isReadOnlyVolume()) {
        args.push_back("-o");
        args.push_back("ro");
    }
    std::string volname;
    for (const auto& o : options) {
        if (o.rfind("volname=", 0) == 0) {
            volname = o.substr(8);
        } else if (o.rfind("volicon=", 0) == 0) {
            continue;  // no volume icons here
        } else if (!o.empty()) {
            args.push_back("-o");
            args.push_back(o);
        }
    }
    args.push_back("-o");
    args.push_back("subtype=tessaro,fsname=" + optionValue(volname.empty() ? "tessaro" : volname));

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session* f = fuse_session_new(&fargs, &kOperations, sizeof kOperations, impl_.get());
    fuse_opt_free_args(&fargs);
    auto removeCreated = [&] {
        if (created) std::filesystem::remove(path, ec);
    };
    if (!f) {
        removeCreated();
        return failWith(Error::posix(EINVAL, "the FUSE session could not be created"));
    }
    markDescriptorsCloseOnExec();
    if (fuse_session_mount(f, path.c_str()) != 0) {
        int err = platform::errnoOrEIO(errno);
        fuse_session_destroy(f);
        removeCreated();
        return failWith(Error::posix(err, "cannot mount the volume at " + path));
    }
    raiseReadahead(path, kReadaheadKiB);
    if (!readThroughChannel(f))
        consoleLog("UserFileSystem > mount > the loop reads requests as libfuse does");
    {
        std::lock_guard lock(impl_->mutex);
        impl_->session = f;
        impl_->mountPath = path;
        impl_->createdMountPoint = created;
        impl_->mounted = true;
    }
    Impl* impl = impl_.get();
    impl_->loop = std::thread([impl] {
        platform::threadDidStart();
        // Requests are served concurrently; per-file order comes from the
        // handle's locks, and the node tables are locked of their own.
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = kLoopThreads;
        fuse_session_loop_mt(impl->session, &config);
        fuse_session_unmount(impl->session);
        fuse_session_destroy(impl->session);
        {
            std::lock_guard lock(impl->directoriesMutex);
            for (OpenDirectory* dir : impl->openDirectories) delete dir;
            impl->openDirectories.clear();
        }
        {
            std::lock_guard lock(impl->nodesMutex);
            impl->files.clear();
            impl->nodes.clear();
            impl->anchors = 0;
            impl->rootAnchor.reset();
            impl->byIdentity.clear();
            impl->byName.clear();
        }
        std::string mountedAt;
        {
            std::lock_guard lock(impl->mutex);
            impl->session = nullptr;
            impl->mounted = false;
            mountedAt = impl->mountPath;
            if (impl->createdMountPoint) {
                std::error_code removeError;
                std::filesystem::remove(mountedAt, removeError);
            }
        }
        impl->post({UserFileSystemEvent::Kind::DidUnmount, mountedAt, {}});
    });
    impl_->post({UserFileSystemEvent::Kind::DidMount, path, {}});
    return true;
}

bool UserFileSystem::unmount(Error* error) {
    std::string path;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->mounted) {
            setError(error, Error::posix(EINVAL, "the volume is not mounted"));
            return false;
        }
        path = impl_->mountPath;
    }
    int rc = unmountNow(path);
    if (rc != 0) {
        setError(error, Error::posix(rc, rc == EBUSY ? "the volume is in use" : ""));
        return false;
    }
    return true;
}

void UserFileSystem::waitUntilUnmounted() {
    if (impl_->loop.joinable() && impl_->loop.get_id() != std::this_thread::get_id())
        impl_->loop.join();
}

bool UserFileSystem::isMounted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mounted;
}

const std::string& UserFileSystem::mountPath() const {
    return impl_->mountPath;
}

const std::shared_ptr<UserFileSystemDelegate>& UserFileSystem::delegate() const {
    return impl_->delegate;
}

}  // namespace platform
