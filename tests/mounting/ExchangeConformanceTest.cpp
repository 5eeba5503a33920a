// Requests by name while a directory on their path changes place: each acts
// on the directory the kernel resolved, whatever the name leads to by the
// time the volume serves it, as on a local disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mounting/VolumeConformance.h"

namespace {

template <class Backend>
class ExchangeConformance : public conformance::VolumeConformance<Backend> {};
TYPED_TEST_SUITE(ExchangeConformance, conformance::Backends, conformance::BackendNames);

constexpr uid_t kNobody = 65534;
constexpr auto kRaceTime = std::chrono::seconds(2);

// `fn` on a thread of its own as the user nobody: the file-system identity
// is the thread's, and leaving root for it drops root's rights on files.
std::thread asNobody(std::function<void()> fn) {
    return std::thread([fn = std::move(fn)] {
        syscall(SYS_setgroups, 0, nullptr);
        syscall(SYS_setfsgid, kNobody);
        syscall(SYS_setfsuid, kNobody);
        fn();
    });
}

// Lets every user reach `path`: the test's own directories are opened up,
// and false where a directory above them keeps others out.
bool letEveryoneIn(std::filesystem::path path) {
    const std::string temp = std::filesystem::temp_directory_path().string() + "/";
    for (; path.has_relative_path(); path = path.parent_path()) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        if ((st.st_mode & 0005) == 0005) continue;
        if (path.string().rfind(temp, 0) != 0) return false;
        if (chmod(path.c_str(), (st.st_mode & 07777) | 0005) != 0) return false;
    }
    return true;
}

// Problems by what they were, and how often.
class Problems {
  public:
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        ++seen_[what];
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [what, count] : seen_) out += what + " x" + std::to_string(count) + "; ";
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, int> seen_;
};

