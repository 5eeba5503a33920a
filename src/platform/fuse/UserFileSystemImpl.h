#pragma once
// The parts of a mounted volume that the files of platform/fuse share; never
// included outside it. README.md beside it maps the files, the path of a
// request through them and the locking rules.
//
// The low-level protocol: the kernel asks by node, the delegate answers by
// path. A node is one raw item, keyed by its (st_dev, st_ino), with every
// name the kernel knows it by; a path is built from any of them when a
// request comes. So the hard links of a file are one node with one page
// cache, and an item keeps its node while the kernel holds it, names or not.
//
// A name can pass to another item between the moment a request resolves it
// and the moment the answer is used (a rename over it by another program).
// So a node holds its raw item where the delegate can (holdItem): its
// attributes are read through what it holds, it is opened through it when
// its name no longer leads to it, and the held item keeps its inode number
// from being given to a new item. A lookup or a listing that raced a rename
// or removal of its name is not recorded, and an open by name is kept only
// when the opened file is the node's own item.
//
// Locking, in one place (each file repeats the rule of its part):
// - nodesMutex guards the node table (nodes, byIdentity, byName, nextNode and
//   every Node field, the extended-attribute names included) and the open
//   files (files, nextHandle and every OpenFile field). It is never held
//   across a delegate call or a reply, and nothing else is locked under it.
//   Functions named ...Locked expect it held; every other member takes it.
//   Only the loop's end, when no request is served any more, empties the
//   tables under it, open files' data and held items included.
// - An OpenDirectory's own mutex guards its listing. It is held across the
//   delegate's listing and may take nodesMutex inside (order: the
//   directory's, then nodesMutex); it is let go before the reply.
// - directoriesMutex guards openDirectories alone; nothing is locked under it.
// - mutex guards the mount's state (handler, session, mountPath,
//   createdMountPoint, mounted); nothing is locked under it.
// - Without a lock: the counters (modeChanges, nameChanges and nameSlots,
//   anchors, removalsUnderWay) and holdsNothing are atomics, read as snapshots; nameChanges
//   and nameSlots change only under nodesMutex, with the names. anchorLimit
//   and delegate are set before the loop starts and only read after.

#include <fuse_lowlevel.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Console.h"
#include "platform/core/ThreadHooks.h"
#include "platform/fuse/RequestChannel.h"
#include "platform/fuse/UserFileSystem.h"

#ifndef FUSE_USE_VERSION
#error "define FUSE_USE_VERSION before any include"
#endif

namespace platform {

namespace userfs {

using Clock = std::chrono::steady_clock;

// How long the kernel may trust what it was told: entries, attributes and
// absent names. Whatever the volume changes itself the kernel learns at
// once; a change made to the raw folder behind its back shows at the latest
// after this long.
constexpr double kCacheSeconds = 1.0;

// The kernel's readahead of a file read from its start: several requests of
// the largest size in flight at once, which the loop serves side by side,
// so that reading the folder's disk and decrypting overlap.
constexpr unsigned kReadaheadKiB = 8192;

// libfuse's most loop threads; as many may wait idle, so none ends and starts
// again with every burst of requests.
constexpr unsigned kLoopThreads = 10;

// How often a lookup looks again when its name was renamed or removed while
// it looked; the last answer is recorded whatever happened meanwhile.
constexpr int kLookupAttempts = 8;

struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    uint64_t lookups = 0;
    // The raw item itself, held while the node lives; none when the delegate
    // holds nothing or too many are held already.
    ItemAnchor anchor;
    // (parent node, name); the most recently confirmed first.
    std::vector<std::pair<fuse_ino_t, std::string>> names;
    std::set<uint64_t> handles;  // open files of this node
    // Modification time and size when the page cache was last known to hold
    // the file's contents.
    std::optional<std::pair<timespec, off_t>> cached;
    // The item's extended-attribute names as listed at `namesListed`. A
    // listing asks each file for attributes it almost never has (two per
    // file for ls -l); a name missing here is answered without the folder.
    std::optional<std::vector<std::string>> attributeNames;
    Clock::time_point namesListed;
    uint64_t namesGeneration = 0;  // counts the changes made through the volume
};

struct OpenFile {
    FileUserData data;
    fuse_ino_t node = 0;
    bool wrote = false;
    // Served without the page cache: what it wrote is not in the cache.
    bool direct = false;
    // When the file was last seen with no set-ID bit a write must clear,
    // and the count of mode changes through the volume then.
    std::optional<std::pair<Clock::time_point, uint64_t>> noSetIdSince;
};

struct OpenDirectory {
    std::mutex mutex;
    bool loaded = false;
    std::vector<DirectoryEntry> entries;
    uint64_t nameChangesListed = 0;  // Impl::nameChanges when it was listed
};

inline bool sameStamp(const std::pair<timespec, off_t>& a, const std::pair<timespec, off_t>& b) {
    return a.first.tv_sec == b.first.tv_sec && a.first.tv_nsec == b.first.tv_nsec &&
           a.second == b.second;
}

}  // namespace userfs

