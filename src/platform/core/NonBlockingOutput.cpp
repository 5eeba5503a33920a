#include "platform/core/NonBlockingOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/core/FullIO.h"

namespace platform {

namespace {

constexpr int kMaxPieces = 16;

}  // namespace

void NonBlockingOutput::open() {
    kind_ = Kind::Gone;
    struct stat info {};
    if (fstat(target_, &info) != 0) return;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    fd_ = target_;
    kind_ = Kind::Plain;
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::Socket;
        int type = 0;
        socklen_t size = sizeof type;
        datagrams_ = getsockopt(target_, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                     (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
    } else if (S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && isatty(target_))) {
        // A new open file description of the same pipe or terminal,
        // non-blocking (ENXIO: nobody reads the pipe any more).
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", target_);
        int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            fd_ = own;
            own_ = true;
            kind_ = Kind::OwnNonBlocking;
        } else if (errno == ENXIO) {
            fd_ = -1;
            kind_ = Kind::Gone;
        } else {
            // Without /proc: write only while there is room, at most
            // PIPE_BUF bytes at a time, which then go in one piece unless
            // another writer fills the pipe in between.
            kind_ = Kind::PolledPipe;
        }
    }
}

bool NonBlockingOutput::datagrams() {
    if (kind_ == Kind::Unopened) open();
    return datagrams_;
}

void NonBlockingOutput::release() {
    if (own_) ::close(fd_);
    own_ = false;
    datagrams_ = false;
    fd_ = -1;
    kind_ = Kind::Unopened;
}

void NonBlockingOutput::follow() {
    if (kind_ == Kind::Unopened) return;
    struct stat info {};
    if (fstat(target_, &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) release();
}

bool NonBlockingOutput::pipeHasRoom() const {
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// writev(2) to a pipe whose reader may be gone, without the SIGPIPE that
// would end the process: the signal is held back for this thread and, when
// the write raised it, taken again. SIGTTOU is held back too: a terminal
// that holds back background writers (tostop) then lets the write through
// rather than stopping the process.
ssize_t NonBlockingOutput::writeHoldingSignals(const struct iovec* pieces, int count) const {
    sigset_t held, pipeOnly, saved;
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    sigaddset(&held, SIGTTOU);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    ssize_t n = ::writev(fd_, pieces, count);
    const int error = errno;
    if (n < 0 && error == EPIPE && !sigismember(&saved, SIGPIPE)) {
        timespec zero{};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return n;
}

ssize_t NonBlockingOutput::writeSome(const struct iovec* pieces, int count) {
    if (kind_ == Kind::Unopened) open();
    if (kind_ == Kind::Gone) {
        errno = EPIPE;
        return -1;
    }
    count = std::min(count, kMaxPieces);
    switch (kind_) {
        case Kind::Socket: {
            msghdr message{};
            message.msg_iov = const_cast<struct iovec*>(pieces);
            message.msg_iovlen = static_cast<std::size_t>(count);
            return ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        case Kind::OwnNonBlocking:
            return writeHoldingSignals(pieces, count);
        case Kind::PolledPipe: {
            if (!pipeHasRoom()) {
                errno = EAGAIN;
                return -1;
            }
            struct iovec cut[kMaxPieces];
            std::size_t room = PIPE_BUF;
            int n = 0;
            for (; n < count && room > 0; ++n) {
                cut[n] = pieces[n];
                cut[n].iov_len = std::min(cut[n].iov_len, room);
                room -= cut[n].iov_len;
            }
            return writeHoldingSignals(cut, n);
        }
        default:
            return ::writev(fd_, pieces, count);
    }
}

bool NonBlockingOutput::waitForRoom(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        return r == 1 && (p.revents & POLLOUT);
    }
}

// ---- Lines -------------------------------------------------------------------

std::size_t LineOutput::formatNotice(char* out, std::size_t size, std::uint64_t lost) {
    int n = std::snprintf(out, size, "%llu log line%s lost: the reader did not keep up\n",
                          static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
    return n < 0 || size == 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

std::uint64_t LineOutput::lost() const {
    std::lock_guard lk(m_);
    return lost_;
}

bool LineOutput::writeLine(const struct iovec* pieces, int count) {
    std::lock_guard lk(m_);
    out_.follow();
    if (lost_ == 0) {
        if (put(pieces, count)) return true;
        ++lost_;
        return false;
    }
    // The notice goes out with the line, in the same write where the output
    // takes a stream, so that it never uses up room the line then lacks. A
    // line cut part-way is ended first, so the notice stands on its own.
    char notice[256];
    struct iovec v[kMaxPieces] = {{const_cast<char*>("\n"), 1},
                                  {notice, formatNotice(notice, sizeof notice, lost_)}};
    const int first = cut_ ? 0 : 1;
    const bool together = !out_.datagrams() && count <= kMaxPieces - 2;
    if (together) std::copy(pieces, pieces + count, v + 2);
    if (!put(v + first, 2 - first + (together ? count : 0))) {
        ++lost_;
        return false;
    }
    lost_ = 0;
    cut_ = false;
    if (together || put(pieces, count)) return true;
    ++lost_;
    return false;
}

// Every byte of the pieces, or false when the reader leaves no room in time.
bool LineOutput::put(const struct iovec* pieces, int count) {
    struct iovec rest[kMaxPieces];
    int n = 0;
    for (int i = 0; i < count && n < kMaxPieces; ++i)
        if (pieces[i].iov_len > 0) rest[n++] = pieces[i];
    struct iovec* at = rest;
    bool started = false;
    auto deadline = std::chrono::steady_clock::now() + stallBound_;
    while (n > 0) {
        ssize_t w = out_.writeSome(at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && !stalled_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() > 0 && out_.waitForRoom(left)) continue;
            stalled_ = true;
        }
        if (w <= 0) {
            cut_ = cut_ || started;
            return false;
        }
        started = true;
        skipWritten(at, n, static_cast<std::size_t>(w));
    }
    stalled_ = false;
    return true;
}

LineOutput& standardError() {
    static auto* out = new LineOutput(STDERR_FILENO);  // lives to the end: used during exit
    return *out;
}

LineOutput& standardOutput() {
    static auto* out = new LineOutput(STDOUT_FILENO);
    return *out;
}

}  // namespace platform