std::string readAll(const std::string& path, bool* opened) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Someone without rights exchanges their own directory "play/mine", which
// others' requests work in by name, with a link to root's private
// directory, or with root's private directory itself, over and over. Every
// request the kernel let through acted on "mine": root's side is never
// changed, read or listed, and nothing is planted there.
TYPED_TEST(ExchangeConformance, ARequestActsInTheDirectoryTheKernelResolved) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a user without rights needs root";
    if (!letEveryoneIn(this->at("")))
        GTEST_SKIP() << "the temporary directory is closed to other users";
    const std::string play = this->at("play"), mine = this->at("play/mine");
    ASSERT_EQ(mkdir(play.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0) << std::strerror(errno);
    testsupport::writeFile(mine + "/f", "mine-f");
    testsupport::writeFile(mine + "/u", "mine-u");
    for (const char* p : {"play", "play/mine", "play/mine/f", "play/mine/u"})
        ASSERT_EQ(lchown(this->at(p).c_str(), kNobody, kNobody), 0) << p;
    // Root's side: the same names and one more, in directories only root enters.
    for (const char* dir : {"secret", "play/theirs"}) {
        const std::string d = this->at(dir);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << std::strerror(errno);
        testsupport::writeFile(d + "/f", "ROOT-F-LONGER");
        testsupport::writeFile(d + "/u", "ROOT-U");
        testsupport::writeFile(d + "/root-only", "ROOT-ONLY");
        ASSERT_EQ(chmod((d + "/root-only").c_str(), 0644), 0);
    }
    ASSERT_EQ(symlink("../secret", this->at("play/link").c_str()), 0) << std::strerror(errno);

    // Each call through "mine" (its own name `n` where it makes one): 0 when
    // it got through, else -1.
    struct Call {
        const char* what;
        std::function<int(const std::string& dir, const std::string& n, Problems& problems)> call;
    };
    const std::vector<Call> calls = {
        {"truncate", [](const std::string& d, const std::string&,
                        Problems&) { return truncate((d + "/f").c_str(), 6); }},
        {"unlink",
         [](const std::string& d, const std::string&, Problems&) {
             int rc = unlink((d + "/u").c_str());
             int fd = ::open((d + "/u").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             if (fd >= 0) ::close(fd);
             return rc;
         }},
        {"create",
         [](const std::string& d, const std::string& n, Problems&) {
             int fd = ::open((d + "/" + n).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) return -1;
             ::close(fd);
             unlink((d + "/" + n).c_str());
             return 0;
         }},
        {"mkdir",
         [](const std::string& d, const std::string& n, Problems&) {
             if (mkdir((d + "/" + n).c_str(), 0755) != 0) return -1;
             rmdir((d + "/" + n).c_str());
             return 0;
         }},
        {"link",
         [](const std::string& d, const std::string& n, Problems&) {
             if (link((d + "/f").c_str(), (d + "/" + n).c_str()) != 0) return -1;
             unlink((d + "/" + n).c_str());
             return 0;
         }},
        {"setxattr",
         [](const std::string& d, const std::string&, Problems&) {
             return setxattr((d + "/f").c_str(), "user.planted", "x", 1, 0);
         }},
        {"readdir",
         [](const std::string& d, const std::string&, Problems& problems) {
             DIR* dir = opendir(d.c_str());
             if (!dir) return -1;
             while (dirent* e = readdir(dir))
                 if (std::strcmp(e->d_name, "root-only") == 0)
                     problems.add("root's directory listed");
             closedir(dir);
             return 0;
         }},
        {"open and read",
         [](const std::string& d, const std::string&, Problems& problems) {
             bool opened = false;
             const std::string got = readAll(d + "/f", &opened);
             if (got.find("ROOT") != std::string::npos) problems.add("root's file read");
             readAll(d + "/root-only", &opened);
             if (opened) problems.add("root's file opened");
             return got.empty() ? -1 : 0;
         }},
    };

    for (const char* other : {"play/link", "play/theirs"}) {
        SCOPED_TRACE(other);
        const std::string before = loopbacktest::treeSnapshot(this->at("secret")) +
                                   loopbacktest::treeSnapshot(this->at("play/theirs"));
        Problems problems;
        std::atomic<bool> stop{false};
        std::atomic<long> exchanges{0};
        std::vector<long> done(calls.size(), 0);
        const std::string swapWith = this->at(other);
        std::thread exchanger = asNobody([&] {
            while (!stop)
                if (renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, swapWith.c_str(),
                              RENAME_EXCHANGE) == 0)
                    ++exchanges;
        });
        std::thread worker = asNobody([&] {
            const auto end = std::chrono::steady_clock::now() + kRaceTime;
            for (long n = 0; std::chrono::steady_clock::now() < end; ++n)
                for (size_t i = 0; i < calls.size(); ++i)
                    if (calls[i].call(mine, "n" + std::to_string(n), problems) == 0) ++done[i];
        });
        worker.join();
        stop = true;
        exchanger.join();
        // Put "mine" back in its place.
        struct stat st;
        if (lstat(mine.c_str(), &st) == 0 && st.st_uid != kNobody) {
            ASSERT_EQ(
                renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, swapWith.c_str(), RENAME_EXCHANGE), 0);
        }

        EXPECT_EQ(problems.all(), "");
        EXPECT_EQ(loopbacktest::treeSnapshot(this->at("secret")) +
                      loopbacktest::treeSnapshot(this->at("play/theirs")),
                  before);
        EXPECT_GT(exchanges.load(), 0);
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_GT(done[i], 0) << calls[i].what << " never got through";
    }
}

// What a process that works in a directory by relative names does, while
// another renames that directory back and forth.
struct WorkCounts {
    long made = 0;
    long failed[5] = {};    // create, mkdir, rename, unlink, rmdir
    long notTheMakers = 0;  // items owned by another user than their maker
};

// Fork's child only: no allocation, async-signal-safe calls alone.
void nameOf(char* out, char kind, long n) {
    char digits[24];
    int len = 0;
    do digits[len++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) > 0);
    *out++ = kind;
    while (len > 0) *out++ = digits[--len];
    *out = '\0';
}

