// Real mounts of a small delegate that serves a plain directory.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "platform/core/Dispatch.h"
#include "platform/fuse/UserFileSystem.h"
#include "support/FuseCheck.h"
#include "support/TempDir.h"

using platform::Error;
using platform::FileUserData;
using platform::ItemAttributes;
using platform::UserFileSystem;
using platform::UserFileSystemEvent;

namespace {

// Serves `root` as it is; "/eio" fails without an error value, "/enoent-x"
// with ENOENT. Records the calls that matter to the tests.
class DirDelegate : public platform::UserFileSystemDelegate {
  public:
    // Paths from the volume are appended to this root, so every operation below acts on the
    // backing directory directly.
    explicit DirDelegate(std::string root) : root_(std::move(root)) {}
    // The volume root maps to the backing directory itself; any other path is appended as it
    // stands, so "/d/b.txt" becomes root_ + "/d/b.txt".
    std::string real(const std::string& p) const { return p == "/" ? root_ : root_ + p; }
    // Turns a POSIX return code into the delegate's bool convention, taking the error value from
    // the errno the failed call left behind.
    static bool posixResult(int rc, Error* e) {
        if (rc == 0) return true;
        platform::setError(e, Error::fromErrno());
        return false;
    }

    // The special names are checked before lstat, so they fail the same way whether or not such a
    // file exists in the backing directory.
    std::optional<struct stat> attributesOfItem(const std::string& path, const FileUserData&,
                                                Error* e) override {
        // Failure with no error set: ExtendedAttributesAndErrorMapping expects stat on this name
        // to see EIO.
        if (path == "/eio") return std::nullopt;
        if (path == "/throws") throw std::runtime_error("delegate failed");
        // Throws a non-exception type, so the volume must handle more than std::exception-derived
        // throws.
        if (path == "/throws-other") throw 42;
        struct stat st;
        // lstat, not stat, so a symbolic link reports itself rather than its target, and readlink
        // then reaches destinationOfSymbolicLink.
        if (lstat(real(path).c_str(), &st) != 0) {
            platform::setError(e, Error::fromErrno());
            return std::nullopt;
        }
        return st;
    }
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                Error* e) override {
        DIR* d = opendir(real(path).c_str());
        if (!d) {
            platform::setError(e, Error::fromErrno());
            return std::nullopt;
        }
        std::vector<std::string> names;
        // Entries are copied while the DIR stream is open; the name pointers from readdir are
        // invalid after closedir.
        while (auto* ent = readdir(d))
            if (strcmp(ent->d_name, ".") && strcmp(ent->d_name, "..")) names.push_back(ent->d_name);
        closedir(d);
        return names;
    }
    bool createFile(const std::string& path, const ItemAttributes& a, FileUserData* ud,
                    Error* e) override {
        // O_EXCL makes creating an existing name fail with EEXIST; without given permissions the
        // file gets 0644, before the umask.
        int fd =
            ::open(real(path).c_str(), O_CREAT | O_RDWR | O_EXCL, a.permissions.value_or(0644));
        // Passing -1 makes posixResult take the errno that open just set.
        if (fd < 0) return posixResult(-1, e);
        *ud = std::make_shared<int>(fd);
        return true;
    }
    bool openFile(const std::string& path, int mode, FileUserData* ud, Error* e) override {
        // Only the access mode and O_TRUNC/O_APPEND reach open, so this opens existing files and
        // never creates one.
        int fd = ::open(real(path).c_str(), mode & (O_ACCMODE | O_TRUNC | O_APPEND));
        if (fd < 0) return posixResult(-1, e);
        *ud = std::make_shared<int>(fd);
        return true;
    }
    void releaseFile(const std::string&, FileUserData ud) override {
        ::close(*std::static_pointer_cast<int>(ud));
        ++releases;
    }
    int64_t readFile(const std::string&, const FileUserData& ud, char* buf, size_t size, off_t off,
                     Error* e) override {
        // pread at the given offset leaves no shared file position, so several reads on one
        // descriptor need no ordering.
        ssize_t n = pread(*std::static_pointer_cast<int>(ud), buf, size, off);
        if (n < 0) platform::setError(e, Error::fromErrno());
        return n;
    }
    int64_t writeFile(const std::string&, const FileUserData& ud, const char* buf, size_t size,
                      off_t off, Error* e) override {
        // Snapshot of the limit; -1 means the disk is never full.
        off_t limit = fullAt;
        // A write fails when its end passes the limit. The compare-exchange resets the limit to
        // -1, so only one write fails, even with writes in parallel. With 1 MiB writes and fullAt
        // at 3 MiB, writes ending at 1, 2 and 3 MiB pass; the one ending at 4 MiB gets ENOSPC, and
        // the retry at 3 MiB then succeeds.
        if (limit >= 0 && off + static_cast<off_t>(size) > limit &&
            fullAt.compare_exchange_strong(limit, -1)) {
            platform::setError(e, Error::posix(ENOSPC));
            return -1;
        }
        ssize_t n = pwrite(*std::static_pointer_cast<int>(ud), buf, size, off);
        if (n < 0) platform::setError(e, Error::fromErrno());
        return n;
    }
    // Counts flushes only; whatever was written is already in the backing file through pwrite.
    bool flushFile(const std::string&, const FileUserData&, Error*) override {
        ++flushes;
        return true;
    }
    // ServesOrdinarySystemCalls flips this to check whether closing a write-only descriptor
    // reaches flushFile.
    bool flushesWriteOnlyFiles() const override { return writeOnlyFlushes; }
    // Size is applied before permissions, and the first failure returns at once, leaving any later
    // attribute unchanged.
    bool setAttributes(const ItemAttributes& a, const std::string& path, const FileUserData&,
                       Error* e) override {
        if (a.size && truncate(real(path).c_str(), static_cast<off_t>(*a.size)) != 0)
            return posixResult(-1, e);
        if (a.permissions && chmod(real(path).c_str(), *a.permissions) != 0)
            return posixResult(-1, e);
        return true;
    }
    bool createDirectory(const std::string& path, const ItemAttributes& a, Error* e) override {
        return posixResult(mkdir(real(path).c_str(), a.permissions.value_or(0755)), e);
    }
    bool removeItem(const std::string& path, Error* e) override {
        return posixResult(unlink(real(path).c_str()), e);
    }
    bool removeDirectory(const std::string& path, Error* e) override {
        return posixResult(rmdir(real(path).c_str()), e);
    }
    bool moveItem(const std::string& a, const std::string& b, Error* e) override {
        return posixResult(rename(real(a).c_str(), real(b).c_str()), e);
    }
    // Records the pair before the exchange, so RenameFlags sees the call even if the kernel
    // refuses the swap.
    bool exchangeData(const std::string& a, const std::string& b, Error* e) override {
        exchanged.push_back(a + ">" + b);
        return posixResult(
            renameat2(AT_FDCWD, real(a).c_str(), AT_FDCWD, real(b).c_str(), RENAME_EXCHANGE), e);
    }
    bool linkItem(const std::string& path, const std::string& other, Error* e) override {
        // `path` is the new name and `other` the existing file, the reverse of link(2)'s argument
        // order.
        return posixResult(link(real(other).c_str(), real(path).c_str()), e);
    }
    bool createSymbolicLink(const std::string& path, const std::string& dest, Error* e) override {
        // The target is stored as given, not mapped through real(), so a relative target such as
        // "b.txt" stays relative to the link's directory.
        return posixResult(symlink(dest.c_str(), real(path).c_str()), e);
    }
    std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                         Error* e) override {
        // readlink neither terminates the buffer nor reports truncation; the string is built from
        // the returned length, and a target longer than the buffer comes back cut off.
        char buf[4096];
        ssize_t n = readlink(real(path).c_str(), buf, sizeof buf);
        if (n < 0) {
            platform::setError(e, Error::fromErrno());
            return std::nullopt;
        }
        return std::string(buf, static_cast<size_t>(n));
    }
    std::optional<std::vector<std::string>> extendedAttributes(const std::string& path,
                                                               Error*) override {
        // The root lists no attributes; every other path, existing or not, lists the same two
        // names.
        if (path == "/") return std::vector<std::string>{};
        return std::vector<std::string>{"user.one", "user.\xc3\xa9t\xc3\xa9"};
    }
    std::optional<std::vector<uint8_t>> valueOfExtendedAttribute(const std::string& name,
                                                                 const std::string&, off_t,
                                                                 Error* e) override {
        // Only "user.one" has a value; any other name, such as "user.two", gets ENODATA, and the
        // offset argument is ignored.
        if (name != "user.one") {
            platform::setError(e, Error::posix(ENODATA));
            return std::nullopt;
        }
        return std::vector<uint8_t>{'v', 'a', 'l'};
    }

    std::string root_;
    // Atomic so the test thread can read the counts and set the flags while the volume's threads
    // call into the delegate.
    std::atomic<int> releases{0}, flushes{0};
    std::atomic<bool> writeOnlyFlushes{true};
    // The disk is full for the first write past this length, then has room again.
    std::atomic<off_t> fullAt{-1};
    // Not atomic: tests read it only after the renameat2 call that fills it has returned.
    std::vector<std::string> exchanged;
};

