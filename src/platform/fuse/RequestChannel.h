#pragma once
// How the volume's loop threads read the kernel's requests.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct fuse_session;

namespace platform {

// Makes the loop of `session` (mounted, its loop not yet started) end quietly
// when the kernel aborts the connection, as it does when the volume is
// unmounted with requests still queued (the releases of files just closed):
// libfuse would print the abort from every loop thread as it ends, and a
// thread cancelled inside that print keeps stdio's lock, which hangs the
// others. Returns false, and leaves the session as it was, on failure.
bool endLoopQuietlyOnAbort(fuse_session* session);

// Whether the write being served on this thread (open file `fh`, `size`
// bytes at `offset`) comes from a writer that may not keep set-user-ID and
// set-group-ID: one without CAP_FSETID whose write bypasses the page cache,
// which the kernel marks in the request. libfuse passes the mark on to no
// callback, so it is read here as the request arrives; the session must read
// through endLoopQuietlyOnAbort's channel.
bool writeDropsPrivileges(uint64_t fh, off_t offset, size_t size);

}  // namespace platform
