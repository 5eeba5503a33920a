// What a local disk promises about writes, held on real volumes: a write
// that was answered survives the server's death, an error comes from the
// call that causes it and does not stick, and a write by another user clears
// set-user-ID. Where the disk's own answer is the measure, a plain directory
// on the same kind of file system gives it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mounting/LoopbackFixture.h"

using loopbacktest::MountedFolder;

namespace {

constexpr const char* kServer = TESSARO_VOLUME_SERVER;

// Bytes that say where they belong: the 8-byte word at offset o holds a
// value made from o, so a piece stored at the wrong place or not at all
// shows where it is compared.
uint64_t wordAt(uint64_t offset) {
    return (offset / 8 + 1) * 0x9E3779B97F4A7C15ull;
}
void fillPattern(std::vector<char>& buf, uint64_t offset) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        uint64_t w = wordAt(offset + i);
        std::memcpy(buf.data() + i, &w, 8);
    }
}
// How many bytes from `offset` on match the pattern.
size_t matchingPattern(const std::vector<char>& buf, size_t n, uint64_t offset) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, buf.data() + i, 8);
        if (w != wordAt(offset + i)) return i;
    }
    return n;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The application's volume server in a process of its own.
class ServerProcess {
  public:
    // With `standardError`, the server logs as the application does, its
    // standard error on that descriptor.
    ServerProcess(const std::string& folder, const std::string& mnt,
                  std::vector<std::string> options = {}, int standardError = -1)
        : mnt_(mnt) {
        std::vector<std::string> args = {kServer, folder, mnt};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string logVariable = "TESSARO_VOLUME_SERVER_LOG=standard";
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        if (standardError >= 0) envp.push_back(logVariable.data());
        envp.push_back(nullptr);
        // The server says "mounted" on its descriptor 3; its log goes nowhere.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // Only what is safe between fork and exec in a threaded process.
            dup2(quiet, STDOUT_FILENO);
            dup2(out[1], 3);
            if (standardError >= 0) dup2(standardError, STDERR_FILENO);
            execve(kServer, argv.data(), envp.data());
            _exit(127);
        }
        close(quiet);
        close(out[1]);
        pollfd p{out[0], POLLIN, 0};
        char line[16] = {};
        if (pid_ > 0 && poll(&p, 1, 60000) == 1) {
            ssize_t n = read(out[0], line, sizeof line - 1);
            mounted_ = n > 0 && std::string(line, static_cast<size_t>(n)) == "mounted\n";
        }
        close(out[0]);
    }
    ~ServerProcess() {
        if (pid_ > 0) end(SIGKILL);
    }
    bool mounted() const { return mounted_; }
    // Ends the server with `sig` and waits until its volume is gone.
    void end(int sig) {
        stop(sig);
        waitUntilGone(true);
    }
    // Ends the server with `sig`; its volume may stay a moment.
    void stop(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // With auto_unmount the mount helper takes a killed server's volume
    // away once it sees the server gone (slowly on a loaded machine under
    // the sanitizers). It gives up while a file on the volume is still
    // open, as a program's may be when the server dies: `mustGo` false
    // takes such a volume away here instead.
    void waitUntilGone(bool mustGo) {
        const auto patience = std::chrono::seconds(mustGo ? 30 : 10);
        if (!waitUntil([&] { return !platform::isMountPoint(mnt_); }, patience)) {
            if (mustGo) ADD_FAILURE() << "the volume stayed mounted";
            umount2(mnt_.c_str(), MNT_DETACH);
        }
    }

  private:
    std::string mnt_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

const char* accessName(int flags) {
    return (flags & O_ACCMODE) == O_WRONLY ? "write-only" : "read-write";
}

}  // namespace

