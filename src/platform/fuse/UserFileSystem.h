#pragma once
// A user-space volume served by a path-based delegate. Callers never see a
// libfuse type: the delegate answers with stat/statvfs records, byte vectors
// and platform::Error values of the POSIX domain, and the layer turns every
// failure into -errno for the kernel.
//
// The kernel caches entries, attributes and absent names for a second (see
// kCacheSeconds) and keeps a file's pages across opens while its size and
// modification time stay; every name of one raw item (st_dev, st_ino) is
// one node, with the raw st_ino. A node holds its raw item (see holdItem)
// while the kernel knows it, so an item whose names are gone never lends
// its node, or its inode number, to a new one.
//
// Each mount serves requests on several threads of libfuse's loop at once:
// the delegate is called concurrently, also for one open file (per-file order
// is the delegate's own locking).
//
// A request is answered once the delegate has served it, never before: a
// write the kernel was told is done is in the delegate's hands even if the
// server ends right after, and a failure is answered by the request that
// met it. A write by someone without CAP_FSETID that bypasses the page
// cache first clears set-user-ID (and set-group-ID where group-execute is
// set) through attributesOfItem and setAttributes; other writes and
// truncates arrive with the kernel's own change of mode.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"

namespace platform {

// The attributes a set-attributes request carries; only the present ones are
// to be applied. chmod, chown, truncate and utimens each arrive as one of them.
struct ItemAttributes {
    std::optional<uint64_t> size;
    std::optional<uint32_t> flags;  // BSD file flags; none arrive on Linux
    std::optional<mode_t> permissions;
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    std::optional<timespec> accessDate;
    std::optional<timespec> modificationDate;

    bool empty() const {
        return !size && !flags && !permissions && !owner && !group && !accessDate &&
               !modificationDate;
    }
};

// What an open or create hands back and read, write and release get again.
using FileUserData = std::shared_ptr<void>;

// A raw item held for its node (an O_PATH descriptor, say): the item
// itself, whatever becomes of its names; released when the node goes.
using ItemAnchor = std::shared_ptr<void>;

// Who made the request being served.
struct RequestCaller {
    uid_t uid;
    gid_t gid;
    pid_t pid;
};
// The caller of the request that the calling thread is serving; nullopt
// outside a callback of a volume.
std::optional<RequestCaller> currentRequestCaller();

// The raw item that the request being served holds for `path`, a volume
// path it passes to the delegate: the directory of a request by name (the
// node the kernel resolved the name in: lookup, create, remove, rename,
// link) or the item of a request on a node (listing, link target,
// truncation, extended attributes; "" for an item whose names are gone).
// It is the very item the kernel resolved and checked, as holdItem held it.
// A delegate that holds items reaches `path` through it: a walk of the path
// may lead elsewhere by now (a directory on the way exchanged for another,
// or for a link), so what a walk finds may serve only where it is this very
// item. Null outside a callback, and for a path the request holds nothing
// for.
ItemAnchor heldItemOfRequest(const std::string& path);

// One item of a directory listing; `attributes` as attributesOfItem gives
// them, when they were at hand.
struct DirectoryEntry {
    std::string name;
    std::optional<struct stat> attributes;
};

// Whether a file system is mounted at `path`, as /proc/self/mountinfo lists
// it (its escaped names read back); the mount itself is never asked.
bool isMountPoint(const std::string& path);

// The name libfuse's path-based servers (ours before) kept a file under
// that was removed while open: ".fuse_hidden" and sixteen hex digits. Never
// listed on a volume; one in a folder was left by a server that ended
// before the file's last close.
bool isRemovedWhileOpenName(std::string_view name);

// Every callback has a default body that fails with ENOSYS, so a delegate
// implements only what it serves. A failing call returns false / nullopt /
// -1 and, where it can, fills `error` (POSIX domain, errno code); a failure
// without an error value, or an exception, reaches the kernel as EIO.
//
// Paths are volume paths ("/" is the root). A request that comes through an
// open file whose last name is gone (removed while open) has the empty path
// "" and always its `userData`: it is to be served from the open file.
class UserFileSystemDelegate {
  public:
    virtual ~UserFileSystemDelegate() = default;

