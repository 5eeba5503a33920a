// Folder databases someone hands over, against the four calls that read a
// folder's database before it is unlocked: the users list, unlocking with
// the right and with a wrong password, and the folder id. Each call runs
// alone in a child process of this program, which reports its answer, its
// time and its peak resident size: one call's memory is measured on its own,
// and a call that never comes back ends at a watchdog instead of hanging the
// run. Times are printed, not judged (bench/ judges speed): a folder the
// bounds allow is read with the deadline's clock stopped, so a slow machine
// cannot turn its answer into a refusal, and bench_largest_folder measures
// it against the deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Database/MoxConfigDatabase.h"
#include "FileSystem/QVFileSystem.h"
#include "support/FolderBuilder.h"
#include "support/TempDir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderEnv = "TESSARO_HOSTILE_FOLDER";
constexpr const char* kCallEnv = "TESSARO_HOSTILE_CALL";
constexpr const char* kReportEnv = "TESSARO_HOSTILE_FD";
constexpr const char* kLockEnv = "TESSARO_HOSTILE_LOCK";
constexpr const char* kStoppedClockEnv = "TESSARO_HOSTILE_STOPPED_CLOCK";
constexpr long kRssLimitKb = 64L * 1024;

enum Call { kUsers, kUnlockRight, kUnlockWrong, kFolderId, kCalls };
const char* const kCallNames[kCalls] = {"users list", "unlock right", "unlock wrong", "folder id"};

struct Report {
    bool received = false;
    std::string answer;
    long code = -1;
    double seconds = 0;
    long maxRssKb = 0;
};

// Starts this program again running only `filter`, with `extra` added to its
// environment; its standard output (the trace log) is dropped.
pid_t spawnSelf(const char* filter, const std::vector<std::string>& extra, int stdinFd,
                const std::vector<int>& closeInChild) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", gtestFilter = std::string("--gtest_filter=") + filter;
    char* argv[] = {self.data(), gtestFilter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : closeInChild) posix_spawn_file_actions_addclose(&actions, fd);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    return rc == 0 ? child : -1;
}

// Reads what `fd` sends until it closes or `seconds` pass.
std::string readFor(int fd, int seconds, bool* timedOut) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    *timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *timedOut = true;
            return out;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// With `stoppedClock` the database's deadlines never come in the child.
Report runCall(const fs::path& folder, Call call, bool stoppedClock = false) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // The child's end must survive its exec.
    const int childEnd = dup(pipeFds[1]);
    std::vector<std::string> env = {std::string(kFolderEnv) + "=" + folder.string(),
                                    std::string(kCallEnv) + "=" + std::to_string(call),
                                    std::string(kReportEnv) + "=" + std::to_string(childEnd)};
    if (stoppedClock) env.push_back(std::string(kStoppedClockEnv) + "=1");
    const pid_t child = spawnSelf("HostileDatabaseChild.OneCall", env, -1, {pipeFds[0]});
    close(childEnd);
    close(pipeFds[1]);
    Report r;
    bool timedOut = false;
    // A watchdog far above any bound: the call must come back at all.
    const std::string text = child > 0 ? readFor(pipeFds[0], 60, &timedOut) : "";
    close(pipeFds[0]);
    if (child > 0) {
        if (timedOut) kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
    }
    EXPECT_FALSE(timedOut) << kCallNames[call] << " did not come back";
    std::istringstream in(text);
    std::string code, seconds, rss;
    if (std::getline(in, r.answer) && std::getline(in, code) && std::getline(in, seconds) &&
        std::getline(in, rss)) {
        r.received = true;
        r.code = std::stol(code);
        r.seconds = std::stod(seconds);
        r.maxRssKb = std::stol(rss);
    }
    return r;
}

