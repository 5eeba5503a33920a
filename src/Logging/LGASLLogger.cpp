#include "Logging/LGASLLogger.h"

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

namespace {

std::atomic<bool> sharedMade{false};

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

}  // namespace

// The sink's own datagram socket to /dev/log. After a failure other than a
// full socket (no logger yet, a logger restarted) it connects again before
// the next entry.
class LGASLLogger::Connection final : public platform::LineOutput {
  public:
    explicit Connection(int fd) : LineOutput(fd), fd_(fd) {}
    ~Connection() override { ::close(fd_); }

    static std::unique_ptr<Connection> open() {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        return fd < 0 ? nullptr : std::make_unique<Connection>(fd);
    }

    void write(int priority, const std::string& text) {
        if (!connected_) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/dev/log");
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        char head[128];
        struct iovec v[2] = {{head, header(head, sizeof head, priority)},
                             {const_cast<char*>(text.data()), text.size()}};
        if (!writeLine(v, 2) && errno != EAGAIN) connected_ = false;
    }

  protected:
    std::size_t formatNotice(char* out, std::size_t size, std::uint64_t lost) override {
        std::size_t n = header(out, size, LOG_WARNING);
        std::size_t text = LineOutput::formatNotice(out + n, size - n, lost);
        return n + (text > 0 ? text - 1 : 0);  // a datagram needs no newline
    }

  private:
    int fd_;
    bool connected_ = false;
};

LGASLLogger::LGASLLogger()
    : LGAbstractLogger("tessaro.logging.aslLogger"), connection_(Connection::open()) {}

LGASLLogger::~LGASLLogger() = default;

const std::shared_ptr<LGASLLogger>& LGASLLogger::sharedInstance() {
    static auto* instance = [] {
        sharedMade = true;
        return new std::shared_ptr<LGASLLogger>(new LGASLLogger);
    }();
    return *instance;
}

std::shared_ptr<LGASLLogger> LGASLLogger::make() {
    if (sharedMade) return nullptr;
    return sharedInstance();
}

int LGASLLogger::priorityForFlag(int flag) {
    switch (flag) {
        case 1:
            return LOG_CRIT;
        case 2:
            return LOG_ERR;
        case 4:
            return LOG_WARNING;
        default:
            return LOG_NOTICE;
    }
}

void LGASLLogger::logMessage(const LGLogMessagePtr& message) {
    LGText text =
        formatter_ ? formatter_->formatLogMessage(message) : LGLogMessage::textOf(message);
    if (!text || !connection_) return;
    connection_->write(priorityForFlag(message->logFlag()), *text);
}
