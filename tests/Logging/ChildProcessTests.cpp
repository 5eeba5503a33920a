// Scenarios that end their process run in a child: this test program started
// again with TESSARO_LOG_CHILD naming the scenario, which runs before main().

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LGASLLogger.h"
#include "Logging/LGLogSetup.h"
#include "Logging/LGTTYLogger.h"
#include "platform/core/Console.h"
#include "platform/core/NonBlockingOutput.h"

extern char** environ;

namespace {

[[noreturn]] void idle() {
    for (;;) pause();
}

// Writes every message as one line to standard output; `exitOn` ends the
// process from inside the sink, `stuckOn` never returns.
struct StdoutSink : LGLogger {
    std::string exitOn, stuckOn;
    void logMessage(const LGLogMessagePtr& m) override {
        std::string line = m->logMsg() + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        if (m->logMsg() == exitOn) std::exit(3);
        if (m->logMsg() == stuckOn) idle();
    }
    std::string loggerName() override { return "tessaro.test.stdout"; }
};

// A /dev/log of this process's own, read only when the scenario says so;
// -1 (and a SKIP line printed) where no private mount namespace is allowed.
int privateSystemLog() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr)) {
        std::printf("SKIP no private mount namespace: %s\n", std::strerror(errno));
        return -1;
    }
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("SKIP cannot bind /dev/log: %s\n", std::strerror(errno));
        return -1;
    }
    return s;
}

// Every entry waiting on the private /dev/log.
std::vector<std::string> takeEntries(int s) {
    std::vector<std::string> entries;
    char buf[2048];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
        entries.emplace_back(buf, static_cast<size_t>(n));
    return entries;
}

// Every line waiting in a pipe (its read end non-blocking).
std::vector<std::string> takeLines(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    return lines;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The count a notice of lost lines announces, or -1 for another line.
long lostCount(const std::string& line) {
    static const std::regex notice(R"((\d+) log lines? lost: the reader did not keep up$)");
    std::smatch m;
    return std::regex_search(line, m, notice) ? std::stol(m[1]) : -1;
}

// What reached one reader: "<name> accounted <lines that got through, and
// those the notices among them announced> bad <lines that are neither the
// next in order nor a notice>", then the lines that came after.
void report(const char* name, const std::vector<std::string>& during,
            const std::vector<std::string>& after, const std::string& marker) {
    long accounted = 0, bad = 0;
    for (const auto& line : during) {
        if (long lost = lostCount(line); lost >= 0)
            accounted += lost;
        else if (endsWith(line, marker + " " + std::to_string(accounted)))
            ++accounted;
        else
            ++bad;
    }
    std::printf("%s accounted %ld bad %ld\n", name, accounted, bad);
    for (auto& line : after) std::printf("%s next %s\n", name, line.c_str());
}

// Standard error on a pipe that is not read and a system log that does not
// read: 2000 synchronous errors through the standard sinks still return.
// Then both readers look at what reached them, and a last line follows.
int unreadScenario() {
    int log = privateSystemLog();
    if (log < 0) return 0;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 98;
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    lg::addStandardLoggers();
    for (int i = 0; i < 2000; ++i)
        LGLog::log(false, 15, 1, 0, __FILE__, __func__, __LINE__, nullptr, "error %d", i);
    std::printf("returned\n");
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);  // our own end of the pipe
    auto stderrDuring = takeLines(p[0]);
    auto logDuring = takeEntries(log);
    LGLog::log(false, 15, 1, 0, __FILE__, __func__, __LINE__, nullptr, "after");
    report("stderr", stderrDuring, takeLines(p[0]), "error");
    report("log", logDuring, takeEntries(log), "error");
    // Asynchronous lines that cannot go out: the exit that flushes them still ends.
    for (int i = 0; i < 3000; ++i)
        LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "info %d", i);
    std::fflush(stdout);
    std::exit(0);
}