// Reads the calling process's own mount table, so it reflects mounts made by forked children too.
bool inMountinfo(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

// Members start in declaration order: the temporary directories and delegate exist before fs is
// built, and fs goes before the directories on destruction.
struct Mounted {
    testsupport::TempDir backing{"fuse-backing"};
    testsupport::TempDir parent{"fuse-mnt"};
    std::string mnt = (parent.path() / "vol").string();
    // The test holds this shared pointer to read the delegate's counters while the volume uses the
    // same object.
    std::shared_ptr<DirDelegate> delegate = std::make_shared<DirDelegate>(backing.path().string());
    UserFileSystem fs{delegate};
    std::vector<UserFileSystemEvent::Kind> events;

    Mounted() {
        // The handler captures `this`, which is why the destructor drains the main queue before
        // the object goes.
        fs.setEventHandler([this](const UserFileSystemEvent& e) { events.push_back(e.kind); });
        Error err;
        // A failed mount is recorded without stopping the constructor; tests then assert
        // isMounted() themselves.
        if (!fs.mountAtPath(mnt, {"volname=Docs-decrypted", "volicon=/x.icns"}, &err))
            ADD_FAILURE() << "mount failed: " << err.description;
    }
    // The guard: whatever a test did, nothing stays mounted.
    ~Mounted() {
        // If the regular unmount fails, for example while a file is still open, a lazy detach
        // still takes the volume off the tree.
        if (fs.isMounted() && !fs.unmount()) umount2(mnt.c_str(), MNT_DETACH);
        // Waits for the server to finish before the delegate and the backing directory are
        // destroyed.
        fs.waitUntilUnmounted();
        // Its queued events name `this`: delivered now, not into the next test.
        platform::pumpMainQueue();
    }
    // Builds the path of `name` inside the mounted volume, as opposed to the backing directory.
    std::string at(const std::string& name) const { return mnt + "/" + name; }
};

}  // namespace