    virtual bool moveItem(const std::string& source, const std::string& destination, Error* error);
    virtual bool removeDirectory(const std::string& path, Error* error);
    virtual bool removeItem(const std::string& path, Error* error);
    virtual bool createDirectory(const std::string& path, const ItemAttributes& attributes,
                                 Error* error);
    virtual bool createFile(const std::string& path, const ItemAttributes& attributes,
                            FileUserData* userData, Error* error);
    // A FIFO, a socket or a device node; `mode` holds the kind (S_IFIFO...)
    // and the permissions, `device` the device number of a device node.
    // Regular files come through createFile.
    virtual bool createSpecialItem(const std::string& path, mode_t mode, dev_t device,
                                   Error* error);
    // A hard link: `path` is the new link, `otherPath` the existing item.
    virtual bool linkItem(const std::string& path, const std::string& otherPath, Error* error);
    virtual bool createSymbolicLink(const std::string& path, const std::string& destination,
                                    Error* error);
    virtual std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                                 Error* error);
    // `mode` is the open(2) flags.
    virtual bool openFile(const std::string& path, int mode, FileUserData* userData, Error* error);
    // The item at `path` (of the open file `userData`, when set) held in
    // `*anchor`, and its attributes as attributesOfItem gives them, taken
    // from the held item itself. A node that holds its item is asked for
    // attributes through it, and opened through it (below) when its name
    // has passed to another item or is gone, as after a rename over it. The
    // default holds nothing and answers attributesOfItem; such nodes go by
    // their names alone.
    virtual std::optional<struct stat> holdItem(const std::string& path,
                                                const FileUserData& userData, ItemAnchor* anchor,
                                                Error* error);
    // `path` is the item's last known name: "" or another item's by now.
    virtual std::optional<struct stat> attributesOfHeldItem(const std::string& path,
                                                            const ItemAnchor& anchor, Error* error);
    // openFile of the held item, a regular file.
    virtual bool openHeldItem(const std::string& path, const ItemAnchor& anchor, int mode,
                              FileUserData* userData, Error* error);
    // setAttributes of the held item, for a request that came through no
    // open file and carries no size (a truncation goes by setAttributes).
    // The default is setAttributes by the name, ESTALE when it has none.
    virtual bool setAttributesOfHeldItem(const ItemAttributes& attributes, const std::string& path,
                                         const ItemAnchor& anchor, Error* error);
    // extendedAttributes of the held item; the default lists by the name.
    virtual std::optional<std::vector<std::string>> extendedAttributesOfHeldItem(
        const std::string& path, const ItemAnchor& anchor, Error* error);
    virtual void releaseFile(const std::string& path, FileUserData userData);
    // Bytes read (0 at the end) or -1.
    virtual int64_t readFile(const std::string& path, const FileUserData& userData, char* buffer,
                             size_t size, off_t offset, Error* error);
    // Bytes written or -1. The write is answered with what this returns, so
    // the bytes must be stored (at least in the page cache of the file they
    // go to) before it returns: a server that ends right after the answer
    // must have lost nothing. Writes of one file may arrive side by side.
    virtual int64_t writeFile(const std::string& path, const FileUserData& userData,
                              const char* buffer, size_t size, off_t offset, Error* error);
    virtual bool exchangeData(const std::string& path1, const std::string& path2, Error* error);
    virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                        Error* error);
    // The listing with each item's attributes. The default asks
    // contentsOfDirectory, then attributesOfItem for each name.
    virtual std::optional<std::vector<DirectoryEntry>> entriesOfDirectory(const std::string& path,
                                                                          Error* error);
    // `userData` is set when the request came through an open file.
    virtual std::optional<struct stat> attributesOfItem(const std::string& path,
                                                        const FileUserData& userData, Error* error);
    virtual std::optional<struct statvfs> attributesOfFileSystem(const std::string& path,
                                                                 Error* error);
    virtual bool setAttributes(const ItemAttributes& attributes, const std::string& path,
                               const FileUserData& userData, Error* error);
    virtual std::optional<std::vector<std::string>> extendedAttributes(const std::string& path,
                                                                       Error* error);
    virtual std::optional<std::vector<uint8_t>> valueOfExtendedAttribute(const std::string& name,
                                                                         const std::string& path,
                                                                         off_t position,
                                                                         Error* error);
    // `options` are the setxattr(2) flags.
    virtual bool setExtendedAttribute(const std::string& name, const std::string& path,
                                      const std::vector<uint8_t>& value, off_t position,
                                      int options, Error* error);
    virtual bool removeExtendedAttribute(const std::string& name, const std::string& path,
                                         Error* error);

    // Called on the volume's thread once the volume is mounted, before it
    // serves any request. The default does nothing.
    virtual void willMount();
    // Asked once when the volume mounts: true mounts it read-only ("ro"), so
    // that opens for writing fail at open with EROFS and statvfs reports
    // ST_RDONLY. The default is false.
    virtual bool isReadOnlyVolume() const;

    // close(2) of a file opened for writing, and fsync(2); buffered data must
    // reach the folder before they succeed. A file opened read-only is never
    // flushed. The defaults have nothing to flush.
    virtual bool flushFile(const std::string& path, const FileUserData& userData, Error* error);
    virtual bool synchronizeFile(const std::string& path, const FileUserData& userData,
                                 bool dataOnly, Error* error);
    // Whether the close of a file opened for writing only is to reach
    // flushFile. Such a file bypasses the page cache, so its writes are all
    // the delegate has had of it, each stored before it was answered: a
    // delegate that keeps nothing else for the close answers false, and the
    // close then costs no round trip. The default is true.
    virtual bool flushesWriteOnlyFiles() const;
};

struct UserFileSystemEvent {
    enum class Kind { DidMount, MountFailed, DidUnmount };
    Kind kind;
    std::string mountPath;
    Error error;  // for MountFailed
};

class UserFileSystem {
  public:
    using EventHandler = std::function<void(const UserFileSystemEvent&)>;

    explicit UserFileSystem(std::shared_ptr<UserFileSystemDelegate> delegate);
    ~UserFileSystem();  // unmounts (lazily if busy) and joins the loop thread
    UserFileSystem(const UserFileSystem&) = delete;
    UserFileSystem& operator=(const UserFileSystem&) = delete;

    // Events are delivered through the main queue (platform::mainQueue()).
    void setEventHandler(EventHandler handler);

    // Mounts at `path` (created when missing, removed again after unmount)
    // and starts serving. Options are "name=value" or "name" texts:
    // "volname=" names the volume, "volicon=" has no counterpart here and is
    // ignored, anything else goes to the FUSE mount as "-o". The outcome is
    // also posted as DidMount or MountFailed. Returns false on failure.
    bool mountAtPath(const std::string& path, const std::vector<std::string>& options,
                     Error* error = nullptr);

    // Unmounts; EBUSY while a file on the volume is in use, and the volume
    // stays mounted. DidUnmount is posted when the loop has ended.
    bool unmount(Error* error = nullptr);

    bool isMounted() const;
    const std::string& mountPath() const;
    const std::shared_ptr<UserFileSystemDelegate>& delegate() const;

    // Blocks until the serving thread has ended (after unmount or when the
    // volume was unmounted from outside).
    void waitUntilUnmounted();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
