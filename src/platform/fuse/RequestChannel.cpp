#define FUSE_USE_VERSION 35
#include "platform/fuse/RequestChannel.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The write request this thread read last: libfuse serves a request on the
// thread that read it, before that thread reads the next one.
struct ReadWrite {
    bool valid = false;
    uint64_t fh = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};
thread_local ReadWrite tLastWrite;

void noteRequest(const void* buf, size_t len) {
    tLastWrite.valid = false;
    fuse_in_header header;
    fuse_write_in write;
    if (len < sizeof header + sizeof write) return;
    std::memcpy(&header, buf, sizeof header);
    if (header.opcode != FUSE_WRITE) return;
    std::memcpy(&write, static_cast<const char*>(buf) + sizeof header, sizeof write);
    tLastWrite = {true, write.fh, write.offset, write.size, write.write_flags};
}

// An aborted connection reads as ENODEV, which libfuse takes as the end of
// the loop without a word.
ssize_t readRequest(int fd, void* buf, size_t len, void* /*userdata*/) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == ECONNABORTED) errno = ENODEV;
    noteRequest(buf, n < 0 ? 0 : static_cast<size_t>(n));
    return n;
}

ssize_t writeAnswer(int fd, iovec* iov, int count, void* /*userdata*/) {
    return ::writev(fd, iov, count);
}

}  // namespace

bool endLoopQuietlyOnAbort(fuse_session* session) {
    fuse_custom_io io{};
    io.read = readRequest;
    io.writev = writeAnswer;
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

bool writeDropsPrivileges(uint64_t fh, off_t offset, size_t size) {
    const ReadWrite& w = tLastWrite;
    return w.valid && w.fh == fh && w.offset == static_cast<uint64_t>(offset) && w.size == size &&
           (w.flags & FUSE_WRITE_KILL_SUIDGID) != 0;
}

}  // namespace platform