[[noreturn]] void workInDirectory(int dir, uid_t as, int report, long seconds) {
    WorkCounts c;
    if (fchdir(dir) != 0) _exit(2);
    if (as != geteuid()) {
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, as, as, as) != 0 ||
            syscall(SYS_setresuid, as, as, as) != 0)
            _exit(3);
    }
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char f[32], g[32], d[32];
    for (long i = 0;; ++i) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) break;
        nameOf(f, 'f', i);
        nameOf(g, 'g', i);
        nameOf(d, 'd', i);
        struct stat st;
        int fd = ::open(f, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            ++c.failed[0];
        } else {
            ++c.made;
            if (fstat(fd, &st) == 0 && st.st_uid != as) ++c.notTheMakers;
            ::close(fd);
        }
        if (mkdir(d, 0755) != 0) {
            ++c.failed[1];
        } else {
            ++c.made;
            if (lstat(d, &st) == 0 && st.st_uid != as) ++c.notTheMakers;
        }
        if (rename(f, g) != 0) ++c.failed[2];
        if (unlink(g) != 0) ++c.failed[3];
        if (rmdir(d) != 0) ++c.failed[4];
    }
    _exit(write(report, &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 4);
}

// A program works in its working directory by relative names while another
// renames that directory back and forth: every call succeeds, and what it
// makes is its own (also as another user than the server's, where the
// server is root).
TYPED_TEST(ExchangeConformance, WorkInADirectoryRenamedMeanwhileNeverFails) {
    const uid_t as = geteuid() == 0 && letEveryoneIn(this->at("")) ? kNobody : geteuid();
    const std::string a = this->at("w"), b = this->at("w-renamed");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(lchown(a.c_str(), as, as), 0) << std::strerror(errno);

    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // Opened before the renames start: by name the worker could miss it.
    const int dir = ::open(a.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    const long seconds = kRaceTime.count();
    pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) workInDirectory(dir, as, report[1], seconds);
    ::close(report[1]);
    ::close(dir);
    std::atomic<bool> stop{false};
    std::atomic<long> renames{0};
    std::thread renamer([&] {
        while (!stop) {
            if (rename(a.c_str(), b.c_str()) == 0) ++renames;
            if (rename(b.c_str(), a.c_str()) == 0) ++renames;
        }
    });
    WorkCounts c;
    ssize_t got = read(report[0], &c, sizeof c);
    stop = true;
    renamer.join();
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the worker ended with " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof c));

    const char* names[] = {"create", "mkdir", "rename", "unlink", "rmdir"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.failed[i], 0) << names[i] << " failed";
    EXPECT_EQ(c.notTheMakers, 0) << "of " << c.made << " items made";
    EXPECT_GT(c.made, 0);
    EXPECT_GT(renames.load(), 0);
}

// One writer replaces a name by rename, steadily, through the volume or
// behind its back; readers open and read the name meanwhile. No open and no
// read fails, whichever file the name gives them.
TYPED_TEST(ExchangeConformance, OpensOfANameReplacedSteadilyNeverFail) {
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "replaced behind the volume's back" : "replaced through the volume");
        const std::string name = behind ? "behind" : "through";
        const std::string target = this->at(name);
        const std::string rawTarget = behind ? this->behind(name) : target;
        const std::string rawTemp = behind ? this->behind(name + ".tmp") : target + ".tmp";
        testsupport::writeFile(target, "file 0\n");
        std::atomic<bool> stop{false};
        std::atomic<long> opens{0}, replacements{0};
        Problems problems;
        std::thread writer([&] {
            for (long n = 1; !stop; ++n) {
                int fd = ::open(rawTemp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) {
                    problems.add(std::string("writer create: ") + std::strerror(errno));
                    continue;
                }
                const std::string bytes = "file " + std::to_string(n) + "\n";
                if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                    problems.add("writer write");
                ::close(fd);
                if (rename(rawTemp.c_str(), rawTarget.c_str()) == 0) ++replacements;
            }
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&] {
                char buf[64];
                while (!stop) {
                    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) {
                        problems.add(std::string("open: ") + std::strerror(errno));
                        continue;
                    }
                    ++opens;
                    ssize_t n = read(fd, buf, sizeof buf);
                    if (n < 0)
                        problems.add(std::string("read: ") + std::strerror(errno));
                    else if (!behind && (n == 0 || std::strncmp(buf, "file ", 5) != 0))
                        problems.add("not a file written");
                    ::close(fd);
                }
            });
        }
        std::this_thread::sleep_for(kRaceTime);
        stop = true;
        writer.join();
        for (auto& t : readers) t.join();
        EXPECT_EQ(problems.all(), "")
            << "of " << opens << " opens and " << replacements << " replacements";
        EXPECT_GT(opens.load(), 0);
        EXPECT_GT(replacements.load(), 0);
    }
}

}  // namespace