TEST(UserFileSystem, ServesOrdinarySystemCalls) {
    REQUIRE_FUSE();
    Mounted m;
    // A fatal assertion, since every step below needs the volume mounted.
    ASSERT_TRUE(m.fs.isMounted());
    EXPECT_TRUE(inMountinfo(m.mnt));

    testsupport::writeFile(m.at("a.txt"), "hello world");
    // Reading the backing directory directly shows the write went through the delegate, not only
    // into a cache.
    EXPECT_EQ(testsupport::readFile(m.backing / "a.txt"), "hello world");
    EXPECT_EQ(testsupport::readFile(m.at("a.txt")), "hello world");

    // Shrinking to 5 bytes goes through setAttributes with a size, leaving "hello".
    ASSERT_EQ(truncate(m.at("a.txt").c_str(), 5), 0);
    EXPECT_EQ(testsupport::readFile(m.at("a.txt")), "hello");
    ASSERT_EQ(chmod(m.at("a.txt").c_str(), 0600), 0);
    struct stat st;
    ASSERT_EQ(stat((m.backing / "a.txt").c_str(), &st), 0);
    // The mask keeps only the permission and special bits, dropping the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(mkdir(m.at("d").c_str(), 0755), 0);
    ASSERT_EQ(rename(m.at("a.txt").c_str(), m.at("d/b.txt").c_str()), 0);
    ASSERT_EQ(symlink("b.txt", m.at("d/l").c_str()), 0);
    char target[64] = {};
    // readlink returns 5 for "b.txt" without a terminator; the zeroed buffer lets STREQ compare
    // it.
    ASSERT_EQ(readlink(m.at("d/l").c_str(), target, sizeof target), 5);
    EXPECT_STREQ(target, "b.txt");
    ASSERT_EQ(link(m.at("d/b.txt").c_str(), m.at("d/h").c_str()), 0);
    // The hard link shares the data of b.txt, which the truncate above left as "hello".
    EXPECT_EQ(testsupport::readFile(m.backing / "d" / "h"), "hello");

    std::set<std::string> names;
    DIR* d = opendir(m.at("d").c_str());
    ASSERT_NE(d, nullptr);
    while (auto* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
    // The listing includes "." and "..", even though the delegate leaves them out.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "b.txt", "l", "h"}));

    ASSERT_EQ(unlink(m.at("d/h").c_str()), 0);
    ASSERT_EQ(unlink(m.at("d/l").c_str()), 0);
    // rmdir fails because d still holds b.txt after the link and symlink are removed.
    EXPECT_EQ(rmdir(m.at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // The writes above went through descriptors opened for writing, whose closes reached
    // flushFile.
    EXPECT_GE(m.delegate->flushes.load(), 1);

    // close(2) flushes what was opened for writing, and costs a read-only
    // open no round trip; a write-only open neither, where the delegate
    // keeps nothing for the close.
    testsupport::writeFile(m.at("c.txt"), "c");
    // Six opens in all: three access modes under both values of the delegate's flag.
    for (bool writeOnlyFlushes : {true, false}) {
        m.delegate->writeOnlyFlushes = writeOnlyFlushes;
        for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
            const int before = m.delegate->flushes.load();
            int fd = open(m.at("c.txt").c_str(), flags);
            ASSERT_GE(fd, 0);
            // Write-capable opens write "d" at offset 0, so the one-byte file ends up as "d".
            if (flags != O_RDONLY) {
                ASSERT_EQ(write(fd, "d", 1), 1);
            }
            ASSERT_EQ(close(fd), 0);
            // The expected flush per close: read-only never, read-write always, write-only only
            // while the delegate asks for it.
            const bool flushed = flags == O_RDWR || (flags == O_WRONLY && writeOnlyFlushes);
            EXPECT_EQ(m.delegate->flushes.load() - before, flushed ? 1 : 0)
                << flags << " " << writeOnlyFlushes;
        }
    }
    // Every write replaced the same single byte, so the original "c" is gone and the file is one
    // byte long.
    EXPECT_EQ(testsupport::readFile(m.backing / "c.txt"), "d");
}

TEST(UserFileSystem, ExtendedAttributesAndErrorMapping) {
    REQUIRE_FUSE();
    Mounted m;
    testsupport::writeFile(m.at("x"), "1");

    char list[128];
    ssize_t n = listxattr(m.at("x").c_str(), list, sizeof list);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(list, static_cast<size_t>(n)),
              std::string("user.one\0user.\xc3\xa9t\xc3\xa9\0", 20));
    // A 3-byte buffer cannot hold the list, so the call fails with ERANGE rather than truncating.
    EXPECT_EQ(listxattr(m.at("x").c_str(), list, 3), -1);
    EXPECT_EQ(errno, ERANGE);
    char value[8];
    // A zero-size call asks only for the length of the value: 3 for "val".
    EXPECT_EQ(getxattr(m.at("x").c_str(), "user.one", nullptr, 0), 3);
    ASSERT_EQ(getxattr(m.at("x").c_str(), "user.one", value, sizeof value), 3);
    EXPECT_EQ(std::string(value, 3), "val");
    EXPECT_EQ(getxattr(m.at("x").c_str(), "user.two", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);

    struct Case {
        const char* path;
        int err;
    } cases[] = {
        {"eio", EIO},           // failure without an error value
        {"missing", ENOENT},    // errno passed through
        {"throws", EIO},        // an exception never reaches libfuse...
        {"throws-other", EIO},  // ...whatever was thrown
    };
    // Each stat goes through attributesOfItem; the exceptions must come back as EIO and the volume
    // must keep serving.
    for (const auto& c : cases) {
        struct stat st;
        // Clearing errno first means a stale value cannot make a case pass.
        errno = 0;
        EXPECT_EQ(stat(m.at(c.path).c_str(), &st), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    // The volume lives on.
    EXPECT_EQ(testsupport::readFile(m.at("x")), "1");
    // Unimplemented callbacks answer ENOSYS-like errors, never a bogus -1 (EPERM).
    EXPECT_EQ(setxattr(m.at("x").c_str(), "user.n", "v", 1, 0), -1);
    // The delegate does not override setting attributes, so the call must fail, but not with
    // EPERM.
    EXPECT_NE(errno, EPERM);
}

TEST(UserFileSystem, RenameFlags) {
    REQUIRE_FUSE();
    Mounted m;
    testsupport::writeFile(m.at("a"), "A");
    testsupport::writeFile(m.at("b"), "B");
    // RENAME_NOREPLACE with an existing target must fail with EEXIST and leave "b" untouched.
    EXPECT_EQ(renameat2(AT_FDCWD, m.at("a").c_str(), AT_FDCWD, m.at("b").c_str(), RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(testsupport::readFile(m.backing / "b"), "B");
    // RENAME_EXCHANGE is routed to exchangeData, which records the pair as "/a>/b".
    ASSERT_EQ(renameat2(AT_FDCWD, m.at("a").c_str(), AT_FDCWD, m.at("b").c_str(), RENAME_EXCHANGE),
              0);
    EXPECT_EQ(m.delegate->exchanged, std::vector<std::string>{"/a>/b"});
    // After the swap the backing "a" holds b's old content.
    EXPECT_EQ(testsupport::readFile(m.backing / "a"), "B");
    // "c" does not exist yet, so RENAME_NOREPLACE succeeds as a plain rename.
    ASSERT_EQ(renameat2(AT_FDCWD, m.at("a").c_str(), AT_FDCWD, m.at("c").c_str(), RENAME_NOREPLACE),
              0);
    EXPECT_EQ(testsupport::readFile(m.backing / "c"), "B");
}

TEST(UserFileSystem, BusyUnmountFailsAndCleanUnmountLeavesNothing) {
    REQUIRE_FUSE();
    Mounted m;
    testsupport::writeFile(m.at("f"), "data");
    // The open descriptor keeps the volume busy for the unmount below.
    int fd = open(m.at("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Error err;
    // The failure is reported as EBUSY while the volume stays mounted and keeps serving the open
    // file.
    EXPECT_FALSE(m.fs.unmount(&err));
    EXPECT_EQ(err.code, EBUSY);
    EXPECT_TRUE(m.fs.isMounted());
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);  // still served
    close(fd);

    // Release reaches the delegate asynchronously after close.
    for (int i = 0; i < 200 && m.delegate->releases.load() == 0; ++i) usleep(5000);
    ASSERT_TRUE(m.fs.unmount(&err)) << err.description;
    m.fs.waitUntilUnmounted();
    // Delivers the queued events so DidUnmount is in m.events before the check.
    platform::pumpMainQueue();
    EXPECT_FALSE(m.fs.isMounted());
    EXPECT_FALSE(inMountinfo(m.mnt));
    // The mount point directory was created by the mount under parent, and a clean unmount removes
    // it.
    EXPECT_FALSE(std::filesystem::exists(m.mnt));  // the mount point we made is gone
    // Exactly one DidMount and one DidUnmount, in that order; the failed busy unmount adds no
    // event.
    EXPECT_EQ(m.events,
              (std::vector<UserFileSystemEvent::Kind>{UserFileSystemEvent::Kind::DidMount,
                                                      UserFileSystemEvent::Kind::DidUnmount}));
}

TEST(UserFileSystem, MountFailureIsReported) {
    REQUIRE_FUSE();
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "file", "x");
    UserFileSystem fs(std::make_shared<DirDelegate>(dir.path().string()));
    std::vector<UserFileSystemEvent> events;
    fs.setEventHandler([&](const UserFileSystemEvent& e) { events.push_back(e); });
    Error err;
    // A regular file cannot be a mount point, so the mount fails at once.
    EXPECT_FALSE(fs.mountAtPath((dir / "file").string(), {}, &err));  // not a directory
    EXPECT_FALSE(fs.isMounted());
    // Nothing arrives until the main queue is pumped, even though the failure is known
    // synchronously.
    EXPECT_TRUE(events.empty());  // events arrive through the main queue
    platform::pumpMainQueue();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, UserFileSystemEvent::Kind::MountFailed);
    EXPECT_NE(events[0].error.code, 0);
}

TEST(UserFileSystem, KilledServerLeavesNoMount) {
    REQUIRE_FUSE();
    testsupport::TempDir backing, parent;
    std::string mnt = (parent.path() / "vol").string();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child mounts, reports the outcome through the pipe, then waits forever, so only the kill
    // ends it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UserFileSystem fs(std::make_shared<DirDelegate>(backing.path().string()));
        char ok = fs.mountAtPath(mnt, {}) ? '1' : '0';
        if (write(pipefd[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    EXPECT_TRUE(inMountinfo(mnt));
    // SIGKILL runs no destructor in the child, so only the kernel and the mount machinery can tear
    // the mount down.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    bool gone = false;
    // Polls mountinfo up to 400 × 5 ms, two seconds; the loop ends as soon as the path is missing.
    for (int i = 0; i < 400 && !(gone = !inMountinfo(mnt)); ++i) usleep(5000);
    EXPECT_TRUE(gone) << "a dead server left its mount behind";
    // Detaches a leftover mount so it does not outlive the test.
    if (!gone) umount2(mnt.c_str(), MNT_DETACH);
    close(pipefd[0]);
    close(pipefd[1]);
}

namespace {

// Whether something other than its parent's file system is mounted at `path`.
bool mountedAt(const std::string& path) {
    // A mounted volume has its own device number, so a mount point differs from its parent
    // directory in st_dev.
    struct stat at, parent;
    return stat(path.c_str(), &at) == 0 &&
           stat(std::filesystem::path(path).parent_path().c_str(), &parent) == 0 &&
           at.st_dev != parent.st_dev;
}

// Mounts, unmounts busy and idle, at mount points whose names mountinfo
// escapes; what went wrong, one line per fault.
std::vector<std::string> unmountAtEscapedPaths(const std::string& parent,
                                               const std::string& backing) {
    // Faults are collected as text rather than asserted, so an unprivileged forked child can send
    // them back through a pipe.
    std::vector<std::string> faults;
    // Four names, each tried busy and idle: eight mounts, and every path also contains a space
    // from its suffix.
    for (const char* name : {"My Files.zel", "tab\there", "back\\slash", "new\nline"}) {
        for (bool busy : {true, false}) {
            const std::string mnt = parent + "/" + name + (busy ? " busy" : " idle");
            auto fault = [&](const std::string& what) {
                faults.push_back((busy ? "busy " : "idle ") + std::string(name) + ": " + what);
            };
            auto delegate = std::make_shared<DirDelegate>(backing);
            UserFileSystem fs(delegate);
            Error err;
            // A failed mount skips every other check for that name.
            if (!fs.mountAtPath(mnt, {}, &err)) {
                fault("mount failed: " + err.description);
                continue;
            }
            if (!platform::isMountPoint(mnt)) fault("not listed as a mount point");
            // The readahead check needs root; the sysfs entry is named by the major:minor of the
            // volume's device.
            if (geteuid() == 0) {
                // Readahead is raised for the device mountinfo names there.
                struct stat st;
                std::string ra;
                if (stat(mnt.c_str(), &st) == 0) {
                    std::ifstream in("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                                     std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
                    in >> ra;
                }
                // The expected value is in KiB, the unit read_ahead_kb uses; an unreadable entry
                // leaves ra empty and is reported too.
                if (ra != "8192") fault("readahead is " + ra);
            }
            // The backing directory holds "f", written by the calling test, so the busy case opens
            // a real file.
            int fd = busy ? open((mnt + "/f").c_str(), O_RDONLY) : -1;
            if (busy && fd < 0) fault(std::string("open: ") + std::strerror(errno));
            if (busy) {
                // A busy unmount must fail with EBUSY, and the volume must then still be mounted
                // both by its own account and by device number.
                if (fs.unmount(&err))
                    fault("a busy volume reported unmounted");
                else if (err.code != EBUSY)
                    fault("busy unmount failed with " + std::to_string(err.code));
                if (!fs.isMounted() || !mountedAt(mnt)) fault("the busy volume went");
                if (fd >= 0) close(fd);
            }
            // The release of a closed file reaches the server a little later.
            bool gone = false;
            // Retries for up to one second, since the release of the descriptor closed just above
            // can still be on its way to the server.
            for (int i = 0; i < 200 && !(gone = fs.unmount(&err)); ++i) usleep(5000);
            if (!gone) fault("idle unmount failed: " + err.description);
            fs.waitUntilUnmounted();
            // Checks by device number and by platform::isMountPoint, so a mount left behind is
            // caught by either.
            if (mountedAt(mnt) || platform::isMountPoint(mnt)) fault("still mounted");
            // Drains the events queued by this mount before fs goes out of scope.
            platform::pumpMainQueue();
        }
    }
    return faults;
}

}  // namespace

// Root unmounts by itself; anyone else through fusermount3, whose refusal is
// told apart from success by mountinfo, which escapes these names.
TEST(UserFileSystem, UnmountAtPathsWithSpacesTabsNewlinesAndBackslashes) {
    REQUIRE_FUSE();
    testsupport::TempDir backing, parent;
    testsupport::writeFile(backing / "f", "data");
    EXPECT_EQ(unmountAtEscapedPaths(parent.path().string(), backing.path().string()),
              std::vector<std::string>{});

    // Again as an unprivileged server, where the machine lets one mount.
    struct stat dev;
    // Continues only as root, and only when /dev/fuse grants read and write to others, so an
    // unprivileged user can open it.
    if (geteuid() != 0 || stat("/dev/fuse", &dev) != 0 || (dev.st_mode & 0006) != 0006) return;
    // 65534 is used as an ordinary unprivileged uid and gid, here for both owner and group.
    constexpr uid_t kNobody = 65534;
    // The unprivileged child must own the backing directory, its file and the parent of the mount
    // points to use them.
    for (const auto& p : {backing.path(), parent.path(), backing / "f"})
        ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        // Supplementary groups and the gid are dropped before the uid, since after setuid the
        // process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        std::string text;
        for (const auto& f : unmountAtEscapedPaths(parent.path().string(), backing.path().string()))
            text += f + "\n";
        // Exit code 0 means the whole report was written; 2 and 3 mark a failed privilege drop or
        // a short write.
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(out[1]);
    std::string faults;
    char buf[512];
    // Reads until end of file, when the child has exited and closed its end of the pipe.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) faults.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The faults come one per line, so any text here names each failure of the unprivileged run.
    EXPECT_EQ(faults, "") << "as an unprivileged server";
}

// Every file open on a volume holds one of the server's descriptors: started
// at the desktop's usual soft limit of 1,024, the server still serves
// thousands of open files.
TEST(UserFileSystem, ServesMoreOpenFilesThanItsStartingSoftLimit) {
    REQUIRE_FUSE();
    // With a soft limit of 1,024 in the server, 3,000 open files need it raised.
    constexpr int kFiles = 3000;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client and the server each need 3,000 descriptors, hence a hard limit of at least 6,000.
    if (saved.rlim_max < 2 * kFiles) GTEST_SKIP() << "the hard limit is " << saved.rlim_max;
    testsupport::TempDir backing, parent;
    for (int i = 0; i < kFiles; ++i)
        testsupport::writeFile(backing / ("f" + std::to_string(i)), std::to_string(i));
    const std::string mnt = (parent.path() / "vol").string();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the soft limit is lowered, so the server can still raise it up to the hard limit.
        rlimit desktop = {1024, saved.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &desktop) != 0) _exit(2);
        UserFileSystem fs(std::make_shared<DirDelegate>(backing.path().string()));
        char ok = fs.mountAtPath(mnt, {}) ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char go;
        // The child waits here, keeping the volume mounted, until the parent has opened and closed
        // all files.
        if (read(done[0], &go, 1) != 1) _exit(2);
        bool gone = false;
        // Retries for up to two seconds while releases of the closed files are still reaching the
        // server.
        for (int i = 0; i < 400 && !(gone = fs.unmount()); ++i) usleep(5000);
        fs.waitUntilUnmounted();
        _exit(gone ? 0 : 3);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    // This side is the programs using the volume, which need room of their own.
    rlimit client = {saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &client), 0);
    std::vector<int> fds;
    int firstErrno = 0;
    for (int i = 0; i < kFiles; ++i) {
        int fd = open((mnt + "/f" + std::to_string(i)).c_str(), O_RDONLY);
        // Only the first errno is kept, since it explains why the count falls short.
        if (fd < 0 && !firstErrno) firstErrno = errno;
        if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), static_cast<size_t>(kFiles)) << std::strerror(firstErrno);
    char c[8] = {};
    if (!fds.empty()) {
        // The last file, f2999, holds the four characters "2999", so pread reports 4 of the 8
        // requested.
        EXPECT_EQ(pread(fds.back(), c, sizeof c, 0), 4);
        EXPECT_EQ(std::string(c, 4), std::to_string(kFiles - 1));
    }
    for (int fd : fds) close(fd);
    // Restores the limit before the remaining steps and later tests run.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // If the child failed to unmount, a lazy detach clears the mount point before the temporary
    // directory goes.
    if (inMountinfo(mnt)) umount2(mnt.c_str(), MNT_DETACH);
    for (int* p : {ready, done}) {
        close(p[0]);
        close(p[1]);
    }
}

// A write that meets a full disk fails itself, whether it bypasses the page
// cache or not: what the program was told is written is exactly what is
// stored, and once the disk has room again the next write succeeds, as on a
// local disk. fsync and close have nothing left to report.
TEST(UserFileSystem, AFullDiskFailsTheWriteThatMeetsItAndNoLaterOne) {
    REQUIRE_FUSE();
    Mounted m;
    ASSERT_TRUE(m.fs.isMounted());
    // 1 MiB pieces: with fullAt at 3 MiB, exactly three whole pieces fit.
    constexpr size_t kPiece = 1 << 20;
    const std::string piece(kPiece, 'w');
    for (int flags : {O_WRONLY, O_RDWR}) {
        // Set again each round because the failing write reset the limit to -1.
        m.delegate->fullAt = 3 * kPiece;
        SCOPED_TRACE(flags == O_WRONLY ? "write-only" : "read-write");
        // O_TRUNC empties the file, so the second round starts again from offset 0.
        int fd = open(m.at("full").c_str(), flags | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        int failure = 0, written = 0;
        // Stops at the first failed write, which must be the fourth of the six allowed.
        for (int i = 0; i < 6 && !failure; ++i) {
            ssize_t n = write(fd, piece.data(), kPiece);
            if (n < 0) failure = errno;
            // Counts only complete writes; a short write would leave the count below 3.
            written += n == static_cast<ssize_t>(kPiece);
        }
        EXPECT_EQ(failure, ENOSPC);
        EXPECT_EQ(written, 3);
        // The backing file must hold exactly the three reported pieces, with nothing of the failed
        // fourth one.
        EXPECT_TRUE(testsupport::readFile(m.backing / "full") == std::string(3 * kPiece, 'w'));
        // The disk has room again.
        EXPECT_EQ(pwrite(fd, piece.data(), kPiece, 3 * kPiece), static_cast<ssize_t>(kPiece))
            << std::strerror(errno);
        // fsync and close report no error, so nothing of the earlier ENOSPC is left pending.
        EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
        EXPECT_EQ(close(fd), 0) << std::strerror(errno);
        // Read through the volume, the file is now the full 4 MiB of 'w'.
        EXPECT_TRUE(testsupport::readFile(m.at("full")) == std::string(4 * kPiece, 'w'));
    }
}