// The volume's state; its members are defined by part: the node table in
// NodeTable.cpp, the open files in OpenFiles.cpp, the extended-attribute
// names in ExtendedAttributes.cpp, post() with the mount in
// UserFileSystem.cpp.
struct UserFileSystem::Impl {
    std::shared_ptr<UserFileSystemDelegate> delegate;
    EventHandler handler;
    std::string mountPath;
    bool createdMountPoint = false;

    fuse_session* session = nullptr;
    std::thread loop;
    mutable std::mutex mutex;
    bool mounted = false;

    // Directories still open: a loop that ends before their RELEASEDIR
    // (an abort, a lazy unmount) frees them itself.
    std::mutex directoriesMutex;
    std::set<userfs::OpenDirectory*> openDirectories;

    // Nodes, names and open files; never held across a delegate call.
    std::mutex nodesMutex;
    std::unordered_map<fuse_ino_t, userfs::Node> nodes;
    std::map<std::pair<dev_t, ino_t>, fuse_ino_t> byIdentity;
    std::map<std::pair<fuse_ino_t, std::string>, fuse_ino_t> byName;
    fuse_ino_t nextNode = FUSE_ROOT_ID + 1;
    std::map<uint64_t, userfs::OpenFile> files;
    uint64_t nextHandle = 1;
    // Counts the changes of mode made through the volume: a file seen
    // without set-ID bits before one is looked at again.
    std::atomic<uint64_t> modeChanges{0};
    // Renames and removals of names through the volume, counted in all and
    // by (parent, name) slot; changed with the names, under nodesMutex.
    std::atomic<uint64_t> nameChanges{0};
    std::array<std::atomic<uint64_t>, 256> nameSlots{};
    // Items held by nodes: each is a descriptor of the server's, so at most
    // half of what the process may open.
    std::atomic<size_t> anchors{0};
    size_t anchorLimit = 0;
    // The root's item, held from the first request that needs it (the root
    // has no Node); under nodesMutex.
    ItemAnchor rootAnchor;
    // Set once the delegate held nothing when asked: it goes by names.
    std::atomic<bool> holdsNothing{false};
    // Renames and removals being served: from before the folder changes to
    // after the names here do.
    std::atomic<int> removalsUnderWay{0};
    // What the request channel agreed with the kernel (RequestChannel.cpp).
    RequestChannelState channel;

    // ---- the mount (UserFileSystem.cpp)
    void post(UserFileSystemEvent event);

    // ---- the node table (NodeTable.cpp)

    // The volume path of `node`: "/" for the root, "" for an item that has
    // no name left (removed while open, or inside a removed directory).
    std::string pathOf(fuse_ino_t node);
    std::string pathOfLocked(fuse_ino_t node) const;
    std::string childPath(fuse_ino_t parent, const char* name);

    std::atomic<uint64_t>& nameSlot(fuse_ino_t parent, const std::string& name);
    uint64_t nameGeneration(fuse_ino_t parent, const std::string& name);
    // (parent, name) was renamed or removed through the volume: lookups and
    // listings under way may have seen the item it named before.
    void nameChangedLocked(fuse_ino_t parent, const std::string& name);
    // A directory node whose last name is gone is a removed directory: its
    // raw inode number may come back for a new item, which must get a node
    // of its own (the kernel refuses every create in a removed directory).
    // A file's other names may be unknown here, so a file keeps its node.
    void removedLocked(fuse_ino_t node);