// The child's part of runCall.
TEST(HostileDatabaseChild, OneCall) {
    const char* folder = getenv(kFolderEnv);
    const char* call = getenv(kCallEnv);
    const char* fd = getenv(kReportEnv);
    if (!folder || !call || !fd) GTEST_SKIP() << "run by HostileDatabase.*";
    if (getenv(kStoppedClockEnv)) MoxDbSetClockForTesting([] { return int64_t(1); });
    const auto start = std::chrono::steady_clock::now();
    QVFileSystem h;
    platform::Error err;
    std::string answer;
    switch (std::atoi(call)) {
        case kUsers:
            for (const QVFpUser& u : h.usersForFolderAtPath(folder, &err))
                answer += u.shortUserName() + ",";
            break;
        case kUnlockRight:
            answer = h.mountEncryptedFolder(std::string(folder), "ann", "secret", &err) ? "unlocked"
                                                                                        : "locked";
            break;
        case kUnlockWrong:
            answer = h.mountEncryptedFolder(std::string(folder), "ann", "wrong", &err) ? "unlocked"
                                                                                       : "locked";
            break;
        case kFolderId:
            answer = h.uuidOfUnmountedVolume(folder, &err).value_or("none");
            break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const std::string line = answer + "\n" + std::to_string(err.code) + "\n" +
                             std::to_string(took.count()) + "\n" + std::to_string(ru.ru_maxrss) +
                             "\n";
    const int out = std::atoi(fd);
    ASSERT_EQ(write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(out);
    h.unmount();
}

// Holds an exclusive lock on a database (as another program would) until its
// standard input closes; says "L" once it has the lock.
TEST(HostileDatabaseChild, HoldLock) {
    const char* db = getenv(kLockEnv);
    const char* fd = getenv(kReportEnv);
    if (!db || !fd) GTEST_SKIP() << "run by HostileDatabase.*";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db, &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int out = std::atoi(fd);
    ASSERT_EQ(write(out, "L", 1), 1);
    close(out);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
}

// Another process holding `db` locked while it lives.
class Locker {
  public:
    explicit Locker(const fs::path& db) {
        int report[2], input[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        const int childEnd = dup(report[1]);
        m_child = spawnSelf("HostileDatabaseChild.HoldLock",
                            {std::string(kLockEnv) + "=" + db.string(),
                             std::string(kReportEnv) + "=" + std::to_string(childEnd)},
                            input[0], {report[0], input[1]});
        close(childEnd);
        close(report[1]);
        close(input[0]);
        m_release = input[1];
        bool timedOut = false;
        m_locked = readFor(report[0], 20, &timedOut) == "L";
        close(report[0]);
    }
    ~Locker() {
        close(m_release);
        if (m_child > 0) {
            int status = 0;
            waitpid(m_child, &status, 0);
        }
    }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;
    bool locked() const { return m_locked; }

  private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_locked = false;
};

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class HostileDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, system("command -v sqlite3 >/dev/null")) << "sqlite3 shell not installed";
        folder_ = tmp_ / "box.zel";
        ASSERT_TRUE(testsupport::makeEncryptedFolder(folder_, {{"ann", "secret"}, {"bob", "pw"}}));
        db_ = folder_ / "_QXCFG.MOX";
        good_ = testsupport::readFile(db_);
        id_ = QVFileSystem().uuidOfUnmountedVolume(folder_.string()).value_or("");
        ASSERT_EQ(id_.size(), 36u);
    }

    // Statements run by the sqlite3 shell, as someone handing the folder
    // over would: no deadline or length limit of ours applies.
    void sql(const std::string& statements) {
        FILE* shell = popen(("sqlite3 -bail '" + db_.string() + "' >/dev/null").c_str(), "w");
        ASSERT_TRUE(shell);
        std::fputs((statements + ";\n").c_str(), shell);
        ASSERT_EQ(pclose(shell), 0) << statements;
    }

    testsupport::TempDir tmp_;
    fs::path folder_, db_;
    std::string good_, id_;
};

// Rows copied from ann's row (`n` of them, each a full record under another
// key and user id), or `n` small rows of nothing but ids.
std::string copiesOfAnn(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) +
           ") INSERT INTO Keys SELECT KeyId || '-' || i, KeyType, DispName, Perms, GroupId, "
           "'u' || i, SID, KeySpec, EK, PV, ModifyTime FROM Keys, n WHERE UserId = 'ann'";
}

std::string smallRows(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) +
           ") INSERT INTO Keys (KeyId, KeyType, UserId) SELECT 'k' || i, 32, "
           "'u' || i FROM n";
}

