#define FUSE_USE_VERSION 35
#include "platform/fuse/RequestChannel.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/fuse/UserFileSystemImpl.h"

namespace platform {

namespace {

// What this thread read last: libfuse serves a request on the thread that
// read it, before that thread reads the next one.
struct ReadRequest {
    uint32_t opcode = 0;
    uint64_t node = 0;
    // FUSE_WRITE
    uint64_t fh = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t writeFlags = 0;
    // FUSE_SETATTR
    uint32_t valid = 0;
};
thread_local ReadRequest tLast;

template <typename T>
bool argumentOf(const void* buf, size_t len, T* out) {
    if (len < sizeof(fuse_in_header) + sizeof(T)) return false;
    std::memcpy(out, static_cast<const char*>(buf) + sizeof(fuse_in_header), sizeof(T));
    return true;
}

void noteRequest(RequestChannelState& state, const void* buf, size_t len) {
    tLast = ReadRequest{};
    fuse_in_header header;
    if (len < sizeof header) return;
    std::memcpy(&header, buf, sizeof header);
    switch (header.opcode) {
        case FUSE_WRITE: {
            fuse_write_in write;
            if (!argumentOf(buf, len, &write)) return;
            tLast = {FUSE_WRITE, header.nodeid,     write.fh, write.offset,
                     write.size, write.write_flags, 0};
            break;
        }
        case FUSE_SETATTR: {
            fuse_setattr_in set;
            if (!argumentOf(buf, len, &set)) return;
            tLast.opcode = FUSE_SETATTR;
            tLast.node = header.nodeid;
            tLast.valid = set.valid;
            break;
        }
        case FUSE_INIT: {
            // major, minor, max_readahead, flags: the flags are all this reads.
            uint32_t init[4];
            if (!argumentOf(buf, len, &init)) return;
            state.initOffered = (init[3] & FUSE_HANDLE_KILLPRIV_V2) != 0;
            state.initUnique = header.unique;
            break;
        }
        default:
            break;
    }
}

// An aborted connection reads as ENODEV, which libfuse takes as the end of
// the loop without a word.
ssize_t readRequest(int fd, void* buf, size_t len, void* userdata) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == ECONNABORTED) errno = ENODEV;
    noteRequest(static_cast<UserFileSystem::Impl*>(userdata)->channel, buf,
                n < 0 ? 0 : static_cast<size_t>(n));
    return n;
}

// The INIT answer takes up the kernel's offer that the volume clear set-ID
// bits itself; every other answer goes out as libfuse made it.
ssize_t writeAnswer(int fd, iovec* iov, int count, void* userdata) {
    RequestChannelState& state = static_cast<UserFileSystem::Impl*>(userdata)->channel;
    fuse_out_header header;
    // libfuse answers INIT with its header and the one argument, nothing else.
    if (state.initUnique != 0 && count == 2 && iov[0].iov_len >= sizeof header) {
        std::memcpy(&header, iov[0].iov_base, sizeof header);
        if (header.unique == state.initUnique) {
            state.initUnique = 0;
            fuse_init_out init{};
            const size_t n = std::min(iov[1].iov_len, sizeof init);
            if (header.error == 0 && state.initOffered && n >= offsetof(fuse_init_out, flags) + 4) {
                std::memcpy(&init, iov[1].iov_base, n);
                init.flags |= FUSE_HANDLE_KILLPRIV_V2;
                iovec patched[2] = {iov[0], {&init, n}};
                ssize_t written = ::writev(fd, patched, 2);
                if (written >= 0) state.volumeClearsSetId = true;
                return written;
            }
        }
    }
    return ::writev(fd, iov, count);
}

}  // namespace

bool readThroughChannel(fuse_session* session) {
    fuse_custom_io io{};
    io.read = readRequest;
    io.writev = writeAnswer;
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

bool writeDropsPrivileges(uint64_t fh, off_t offset, size_t size) {
    const ReadRequest& w = tLast;
    return w.opcode == FUSE_WRITE && w.fh == fh && w.offset == static_cast<uint64_t>(offset) &&
           w.size == size && (w.writeFlags & FUSE_WRITE_KILL_SUIDGID) != 0;
}

std::optional<uint32_t> setAttributesRequestBits(uint64_t ino) {
    const ReadRequest& r = tLast;
    if (r.opcode != FUSE_SETATTR || r.node != ino) return std::nullopt;
    return r.valid;
}

}  // namespace platform