    void dropNameLocked(fuse_ino_t parent, const std::string& name);
    // The item (parent, name) was removed: its node, 0 when none was known.
    fuse_ino_t dropName(fuse_ino_t parent, const std::string& name);
    // The node that the rename took a name from (the one replaced), or 0.
    fuse_ino_t moveName(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                        const std::string& newName);
    // After `node` was unlinked through the volume: when the raw item has no
    // name left anywhere (link count 0), its held descriptor is let go of at
    // once, so the disk frees its space as a plain directory's would, and its
    // identity with it, so the inode number's next item gets a node of its
    // own; an open that looked the name up before then finds it gone
    // (ENOENT after the kernel looks again). Calls the delegate, so never
    // under nodesMutex.
    void letGoOfRemoved(UserFileSystemDelegate& d, fuse_ino_t node);
    void exchangeNames(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                       const std::string& newName);

    // The node of the item `st` under (parent, name), counted once more as
    // known to the kernel; a node without a held item takes `*anchor`.
    // 0, and nothing recorded, when the name (`slotGeneration`) or any name
    // (`allChanges`) was renamed or removed since the caller read them: `st`
    // may belong to the item the name had before.
    fuse_ino_t remember(fuse_ino_t parent, const std::string& name, const struct stat& st,
                        ItemAnchor* anchor = nullptr, const uint64_t* slotGeneration = nullptr,
                        const uint64_t* allChanges = nullptr);

    void forget(fuse_ino_t id, uint64_t count);

    // The attributes of the item at `path` (of the open file `file`), held
    // in *anchor while there is room for one more held item.
    std::optional<struct stat> look(UserFileSystemDelegate& d, const std::string& path,
                                    const FileUserData& file, ItemAnchor* anchor, Error* error);
    ItemAnchor anchorOf(fuse_ino_t node);
    // Holds `node`'s item for the request being served under `path`, its
    // path now (heldItemOfRequest): the node's own held item, else one held
    // now and checked to be the node's. 0, or the errno to answer with.
    // Holds nothing, and answers 0, where the delegate holds nothing.
    int holdForRequest(UserFileSystemDelegate& d, fuse_ino_t node, const std::string& path,
                       ItemAnchor* held = nullptr);
    // holdForRequest of `parent`, and the path of `name` in it; ENOENT for
    // a directory whose names are gone.
    int holdParentForRequest(UserFileSystemDelegate& d, fuse_ino_t parent, const char* name,
                             std::string* path);
    // Whether `st` describes the raw item of `node`.
    bool isItemOf(fuse_ino_t node, const struct stat& st);

    // The raw inode number of `node` for a listing, never 0.
    ino_t rawInode(fuse_ino_t node);
    fuse_ino_t parentOf(fuse_ino_t node);

    // ---- open files (OpenFiles.cpp)
    uint64_t addFile(fuse_ino_t node, FileUserData data, bool direct);
    FileUserData file(const fuse_file_info* fi, bool writing = false, bool* direct = nullptr);
    // Any open file of `node`: the kernel asks for an open file's attributes
    // by node alone, and one without a name has nothing else to go by.
    FileUserData anyFile(fuse_ino_t node);
    // Whether the open file `fh` was seen, less than the cache time ago and
    // before no change of mode, with no set-ID bit a write must clear: a
    // stream's writes then do not each look at the file's mode.
    bool knownWithoutSetId(uint64_t fh);
    void rememberWithoutSetId(uint64_t fh, std::chrono::steady_clock::time_point seen,
                              uint64_t changes);
    std::optional<userfs::OpenFile> takeFile(const fuse_file_info* fi);

    // ---- extended-attribute names (ExtendedAttributes.cpp)
    // The names listed for `node` less than kCacheSeconds ago, if any.
    std::optional<std::vector<std::string>> attributeNames(fuse_ino_t node, uint64_t* generation);
    // Keeps a listing made while the node's names stood at `generation`:
    // one that raced a change through the volume is dropped.
    void rememberAttributeNames(fuse_ino_t node, uint64_t generation,
                                std::vector<std::string> names,
                                std::chrono::steady_clock::time_point listed);
    void forgetAttributeNames(fuse_ino_t node);