// Keys again, with KeyType computed on every read from a costly expression.
const char* const kCostlyKeyType =
    "ALTER TABLE Keys RENAME TO K0; CREATE TABLE Keys ( KeyId nvarchar(50) primary key, KeyType "
    "integer GENERATED ALWAYS AS (32 + 0 * length(replace(replace(hex(zeroblob(200000)), '0', "
    "'ab'), 'a', 'cd'))) VIRTUAL, DispName nvarchar(256), Perms integer, GroupId integer, UserId "
    "nvarchar(512), SID nvarchar(256), KeySpec nvarchar(4096), EK nvarchar(4096), PV "
    "nvarchar(512), ModifyTime bigint ); INSERT INTO Keys (KeyId, DispName, Perms, GroupId, "
    "UserId, SID, KeySpec, EK, PV, ModifyTime) SELECT KeyId, DispName, Perms, GroupId, UserId, "
    "SID, KeySpec, EK, PV, ModifyTime FROM K0; DROP TABLE K0";

TEST_F(HostileDatabase, EveryCallAnswersInBoundedTimeAndMemory) {
    struct Expect {
        std::string answer;
        long code;
    };
    const Expect refused[kCalls] = {{"", 4313}, {"locked", 4313}, {"locked", 4313}, {"none", 4313}};
    const Expect tooManyRows[kCalls] = {{"", 4313}, {"locked", 4313}, {"locked", 4313}, {id_, 0}};
    const Expect busy[kCalls] = {{"", 170}, {"locked", 170}, {"locked", 170}, {"none", 170}};
    const Expect bobSkipped[kCalls] = {{"ann,", 0}, {"unlocked", 0}, {"locked", 1326}, {id_, 0}};
    const Expect fine[kCalls] = {{"ann,bob,", 0}, {"unlocked", 0}, {"locked", 1326}, {id_, 0}};
    struct Case {
        const char* name;
        std::string sql;  // run on the good database
        bool locked;      // another process holds the database locked
        const Expect* expect;
    };
    const Case cases[] = {
        {"costly generated KeyType", kCostlyKeyType, false, refused},
        {"150,000 rows", copiesOfAnn(150000), false, tooManyRows},
        {"1,000,000 rows", smallRows(1000000), false, tooManyRows},
        {"one 10 MB value in bob's row",
         "UPDATE Keys SET DispName = printf('%.*c', 10000000, 'x') WHERE UserId = 'bob'", false,
         bobSkipped},
        {"one 10 MB property beside the folder id",
         "INSERT INTO Props VALUES ('Huge', printf('%.*c', 10000000, 'x'))", false, fine},
        {"a hidden column", "ALTER TABLE Keys ADD COLUMN Shadow AS (KeyType * 2) VIRTUAL", false,
         refused},
        {"locked by another process", "", true, busy},
        {"the most rows allowed, each a full record",
         copiesOfAnn(int(kMoxDbMaxRows) - 2),
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder_ / "_QXCFG.MOX-journal");
        testsupport::writeFile(db_, good_);
        if (!c.sql.empty()) sql(c.sql);
        std::unique_ptr<Locker> locker;
        if (c.locked) {
            locker = std::make_unique<Locker>(db_);
            ASSERT_TRUE(locker->locked());
        }
        const std::set<std::string> before = namesIn(folder_);
        for (int call = 0; call < kCalls; ++call) {
            SCOPED_TRACE(kCallNames[call]);
            // An allowed folder's answer must not hang on the machine's speed.
            const Report r = runCall(folder_, static_cast<Call>(call), !c.expect);
            ASSERT_TRUE(r.received) << "the call's process failed";
            std::printf("  %-45s %-13s %6.3f s %6ld KB\n", c.name, kCallNames[call], r.seconds,
                        r.maxRssKb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Sanitizers keep shadow memory and freed blocks of their own.
            EXPECT_LT(r.maxRssKb, kRssLimitKb);
#endif
            EXPECT_EQ(namesIn(folder_), before) << "a file was left in the folder";
            if (!c.expect) {
                // Allowed and answered: the users are read, ann unlocks.
                if (call == kUsers) {
                    EXPECT_EQ(r.code, 0) << r.answer.substr(0, 80);
                }
                if (call == kUnlockRight) {
                    EXPECT_EQ(r.answer, "unlocked");
                }
                continue;
            }
            EXPECT_EQ(r.answer, c.expect[call].answer);
            EXPECT_EQ(r.code, c.expect[call].code);
        }
    }
}

// 1,000 records of ann's name that her password does not open (each a
// different salt and verifier), planted before or after her own record, as
// new as hers or newer; a wrong password and the right one are tried.
TEST_F(HostileDatabase, ManyRecordsOfOneNameNeverHideTheRightOne) {
    const std::string bound = "the user name has more records than one unlock tries";
    struct Case {
        const char* name;
        bool rightLast;
        int64_t othersNewerBy;  // FILETIME units
        bool opens;
    };
    const Case cases[] = {
        {"right one last, all as new", true, 0, true},
        {"right one last, others older", true, -10000000, true},
        {"right one first, others older", false, -10000000, true},
        {"right one first, all as new", false, 0, false},
        {"right one last, others newer", true, 10000000, false},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(db_, good_);
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        auto exec = [&](const char* statements) {
            ASSERT_EQ(sqlite3_exec(conn, statements, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(conn);
        };
        exec(
            "CREATE TEMP TABLE mine AS SELECT * FROM Keys WHERE UserId = 'ann'; "
            "DELETE FROM Keys WHERE UserId = 'ann'");
        if (!c.rightLast) exec("INSERT INTO Keys SELECT * FROM temp.mine");
        exec("BEGIN");
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn,
                                     "INSERT INTO Keys (KeyId, KeyType, DispName, Perms, GroupId, "
                                     "UserId, SID, KeySpec, EK, PV, ModifyTime) VALUES (?1, 32, "
                                     "'ann', 15, 0, 'ann', 'ann', ?2, ?3, ?4, (SELECT ModifyTime "
                                     "FROM temp.mine) + ?5)",
                                     -1, &insert, nullptr),
                  SQLITE_OK);
        for (int i = 0; i < 1000; ++i) {
            uint8_t keySpec[kMoxKeySpecLength], ek[kMoxWrappedKeyLength], pv[kMoxVerifierLength];
            for (uint8_t& b : keySpec) b = static_cast<uint8_t>(rng());
            for (uint8_t& b : ek) b = static_cast<uint8_t>(rng());
            for (uint8_t& b : pv) b = static_cast<uint8_t>(rng());
            std::memcpy(keySpec, "ann", 4);
            const std::string id = "other-" + std::to_string(i);
            const std::string fields[3] = {MoxEncodeKeyField(keySpec, sizeof keySpec),
                                           MoxEncodeKeyField(ek, sizeof ek),
                                           MoxEncodeKeyField(pv, sizeof pv)};
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            for (int f = 0; f < 3; ++f)
                sqlite3_bind_text(insert, 2 + f, fields[f].c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 5, c.othersNewerBy);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        if (c.rightLast) exec("INSERT INTO Keys SELECT * FROM temp.mine");
        sqlite3_close(conn);

        QVFileSystem h;
        platform::Error err;
        EXPECT_EQ(h.mountEncryptedFolder(folder_.string(), "ann", "secret", &err), c.opens)
            << err.description;
        if (!c.opens) {
            EXPECT_EQ(err.code, QVFileSystem::kErrorTooManyRecords);
            EXPECT_EQ(err.description, bound);
        }
        h.unmount();
        // A wrong password among more records than are tried cannot be told
        // from a right one left untried: the error names the bound.
        EXPECT_FALSE(h.mountEncryptedFolder(folder_.string(), "ann", "wrong", &err));
        EXPECT_EQ(err.code, QVFileSystem::kErrorTooManyRecords);
        EXPECT_EQ(err.description, bound);
        EXPECT_TRUE(h.mountEncryptedFolder(folder_.string(), "bob", "pw", &err))
            << "other users are not affected: " << err.description;
        h.unmount();
    }
}

}  // namespace
