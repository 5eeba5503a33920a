#pragma once
// How the volume's loop threads read the kernel's requests and send answers.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

struct fuse_session;

namespace platform {

// What a volume's channel learnt of its connection; one per session, read
// without a lock.
struct RequestChannelState {
    // The kernel leaves clearing set-user-ID and set-group-ID to the volume
    // (on chown, on truncate and on every write) and marks each request that
    // must clear them; it then asks neither the file's attributes before a
    // chown nor its "security.capability" before each write through the page
    // cache. Agreed at INIT, where the kernel offers it; libfuse knows
    // neither the offer nor the marks of set-attribute requests, so both are
    // read here.
    std::atomic<bool> volumeClearsSetId{false};
    // The INIT request's serial number while its answer is not sent, and
    // whether it offered the above.
    std::atomic<uint64_t> initUnique{0};
    std::atomic<bool> initOffered{false};
};

// Makes the loop of `session` (mounted, its loop not yet started) read and
// answer through this channel, whose state is the `channel` of the
// UserFileSystem::Impl that is the session's user data. Ends the loop quietly
// when the kernel aborts the connection, as it does when the volume is
// unmounted with requests still queued (the releases of files just closed):
// libfuse would print the abort from every loop thread as it ends, and a
// thread cancelled inside that print keeps stdio's lock, which hangs the
// others. Returns false, and leaves the session as it was, on failure.
bool readThroughChannel(fuse_session* session);

// Whether the write being served on this thread (open file `fh`, `size`
// bytes at `offset`) comes from a writer that may not keep set-user-ID and
// set-group-ID: one without CAP_FSETID whose write bypasses the page cache,
// or any such writer once the volume clears set-ID itself, which the kernel
// marks in the request. libfuse passes the mark on to no callback, so it is
// read here as the request arrives; the session must read through
// readThroughChannel.
bool writeDropsPrivileges(uint64_t fh, off_t offset, size_t size);

// The raw "valid" bits of the set-attributes request of node `ino` being
// served on this thread (libfuse passes on only those it knows), or nullopt
// when the channel did not read it.
std::optional<uint32_t> setAttributesRequestBits(uint64_t ino);

}  // namespace platform