// Standard error and output whose readers have gone (the parent closed
// them): the sinks and the console go on, the process lives.
int readersGoneScenario() {
    lg::addStandardLoggers();
    for (int i = 0; i < 50; ++i) {
        LGLog::log(false, 15, 1, 0, __FILE__, __func__, __LINE__, nullptr, "error %d", i);
        platform::consoleLog("console %d", i);
        struct iovec line = {const_cast<char*>("out\n"), 4};
        platform::standardOutput().writeLine(&line, 1);
    }
    LGLog::flushLog();
    // Every line counted as lost: 50 errors and 50 console lines, 50 out.
    return platform::standardError().lost() == 100 && platform::standardOutput().lost() == 50 ? 0
                                                                                              : 7;
}

// Captures syslog datagrams on a private /dev/log and prints them.
int syslogScenario() {
    int s = privateSystemLog();
    if (s < 0) return 0;
    LGLog::addLogger(LGASLLogger::sharedInstance());
    for (int flag : {1, 2, 4, 8, 16})
        LGLog::log(false, 15, flag, 0, __FILE__, __func__, __LINE__, nullptr, "flag %d", flag);
    char buf[2048];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
        if (n <= 0) break;
        buf[n] = 0;
        std::printf("%s\n", buf);
    }
    return 0;
}

int runChild(const std::string& mode) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (mode == "syslog") return syslogScenario();
    if (mode == "unread") return unreadScenario();
    if (mode == "readers-gone") return readersGoneScenario();
    if (mode.rfind("cpu1-", 0) == 0) LGLog::setProcessorCountForTesting(1);
    std::string scenario = mode.substr(mode.find('-') + 1);
    auto sink = std::make_shared<StdoutSink>();
    if (scenario == "exit") {
        LGLog::addLogger(sink);
        for (int i = 0; i < 2000; ++i)
            LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "line %d", i);
        std::exit(0);  // the queued lines are still written
    }
    if (scenario == "exit-in-sink") {
        sink->exitOn = "bye";
        LGLog::addLogger(sink);
        for (const char* t : {"a", "b", "bye"})
            LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "%s", t);
        idle();
    }
    if (scenario == "exit-with-stuck-sink") {
        // A sink that never returns: the exit's flush gives up on it.
        sink->stuckOn = "stuck";
        LGLog::addLogger(sink);
        LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "stuck");
        LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "behind");
        std::exit(5);
    }
    if (scenario == "exit-on-logging-queue") {
        LGLog::addLogger(sink);
        LGLog::log(true, 15, 4, 0, __FILE__, __func__, __LINE__, nullptr, "before");
        LGLog::loggingQueue()->async([] { std::exit(4); });
        idle();
    }
    return 99;
}

[[maybe_unused]] const bool childHook = [] {
    if (const char* mode = std::getenv("TESSARO_LOG_CHILD")) {
        int rc = runChild(mode);
        std::fflush(stdout);
        _exit(rc);
    }
    return true;
}();

struct ChildResult {
    std::string out;
    int status = -1;  // exit status, or -1 when it had to be killed
};

