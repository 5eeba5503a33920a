#include "platform/core/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/core/NonBlockingOutput.h"

namespace platform {

namespace {

// "<priority>Mmm dd hh:mm:ss program: ", the header syslog(3) writes for an
// unnamed client of facility user without options.
std::size_t header(char* out, std::size_t size, int priority) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    int n = std::snprintf(out, size, "<%d>%s %2d %02d:%02d:%02d %s: ", LOG_USER | priority,
                          kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, program_invocation_short_name);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

// The process's datagram socket to /dev/log. After a failure other than a
// full socket (no logger yet, a logger restarted) it connects again before
// the next entry.
class SystemLogOutput final : public LineOutput {
  public:
    explicit SystemLogOutput(int fd) : LineOutput(fd), fd_(fd) {}

    bool write(int priority, std::string_view text) {
        if (fd_ < 0) {
            errno = EBADF;
            return false;
        }
        if (!connected_.load()) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/dev/log");
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        char head[128];
        struct iovec v[2] = {{head, header(head, sizeof head, priority)},
                             {const_cast<char*>(text.data()), text.size()}};
        if (writeLine(v, 2)) return true;
        if (errno != EAGAIN) connected_ = false;
        return false;
    }

  protected:
    std::size_t formatNotice(char* out, std::size_t size, std::uint64_t lost) override {
        std::size_t n = header(out, size, LOG_WARNING);
        std::size_t text = LineOutput::formatNotice(out + n, size - n, lost);
        return n + (text > 0 ? text - 1 : 0);  // a datagram needs no newline
    }

  private:
    const int fd_;
    std::atomic<bool> connected_{false};
};

}  // namespace

bool systemLogText(int priority, std::string_view text) {
    // Lives to the end: the logging framework flushes into it during exit.
    static auto* out =
        new SystemLogOutput(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    return out->write(priority, text);
}

}  // namespace platform