// A program streams into a file while the server is killed at a moment
// chosen at random: every byte that write() said was written is in the file
// when the folder is mounted again. Write-only files bypass the page cache,
// read-write ones go through it; both are served one request after another
// as a stream arrives, in requests of the program's size.
TEST(VolumeWritePromises, WhatWasAnsweredSurvivesAKilledServer) {
    REQUIRE_FUSE();
    loopbacktest::UnlockedFolder folder;
    folder.fs->unmount();  // the server processes unlock it themselves
    const std::string mnt = (folder.dir / "mnt").string();
    std::random_device seeds;
    for (int flags : {O_WRONLY, O_RDWR}) {
        for (size_t chunk : {size_t{1} << 20, size_t{256} << 10}) {
            for (int round = 0; round < 2; ++round) {
                const unsigned seed = seeds();
                SCOPED_TRACE(testing::Message() << accessName(flags) << ", writes of "
                                                << (chunk >> 10) << " KiB, seed " << seed);
                std::mt19937 rng(seed);
                const std::string name = "stream" + std::to_string(round);
                std::atomic<uint64_t> acknowledged{0};
                std::atomic<bool> ended{false};
                {
                    ServerProcess server(folder.folder.string(), mnt);
                    ASSERT_TRUE(server.mounted());
                    std::thread writer([&] {
                        int fd = open((mnt + "/" + name).c_str(), flags | O_CREAT | O_TRUNC, 0644);
                        std::vector<char> buf(chunk);
                        for (uint64_t at = 0; fd >= 0 && at < (512u << 20); at += chunk) {
                            fillPattern(buf, at);
                            ssize_t n = write(fd, buf.data(), chunk);
                            if (n > 0) acknowledged += static_cast<uint64_t>(n);
                            if (n != static_cast<ssize_t>(chunk)) break;
                        }
                        if (fd >= 0) close(fd);
                        ended = true;
                    });
                    // Somewhere in the stream, between two writes or during one.
                    const uint64_t after = (1u << 20) + rng() % (48u << 20);
                    waitUntil([&] { return ended || acknowledged >= after; },
                              std::chrono::seconds(60));
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                    server.stop(SIGKILL);
                    writer.join();
                    server.waitUntilGone(false);
                }
                ASSERT_GT(acknowledged, 0u);
                ServerProcess again(folder.folder.string(), mnt);
                ASSERT_TRUE(again.mounted());
                int fd = open((mnt + "/" + name).c_str(), O_RDONLY);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                uint64_t stored = 0;
                std::vector<char> buf(1u << 20);
                while (stored < acknowledged) {
                    ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(stored));
                    if (n <= 0) break;
                    size_t good = matchingPattern(buf, static_cast<size_t>(n), stored);
                    stored += good;
                    if (good < static_cast<size_t>(n)) break;
                }
                close(fd);
                EXPECT_EQ(acknowledged - std::min<uint64_t>(stored, acknowledged), 0u)
                    << "of " << acknowledged << " bytes acknowledged";
                again.end(SIGTERM);
            }
        }
    }
}