// Runs the scenario with its standard output read into `out`; with
// `readersGone`, standard output and error lead to pipes whose readers have
// closed them.
ChildResult runScenario(const std::string& mode, bool readersGone = false) {
    std::string var = "TESSARO_LOG_CHILD=" + mode;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TESSARO_LOG_CHILD=", 18) != 0) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
    int p[2], e[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::pipe(e), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    if (readersGone) {
        posix_spawn_file_actions_adddup2(&fa, e[1], STDERR_FILENO);
        ::close(p[0]);
        ::close(e[0]);
        p[0] = -1;
    } else {
        ::close(e[0]);
    }
    posix_spawn_file_actions_addclose(&fa, e[1]);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    ::close(e[1]);
    // A generous bound on the whole run: a child that has not ended by then
    // hangs, and is killed.
    ChildResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (bool reading = p[0] >= 0;;) {
        if (reading) {
            pollfd pf = {p[0], POLLIN, 0};
            if (::poll(&pf, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = ::read(p[0], buf, sizeof buf);
                if (n > 0)
                    r.out.append(buf, static_cast<size_t>(n));
                else
                    reading = false;
            }
        } else if (::waitpid(pid, &status, WNOHANG) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    if (p[0] >= 0) ::close(p[0]);
    return r;
}

std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        v.push_back(s.substr(start, nl - start));
    return v;
}

}  // namespace

TEST(LogAtExit, AsynchronousLinesAreWrittenWhenTheProcessExits) {
    for (const char* mode : {"cpu4-exit", "cpu1-exit"}) {
        SCOPED_TRACE(mode);
        auto r = runScenario(mode);
        EXPECT_EQ(r.status, 0);
        auto lines = linesOf(r.out);
        ASSERT_EQ(lines.size(), 2000u);
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
    }
}

TEST(LogAtExit, ExitFromInsideTheFrameworkDoesNotHang) {
    struct Case {
        const char* mode;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"cpu4-exit-in-sink", 3, {"a", "b", "bye"}},
        {"cpu1-exit-in-sink", 3, {"a", "b", "bye"}},
        {"cpu4-exit-on-logging-queue", 4, {"before"}},
        {"cpu1-exit-on-logging-queue", 4, {"before"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = runScenario(c.mode);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(linesOf(r.out), c.lines);
    }
}

TEST(SystemLogSink, WritesSyslogEntriesAtTheMappedPriorities) {
    auto r = runScenario("syslog");
    ASSERT_EQ(r.status, 0) << r.out;
    if (r.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << r.out;
    auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // <facility user (8) + priority>, time stamp, program name, text as given.
    const char* expected[][2] = {{"<10>", "flag 1"},
                                 {"<11>", "flag 2"},
                                 {"<12>", "flag 4"},
                                 {"<13>", "flag 8"},
                                 {"<13>", "flag 16"}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i].substr(0, 4), expected[i][0]) << lines[i];
        EXPECT_TRUE(lines[i].size() > 8 &&
                    lines[i].compare(lines[i].size() - std::strlen(expected[i][1]),
                                     std::string::npos, expected[i][1]) == 0)
            << lines[i];
        EXPECT_NE(lines[i].find(program_invocation_short_name), std::string::npos) << lines[i];
    }
}

TEST(LogAtExit, ExitGivesUpOnAStuckSink) {
    for (const char* mode : {"cpu4-exit-with-stuck-sink", "cpu1-exit-with-stuck-sink"}) {
        SCOPED_TRACE(mode);
        auto r = runScenario(mode);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(linesOf(r.out), std::vector<std::string>{"stuck"});
    }
}

// The standard sinks with readers that stall or have gone: what a reader
// that keeps up gets is whole and in order, lines it has no room for are
// dropped and counted, and the program never waits on it for long.
TEST(StandardSinks, ReadersThatNeverReadHoldNothingUp) {
    auto r = runScenario("unread");
    if (r.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << r.out;
    // The 2000 synchronous errors returned, and so did the exit that
    // flushed 3000 more lines.
    EXPECT_EQ(r.status, 0) << r.out;
    auto lines = linesOf(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines[0], "returned");
    for (const char* reader : {"stderr", "log"}) {
        SCOPED_TRACE(reader);
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(std::string(reader) + " accounted", 0) == 0;
        });
        ASSERT_LT(line + 2, lines.end()) << r.out;
        long accounted = 0, bad = -1;
        ASSERT_EQ(std::sscanf(line->c_str(), "%*s accounted %ld bad %ld", &accounted, &bad), 2);
        EXPECT_EQ(bad, 0) << "a line that got through was cut or out of order";
        EXPECT_LT(accounted, 2000);
        // The next line that gets through says how many were lost, then it follows.
        EXPECT_EQ(accounted + lostCount(line[1]), 2000) << line[1];
        EXPECT_TRUE(endsWith(line[2], " after")) << line[2];
    }
}

TEST(StandardSinks, ReadersThatHaveGoneKillNothing) {
    // Exit status 7: a line was not counted as lost; -1: killed (SIGPIPE) or hung.
    EXPECT_EQ(runScenario("readers-gone", true).status, 0);
}