    // ---- the node table's page-cache stamps (NodeTable.cpp)
    // Whether the page cache of `node` still holds the contents `st`
    // describes; remembers `st` as what it holds from now on.
    bool cacheStillValid(fuse_ino_t node, const struct stat& st);
};

namespace userfs {

// ---- what every request shares (the request operations' files) -------------

// -errno for a failed call; never -1, and a failure without a POSIX code is EIO.
inline int fail(const Error& e) {
    return platform::errnoOrEIO(e);
}

// The caller of the request being served, set for the length of a callback.
extern thread_local std::optional<RequestCaller> tCaller;
extern thread_local bool tThreadStarted;
// The items held for the request being served, by the paths passed to the
// delegate (heldItemOfRequest); let go of when the request ends.
extern thread_local std::vector<std::pair<std::string, ItemAnchor>> tHeld;

inline UserFileSystem::Impl* implOf(fuse_req_t req) {
    return static_cast<UserFileSystem::Impl*>(fuse_req_userdata(req));
}

// Runs one request. `fn` answers it and returns 0, or returns the errno to
// answer with. An exception must never reach libfuse: it would end the
// loop, and with it the volume for every program using it.
template <typename Fn>
void guarded(fuse_req_t req, const char* op, Fn&& fn) noexcept {
    if (!tThreadStarted) {
        tThreadStarted = true;
        platform::threadDidStart();  // the loop's worker threads are libfuse's
    }
    int rc = EIO;
    try {
        if (const fuse_ctx* c = fuse_req_ctx(req)) tCaller = RequestCaller{c->uid, c->gid, c->pid};
        rc = fn(*implOf(req), *implOf(req)->delegate);
    } catch (const std::exception& e) {
        consoleLog("UserFileSystem > %s > %s", op, e.what());
        rc = EIO;
    } catch (...) {
        consoleLog("UserFileSystem > %s > unknown exception", op);
        rc = EIO;
    }
    tCaller.reset();
    tHeld.clear();
    if (rc) fuse_reply_err(req, rc);
}

// For the length of a rename or removal: opens of items that lose their
// last name meanwhile know it was the volume's doing.
struct RemovalUnderWay {
    explicit RemovalUnderWay(UserFileSystem::Impl& fs) : fs_(fs) { ++fs_.removalsUnderWay; }
    ~RemovalUnderWay() { --fs_.removalsUnderWay; }
    RemovalUnderWay(const RemovalUnderWay&) = delete;
    RemovalUnderWay& operator=(const RemovalUnderWay&) = delete;
    UserFileSystem::Impl& fs_;
};

inline fuse_entry_param entryFor(fuse_ino_t node, const struct stat& st) {
    fuse_entry_param e{};
    e.ino = node;
    e.attr = st;
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    return e;
}

// Answers a request that made or found `name` in `parent` with its entry.
int replyEntry(fuse_req_t req, UserFileSystem::Impl& fs, UserFileSystemDelegate& d,
               fuse_ino_t parent, const std::string& name, const std::string& path);

// The mode a local disk leaves after a change of owner or group, or a write
// or truncation by the caller of `req` who lacks CAP_FSETID: set-user-ID goes,
// and set-group-ID where group-execute is set or the caller is outside the
// file's group and not root. nullopt where nothing changes (a directory keeps
// its bits).
std::optional<mode_t> modeWithoutSetId(fuse_req_t req, const struct stat& st);

// One function per request, set in makeOperations().
// Lookups and attributes (LookupOperations.cpp).
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
void opReadlink(fuse_req_t req, fuse_ino_t ino);
void opStatfs(fuse_req_t req, fuse_ino_t ino);
// Names and directories (DirectoryOperations.cpp).
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags);
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
void opOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
// Files: open, read, write, close (FileOperations.cpp).
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
             fuse_file_info* fi);
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
// Extended attributes (ExtendedAttributes.cpp).
void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags);
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name);

}  // namespace userfs

}  // namespace platform