namespace {

// One way of meeting a write error; returns what the program saw, in words
// that are the same on a plain directory and on a volume.
struct ErrorCase {
    const char* name;
    std::function<std::string(const std::string& dir, int flags)> run;
};

std::string errnoName(int e) {
    switch (e) {
        case 0:
            return "ok";
        case EFBIG:
            return "EFBIG";
        case ENOSPC:
            return "ENOSPC";
        default:
            return std::strerror(e);
    }
}

// Whether `path` holds exactly the pattern for its first `length` bytes and
// nothing past them.
bool holdsPattern(const std::string& path, uint64_t length) {
    std::string bytes = testsupport::readFile(path);
    if (bytes.size() != length) return false;
    std::vector<char> buf(bytes.begin(), bytes.end());
    return matchingPattern(buf, buf.size(), 0) == buf.size();
}

// Streams 1 MiB writes of the pattern into `dir`/stream until one fails (a
// short write goes on with the rest, as programs do): the error, and
// whether what was acknowledged is what the file holds. With `free`, a
// ballast file is removed after the error and the failed write made again.
std::string fillTheDisk(const std::string& dir, int flags, bool free) {
    constexpr size_t kChunk = 1u << 20;
    testsupport::writeFile(dir + "/ballast", std::string(3u << 20, 'b'));
    const std::string path = dir + "/stream";
    int fd = open(path.c_str(), flags | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::string("open ") + std::strerror(errno);
    std::vector<char> buf(kChunk);
    uint64_t acknowledged = 0;
    int failure = 0;
    while (!failure && acknowledged < (1u << 30)) {
        fillPattern(buf, acknowledged);
        for (size_t done = 0; done < kChunk && !failure;) {
            ssize_t n = write(fd, buf.data() + done, kChunk - done);
            if (n < 0) failure = errno;
            done += n > 0 ? static_cast<size_t>(n) : 0;
            acknowledged += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    }
    std::string seen = errnoName(failure) + ", acknowledged " +
                       (holdsPattern(path, acknowledged) ? "== stored" : "!= stored");
    if (free) {
        unlink((dir + "/ballast").c_str());
        fillPattern(buf, acknowledged);
        ssize_t n = pwrite(fd, buf.data(), kChunk, static_cast<off_t>(acknowledged));
        seen +=
            "; freed, then " + (n == static_cast<ssize_t>(kChunk) ? std::string("wrote")
                                                                  : errnoName(n < 0 ? errno : EIO));
        if (n > 0) acknowledged += static_cast<uint64_t>(n);
    }
    seen += std::string("; fsync ") + (fsync(fd) == 0 ? "ok" : errnoName(errno));
    seen += std::string("; close ") + (close(fd) == 0 ? "ok" : errnoName(errno));
    seen += holdsPattern(path, acknowledged) ? "; holds what was acknowledged" : "; lost bytes";
    return seen;
}

std::vector<ErrorCase> errorCases() {
    return {
        {"a write at 1 PiB",
         [](const std::string& dir, int flags) {
             const std::string path = dir + "/far";
             int fd = open(path.c_str(), flags | O_CREAT | O_TRUNC, 0644);
             if (fd < 0) return std::string("open ") + std::strerror(errno);
             std::vector<char> buf(200u << 10);
             fillPattern(buf, 0);
             ssize_t far = pwrite(fd, buf.data(), buf.size(), off_t{1} << 50);
             std::string seen = "far " + errnoName(far < 0 ? errno : 0);
             // The error stays with the write that met it.
             ssize_t near = pwrite(fd, buf.data(), buf.size(), 0);
             seen += "; near " + errnoName(near < 0 ? errno : 0);
             seen += std::string("; close ") + (close(fd) == 0 ? "ok" : errnoName(errno));
             seen += holdsPattern(path, buf.size()) ? "; holds the near write" : "; wrong";
             return seen;
         }},
        {"a full disk",
         [](const std::string& dir, int flags) { return fillTheDisk(dir, flags, false); }},
        {"a full disk with room made again",
         [](const std::string& dir, int flags) { return fillTheDisk(dir, flags, true); }},
    };
}

// A tmpfs of `mib` MiB at `path`, for as long as it lives.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(std::string p, int mib) : path(std::move(p)) {
        std::filesystem::create_directories(path);
        const std::string size = "size=" + std::to_string(mib) + "m";
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

}  // namespace

// Each error comes from the write that causes it, what was acknowledged is
// stored, and a later write that can succeed does, as on a plain
// directory: the folder's own file system (ext4 here) for a write past its
// largest file, and equal small tmpfs disks for the full ones.
TEST(VolumeWritePromises, WriteErrorsAreThoseOfAPlainDirectory) {
    REQUIRE_FUSE();
    if (geteuid() != 0) GTEST_SKIP() << "a small disk of its own needs root to mount";
    testsupport::TempDir dir("write-errors");
    int rounds = 0;
    for (const ErrorCase& c : errorCases()) {
        for (int flags : {O_WRONLY, O_RDWR}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << accessName(flags));
            const bool onSmallDisks = std::string(c.name) != "a write at 1 PiB";
            const std::string round = (dir / std::to_string(++rounds)).string();
            std::filesystem::create_directories(round);
            std::unique_ptr<SmallDisk> plainDisk, folderDisk;
            std::string plain = round + "/plain", folder = round + "/Docs.zel";
            if (onSmallDisks) {
                plainDisk = std::make_unique<SmallDisk>(round + "/plain-disk", 8);
                folderDisk = std::make_unique<SmallDisk>(round + "/folder-disk", 8);
                ASSERT_TRUE(plainDisk->mounted && folderDisk->mounted) << std::strerror(errno);
                plain = plainDisk->path + "/plain";
                folder = folderDisk->path + "/Docs.zel";
            }
            std::filesystem::create_directories(plain);
            ASSERT_TRUE(testsupport::makeEncryptedFolder(folder, {{"alice", "secret"}}));
            const std::string expected = c.run(plain, flags);
            ServerProcess server(folder, round + "/mnt");
            ASSERT_TRUE(server.mounted());
            EXPECT_EQ(c.run(round + "/mnt", flags), expected);
            server.end(SIGTERM);
        }
    }
}

// The application's log on standard error, a pipe nobody reads: requests
// that fail, each logging an error, are still answered, and so is a listing
// of the directory whose lock they took.
TEST(VolumeWritePromises, AnUnreadLogHoldsNoRequestUp) {
    REQUIRE_FUSE();
    testsupport::TempDir dir("unread-log");
    const std::string folder = (dir / "Docs.zel").string(), mnt = (dir / "mnt").string();
    ASSERT_TRUE(testsupport::makeEncryptedFolder(folder, {{"alice", "secret"}}));
    int unread[2];
    ASSERT_EQ(pipe2(unread, O_CLOEXEC), 0);
    ServerProcess server(folder, mnt, {}, unread[1]);
    close(unread[1]);
    ASSERT_TRUE(server.mounted());
    const std::string full = mnt + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    testsupport::writeFile(full + "/x", "x");
    // In a child, so that a request that never returns holds only the child:
    // 1000 refused rmdirs, then a listing.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 1000; ++i)
            if (rmdir(full.c_str()) == 0 || errno != ENOTEMPTY) _exit(1);
        int d = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
        char entries[4096];
        _exit(d >= 0 && syscall(SYS_getdents64, d, entries, sizeof entries) > 0 ? 0 : 2);
    }
    int status = -1;
    const bool answered =
        waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
    if (!answered) {
        server.stop(SIGKILL);  // the volume's connection goes, and the child's request with it
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(answered) << "a request waited on the log's reader";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    server.end(SIGTERM);
    close(unread[0]);
}

namespace {

constexpr uid_t kOtherUser = 54321;
constexpr gid_t kOtherGroup = 54322;

// One change by another user, in a child that is that user through and
// through (no capability left); 0 or the errno it met.
struct ChangeByOther {
    const char* name;
    bool ownedByWriter;
    std::function<int(int dir, mode_t mode)> change;  // runs in the child
    // Root, with every capability, instead.
    bool byRoot = false;
    // The file's group is root's only, not the other user's too.
    bool rootsGroup = false;
};

std::vector<ChangeByOther> changesByOther() {
    return {
        {"append", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_WRONLY | O_APPEND);
             if (fd < 0 || write(fd, "x\n", 2) != 2) return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        {"truncate", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_WRONLY);
             if (fd < 0 || ftruncate(fd, 3) != 0) return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        {"read-write write", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_RDWR);
             if (fd < 0 || pwrite(fd, "AB", 2, 4) != 2) return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        {"write through a shared mapping", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_RDWR);
             if (fd < 0) return errno;
             void* p = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             if (p == MAP_FAILED) return errno;
             static_cast<char*>(p)[1] = 'M';
             if (msync(p, 4, MS_SYNC) != 0 || munmap(p, 4) != 0) return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        {"truncating open", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_WRONLY | O_TRUNC);
             if (fd < 0) return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        // A change of owner or group clears set-user-ID even where nothing
        // changes, and for root too.
        {"the owner's chgrp", true,
         [](int dir, mode_t) {
             return fchownat(dir, "f", static_cast<uid_t>(-1), kOtherGroup, 0) == 0 ? 0 : errno;
         }},
        {"the owner's chgrp from a group it is not in", true,
         [](int dir, mode_t) {
             return fchownat(dir, "f", static_cast<uid_t>(-1), kOtherGroup, 0) == 0 ? 0 : errno;
         },
         false, true},
        {"the owner's chown keeping both", true,
         [](int dir, mode_t) {
             return fchownat(dir, "f", static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0) == 0
                        ? 0
                        : errno;
         }},
        {"root's chown", false,
         [](int dir, mode_t) { return fchownat(dir, "f", 0, 0, 0) == 0 ? 0 : errno; }, true},
        {"root's truncate and read-write write", false,
         [](int dir, mode_t) {
             int fd = openat(dir, "f", O_RDWR);
             if (fd < 0 || ftruncate(fd, 3) != 0 || pwrite(fd, "AB", 2, 1) != 2) return errno;
             return close(fd) == 0 ? 0 : errno;
         },
         true},
        // The bits set again while the file is open for writing: the next
        // write clears them again.
        {"append, the owner's chmod, append", true,
         [](int dir, mode_t mode) {
             int fd = openat(dir, "f", O_WRONLY | O_APPEND);
             if (fd < 0 || write(fd, "x\n", 2) != 2 || fchmod(fd, mode) != 0 ||
                 write(fd, "y\n", 2) != 2)
                 return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
        {"read-write write, the owner's chmod, read-write write", true,
         [](int dir, mode_t mode) {
             int fd = openat(dir, "f", O_RDWR);
             if (fd < 0 || pwrite(fd, "AB", 2, 4) != 2 || fchmod(fd, mode) != 0 ||
                 pwrite(fd, "CD", 2, 6) != 2)
                 return errno;
             return close(fd) == 0 ? 0 : errno;
         }},
    };
}

// The mode of `dir`/f after `c` by the other user on a file with `mode`,
// of root's unless `c` says otherwise, whose group is `group`.
std::string modeAfter(const std::string& dir, mode_t mode, gid_t group, const ChangeByOther& c) {
    const std::string f = dir + "/f";
    unlink(f.c_str());
    testsupport::writeFile(f, "0123456789");
    if (chown(f.c_str(), c.ownedByWriter ? kOtherUser : 0, group) != 0 ||
        chmod(f.c_str(), mode) != 0)
        return std::string("setup: ") + std::strerror(errno);
    int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return std::string("open dir: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
        gid_t own = kOtherGroup;
        if (!c.byRoot && (setgroups(1, &own) != 0 || setresgid(own, own, own) != 0 ||
                          setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
            _exit(250);
        _exit(c.change(at, mode));
    }
    close(at);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string("the change failed: ") + std::strerror(WEXITSTATUS(status));
    struct stat st;
    if (stat(f.c_str(), &st) != 0) return std::string("stat: ") + std::strerror(errno);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", st.st_mode & 07777);
    return octal;
}

}  // namespace

// Another user's change of a set-user-ID or set-group-ID file, and root's,
// leaves the modes a plain directory leaves, on the volume and on the
// folder's raw file, whether the writer is in the file's group or not (a
// writer outside it takes set-group-ID even without group-execute).
TEST(VolumeWritePromises, ChangesByAnotherUserClearSetIdAsOnAPlainDirectory) {
    REQUIRE_FUSE();
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    MountedFolder m({"allow_other"});
    ASSERT_TRUE(m.volume && m.volume->isMounted());
    ASSERT_EQ(chmod(m.mnt.c_str(), 0755), 0);
    testsupport::TempDir plain("plain");
    ASSERT_EQ(chmod(plain.path().c_str(), 0755), 0);
    for (const ChangeByOther& c : changesByOther()) {
        for (gid_t group : {kOtherGroup, gid_t{0}}) {
            if (c.rootsGroup && group != 0) continue;
            // Outside the group a writer may not write 02775: refused on both.
            for (mode_t mode : {04777, 02775, 02777, 02767}) {
                SCOPED_TRACE(testing::Message() << c.name << " on " << std::oct << mode << std::dec
                                                << ", group " << group);
                const std::string expected = modeAfter(plain.path().string(), mode, group, c);
                EXPECT_EQ(modeAfter(m.mnt, mode, group, c), expected);
                if (expected.rfind("the change failed", 0) == 0) continue;
                struct stat raw;
                ASSERT_EQ(stat(m.real("f").c_str(), &raw), 0);
                char octal[16];
                std::snprintf(octal, sizeof octal, "%04o", raw.st_mode & 07777);
                EXPECT_EQ(octal, expected) << "the folder's raw file";
            }
        }
    }
}

namespace {

// The inode numbers of the pipes process `pid` holds open.
std::vector<std::string> pipesOf(pid_t pid) {
    std::vector<std::string> pipes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code readError;
        std::string target = std::filesystem::read_symlink(e.path(), readError).string();
        if (target.rfind("pipe:", 0) == 0) pipes.push_back(target);
    }
    return pipes;
}

// The mount helpers (fusermount3) that serve `mnt`.
std::vector<pid_t> mountHelpersOf(const std::string& mnt) {
    std::vector<pid_t> helpers;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = testsupport::readFile(e.path() / "cmdline");
        } catch (...) {
            continue;
        }
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("fusermount3") != std::string::npos &&
            cmdline.find(mnt) != std::string::npos)
            helpers.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return helpers;
}

}  // namespace

// The mount helper lives as long as the volume (auto_unmount): it must not
// keep a descriptor of the application's open, or whoever waits at the
// other end of a pipe never sees it close.
TEST(VolumeWritePromises, TheMountHelperInheritsNoDescriptor) {
    REQUIRE_FUSE();
    int ends[2];
    ASSERT_EQ(pipe2(ends, 0), 0);  // inheritable, as a library may leave one
    const std::string held =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(ends[0])).string();
    {
        MountedFolder m;
        ASSERT_TRUE(m.volume && m.volume->isMounted());
        const std::vector<pid_t> helpers = mountHelpersOf(m.mnt);
        ASSERT_FALSE(helpers.empty()) << "no mount helper serves " << m.mnt;
        for (pid_t helper : helpers) {
            const auto pipes = pipesOf(helper);
            EXPECT_EQ(std::count(pipes.begin(), pipes.end(), held), 0)
                << "fusermount3 " << helper << " holds " << held;
        }
    }
    close(ends[0]);
    close(ends[1]);
}
