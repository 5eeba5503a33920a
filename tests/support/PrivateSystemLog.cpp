/*
 * Gives a test a datagram socket bound in a temporary folder, and any process that enters it a
 * private mount namespace whose /dev holds only null and a log link to that socket. The
 * constructor binds the non-blocking socket; enter() builds the namespace; fill() stuffs the queue
 * with empty datagrams; entries() drains it and parses each datagram against the logger's header
 * form. allowed() tries the namespace in a forked child, so the caller's own mounts stay as they
 * were.
 */
#include "support/PrivateSystemLog.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace testsupport {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path a terminator, so a longer path is cut
    // short rather than left unterminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A mount namespace of this process's own whose /dev is an empty tmpfs.
bool privateDev() {
    // Mounts are made private recursively before /dev is covered, so the tmpfs does not propagate
    // back into the namespace the process left.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

bool PrivateSystemLog::allowed() {
    pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers the child shares with the parent.
    if (child == 0) _exit(privateDev() ? 0 : 1);
    int status = 0;
    // A failed fork (-1), a signal or any nonzero exit all give false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

PrivateSystemLog::PrivateSystemLog() : path_((dir_ / "log").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path_);
    // On a failed socket or bind, fd_ stays -1, which enter() reports as EBADF and which makes
    // entries() return nothing.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PrivateSystemLog::~PrivateSystemLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool PrivateSystemLog::enter() const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // The bare node gets no permission bits from S_IFCHR alone, hence the chmod; the symlink makes
    // every connect to /dev/log reach fd_.
    return privateDev() && ::mknod("/dev/null", S_IFCHR, makedev(1, 3)) == 0 &&
           ::chmod("/dev/null", 0666) == 0 && ::symlink(path_.c_str(), "/dev/log") == 0;
}

void PrivateSystemLog::fill() {
    // A sender's own buffer may run out before the queue does: senders are
    // added until a new one finds no room at once. Empty datagrams, which
    // entries() leaves out.
    sockaddr_un address = addressOf(path_);
    // The loop ends at the first sender that cannot connect or send even one datagram, or after
    // 256 senders.
    for (int senders = 0; senders < 256; ++senders) {
        int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        bool full = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::send(s, "", 0, 0) < 0;
        while (!full && ::send(s, "", 0, 0) == 0) {
        }
        ::close(s);  // what it sent stays queued
        if (full) return;
    }
}

std::vector<SystemLogEntry> PrivateSystemLog::entries() {
    // Example: "<13>Jan  5 10:00:00 app: hi" gives 13, "app" and "hi"; the day may be space-padded
    // and the text may span lines.
    static const std::regex header(
        R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^:\s]+): ([\s\S]*)$)");
    std::vector<SystemLogEntry> out;
    std::vector<char> buffer(65536);
    // The socket is non-blocking, so recv returns -1 once the queue is empty and ends the loop.
    for (ssize_t n; (n = ::recv(fd_, buffer.data(), buffer.size(), 0)) >= 0;) {
        if (n == 0) continue;  // fill()'s
        std::string bytes(buffer.data(), static_cast<size_t>(n));
        std::smatch m;
        if (std::regex_match(bytes, m, header))
            out.push_back({std::stoi(m[1]), m[2], m[3]});
        else
            out.push_back({-1, "", bytes});
    }
    return out;
}

}  // namespace testsupport
