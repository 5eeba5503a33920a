// Items and their names: a removed directory never lends its node to a new
// one, and a name replaced by rename is the old file or the new one to
// every reader and writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mounting/VolumeConformance.h"

namespace {

template <class Backend>
class NodeConformance : public conformance::VolumeConformance<Backend> {};
TYPED_TEST_SUITE(NodeConformance, conformance::Backends, conformance::BackendNames);

// Something that keeps a directory in use while it is removed: a descriptor
// of this process, or a process whose working directory it is.
class DirectoryHolder {
  public:
    enum Kind { Descriptor, WorkingDirectory };
    // Sets fd_ to show the outcome: an open descriptor for Descriptor, -2 once the child reports
    // that chdir worked, and -1 when any step failed.
    DirectoryHolder(Kind kind, const std::string& dir) {
        if (kind == Descriptor) {
            fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return;
        }
        // ready carries the child's one-byte chdir result to the parent. Nothing is ever written
        // to release: the child blocks reading it until the destructor closes release_ and the
        // read returns EOF.
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            // Only async-signal-safe calls: the parent has threads.
            ::close(ready[0]);
            ::close(release[1]);
            char c = chdir(dir.c_str()) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            // Retries only on EINTR. The read returns 0 when the parent closes its write end,
            // which ends the loop.
            while (read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            // _exit rather than exit, so the child runs no atexit handlers and flushes no stdio
            // buffers copied from the parent.
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept even when fork failed, so the destructor still closes it.
        release_ = release[1];
        char c = 'n';
        // -2 makes holds() true while descriptor() stays negative, so the test skips its openat
        // check for working-directory holders. If fork failed, child_ is -1 and c stays 'n', so
        // fd_ stays -1.
        if (child_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y') fd_ = -2;  // held
        ::close(ready[0]);
    }
    // Order matters: closing release_ first gives the child EOF, so the waitpid after it can
    // return. Waiting first would block forever.
    ~DirectoryHolder() {
        if (fd_ >= 0) ::close(fd_);
        if (release_ >= 0) ::close(release_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    // True for a real descriptor and for the -2 of a working-directory holder.
    bool holds() const { return fd_ != -1; }
    // Returns -2 for a working-directory holder, so callers check for >= 0 before using it.
    int descriptor() const { return fd_; }

  private:
    int fd_ = -1;
    pid_t child_ = -1;
    int release_ = -1;
};

// rm -rf: what is inside first.
void removeTree(const std::string& path) {
    // The error_code overload keeps a missing path or a failed removal from throwing; the error is
    // dropped.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Makes a file and a directory in `dir`; "" or what failed.
std::string createInside(const std::string& dir, const std::string& tag) {
    const std::string file = dir + "/f-" + tag;
    // O_EXCL makes a file already at that name count as a failure. The tag keeps the "old", "held"
    // and "after" files apart in one directory.
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return "create " + file + ": " + std::strerror(errno);
    bool wrote = write(fd, "x", 1) == 1;
    ::close(fd);
    if (!wrote) return "write " + file;
    const std::string sub = dir + "/d-" + tag;
    if (mkdir(sub.c_str(), 0755) != 0) return "mkdir " + sub + ": " + std::strerror(errno);
    // An empty string means every step succeeded. Otherwise it names the step that failed.
    return "";
}

TYPED_TEST(NodeConformance, ANewDirectoryNeverInheritsARemovedOneStillInUse) {
    struct Case {
        const char* name;
        DirectoryHolder::Kind holder;
        bool sameName;  // rm -rf d && mkdir d, else rmdir d && mkdir e
    };
    // Every pairing of holder kind with removal style: rmdir of an empty directory, or rm -rf of a
    // filled one whose name is reused.
    const Case cases[] = {
        {"descriptor held, rmdir then mkdir of another name", DirectoryHolder::Descriptor, false},
        {"descriptor held, rm -rf then mkdir of the same name", DirectoryHolder::Descriptor, true},
        {"working directory held, rmdir then mkdir of another name",
         DirectoryHolder::WorkingDirectory, false},
        {"working directory held, rm -rf then mkdir of the same name",
         DirectoryHolder::WorkingDirectory, true},
    };
    // Counts failed rounds instead of stopping at the first, and keeps only the first problem's
    // text.
    constexpr int kRounds = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = this->at(c.sameName ? "same" : "other");
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << std::strerror(errno);
        int failures = 0;
        std::string first;
        for (int round = 0; round < kRounds; ++round) {
            // With another name, round 7 removes base/build7 and makes base/build7-new. With the
            // same name, old and fresh are both base/build.
            const std::string old = base + "/build" + (c.sameName ? "" : std::to_string(round));
            const std::string fresh =
                c.sameName ? old : base + "/build" + std::to_string(round) + "-new";
            // Needs old to be absent. The removeTree(fresh) at the end of the previous round
            // clears it, since in same-name mode it is the same path.
            ASSERT_EQ(mkdir(old.c_str(), 0755), 0) << round << ": " << std::strerror(errno);
            if (c.sameName) {
                // Gives rm -rf contents to remove before the directory itself.
                ASSERT_EQ(createInside(old, "old"), "");
            }
            std::string problem;
            {
                // Scoped to this block, so the descriptor or child is released before the "after"
                // check.
                DirectoryHolder holder(c.holder, old);
                ASSERT_TRUE(holder.holds()) << round;
                if (c.sameName) {
                    removeTree(old);
                } else {
                    ASSERT_EQ(rmdir(old.c_str()), 0) << round << ": " << std::strerror(errno);
                }
                // Problems are recorded rather than asserted, so all rounds run.
                if (mkdir(fresh.c_str(), 0755) != 0)
                    problem = std::string("mkdir: ") + std::strerror(errno);
                if (problem.empty()) problem = createInside(fresh, "held");
                // The removed directory itself refuses a create, as on a disk.
                if (problem.empty() && holder.descriptor() >= 0) {
                    // Creating inside the removed directory through its descriptor must fail with
                    // ENOENT. Success or any other errno is a problem.
                    int fd = openat(holder.descriptor(), "x", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd >= 0 || errno != ENOENT)
                        problem = std::string("create in the removed directory: ") +
                                  (fd >= 0 ? "made" : std::strerror(errno));
                    if (fd >= 0) ::close(fd);
                }
            }
            // And once nothing holds the old one any more.
            if (problem.empty()) problem = createInside(fresh, "after");
            // The post-increment keeps only the first round's problem text.
            if (!problem.empty() && failures++ == 0) first = problem;
            // Clears fresh, and with it the reused name in same-name mode, so the next round's
            // mkdir of old can succeed.
            removeTree(fresh);
        }
        EXPECT_EQ(failures, 0) << "of " << kRounds << " rounds; the first: " << first;
        removeTree(base);
    }
}

// Two writers replace `target` by renaming new files over it; readers open
// and read it, an appender appends to it. Each file holds its number and
// whatever was appended; the writers note each file's inode number before
// it takes the name. Some new files are decoys that never take the name:
// nothing may ever land in them.
TYPED_TEST(NodeConformance, ReplacingByRenameIsAtomicForReadersAndWriters) {
    const std::string target = this->at("target");
    std::mutex numbersMutex;
    // Readers look up fstat's inode number here to learn which file number that inode was given.
    std::unordered_map<ino_t, uint64_t> numbers;  // inode number -> file number
    // For number 27 this gives "file 27\n" padded with 'b' to 91 bytes plus "\n", 92 bytes in all.
    // The longest, 64+2999+1 bytes, fits in the readers' 8192-byte buffer.
    auto contentOf = [](uint64_t number) {
        std::string s = "file " + std::to_string(number) + "\n";
        s.resize(64 + number % 3000, static_cast<char>('a' + number % 26));
        return s + "\n";
    };
    {
        // File 0 sits under the name before any thread starts, so readers always find something
        // there.
        int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string first = contentOf(0);
        ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ::close(fd);
        numbers[st.st_ino] = 0;
    }

    // Writer w numbers its files 1+w*1500 up to (w+1)*1500: 1..1500 and 1501..3000. The ranges
    // never overlap and never reach 0, so each temp name is unique for O_EXCL.
    constexpr int kWriters = 2, kReaders = 4, kReplacements = 1500;
    // Readers and the appender loop until both writers have finished.
    std::atomic<int> writersLeft{kWriters};
    std::mutex problemsMutex;
    std::map<std::string, int> problems;  // what went wrong -> how often
    auto problem = [&](const std::string& what) {
        std::lock_guard lock(problemsMutex);
        ++problems[what];
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < kReplacements; ++r) {
                const uint64_t number = 1 + static_cast<uint64_t>(w) * kReplacements + r;
                const std::string temp = this->at("tmp." + std::to_string(number));
                const std::string bytes = contentOf(number);
                int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
                if (fd < 0) {
                    problem(std::string("writer create: ") + std::strerror(errno));
                    continue;
                }
                struct stat st {};
                if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                    fstat(fd, &st) != 0)
                    problem("writer write");
                ::close(fd);
                {
                    // Noted before the rename, so a reader that finds this inode under the name
                    // can already look it up.
                    std::lock_guard lock(numbersMutex);
                    numbers[st.st_ino] = number;
                }
                // Every fourth file per writer, 375 each, is a decoy.
                if (r % 4 == 3) {
                    // A decoy: read back whole, then removed.
                    std::string back(bytes.size() + 64, '\0');
                    fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
                    ssize_t n = fd < 0 ? -1 : pread(fd, back.data(), back.size(), 0);
                    if (fd >= 0) ::close(fd);
                    if (n < 0 || back.substr(0, static_cast<size_t>(n)) != bytes)
                        problem("a file that never had the name changed");
                    unlink(temp.c_str());
                } else if (rename(temp.c_str(), target.c_str()) != 0) {
                    problem(std::string("rename: ") + std::strerror(errno));
                }
            }
            --writersLeft;
        });
    }
    std::atomic<long> reads{0}, appends{0};
    for (int k = 0; k < kReaders; ++k) {
        threads.emplace_back([&] {
            std::string buf(8192, '\0');
            while (writersLeft > 0) {
                int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    problem(std::string("open: ") + std::strerror(errno));
                    continue;
                }
                struct stat st;
                // -2 marks a failed fstat, apart from pread's -1.
                ssize_t n = fstat(fd, &st) == 0 ? pread(fd, buf.data(), buf.size(), 0) : -2;
                if (n < 0) {
                    problem(n == -2 ? "fstat" : std::string("read: ") + std::strerror(errno));
                } else if (n == 0) {
                    problem("an empty read");
                } else {
                    const std::string got(buf.data(), static_cast<size_t>(n));
                    // Parses the number after the five-character "file " prefix.
                    uint64_t number = std::strtoull(got.c_str() + 5, nullptr, 10);
                    bool known;
                    uint64_t noted = 0;
                    {
                        std::lock_guard lock(numbersMutex);
                        auto it = numbers.find(st.st_ino);
                        known = it != numbers.end();
                        if (known) noted = it->second;
                    }
                    // Only the start is compared with the expected contents, so bytes appended
                    // after them pass. Then the parsed number must match the one noted for fstat's
                    // inode, and the size must cover the contents.
                    if (got.rfind("file ", 0) != 0 ||
                        got.compare(0, contentOf(number).size(), contentOf(number)) != 0)
                        problem("contents not of any file written");
                    else if (!known || noted != number)
                        problem("contents of another inode than fstat's");
                    else if (st.st_size < static_cast<off_t>(contentOf(number).size()))
                        problem("a size shorter than the contents");
                    // Every non-empty read counts, whether or not it raised a problem.
                    ++reads;
                }
                ::close(fd);
            }
        });
    }
    threads.emplace_back([&] {
        while (writersLeft > 0) {
            // O_APPEND opens whichever file holds the name at that moment. The decoy check fails
            // if an append ever lands in a file that never had the name.
            int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                problem(std::string("open to append: ") + std::strerror(errno));
                continue;
            }
            if (write(fd, "+\n", 2) != 2) problem(std::string("append: ") + std::strerror(errno));
            ::close(fd);
            ++appends;
        }
    });
    for (auto& t : threads) t.join();

    std::string all;
    // Builds a "what xN; " summary for the failure message.
    for (const auto& [what, count] : problems) all += what + " x" + std::to_string(count) + "; ";
    EXPECT_TRUE(problems.empty()) << all << "of " << reads << " reads and " << appends
                                  << " appends";
    // Shows that readers and the appender actually ran while the writers were busy.
    EXPECT_GT(reads, 0);
    EXPECT_GT(appends, 0);
}

// A program that holds a file changes that file through its descriptor
// (mode, times, extended attributes) after its name is gone or has passed
// to another file, and the item under the name now is left as it is.
TYPED_TEST(NodeConformance, ADescriptorChangesItsOwnFileWhateverBecameOfItsName) {
    // The same descriptor changes are checked after an unlink and after another file is renamed
    // over the name.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "renamed over" : "removed");
        const std::string target = this->at(replaced ? "replaced" : "removed");
        const std::string other = this->at("other");
        int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, "held", 4), 4);
        if (replaced) {
            int o = ::open(other.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(o, 0) << std::strerror(errno);
            ::close(o);
            ASSERT_EQ(rename(other.c_str(), target.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(unlink(target.c_str()), 0) << std::strerror(errno);
        }
        EXPECT_EQ(fchmod(fd, 0640), 0) << std::strerror(errno);
        // UTIME_OMIT leaves the access time alone; the modification time becomes 1000000000
        // seconds.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        EXPECT_EQ(futimens(fd, times), 0) << std::strerror(errno);
        EXPECT_EQ(fsetxattr(fd, "user.kept", "v1", 2, 0), 0) << std::strerror(errno);
        EXPECT_EQ(fsetxattr(fd, "user.dropped", "v2", 2, 0), 0) << std::strerror(errno);
        EXPECT_EQ(fremovexattr(fd, "user.dropped"), 0) << std::strerror(errno);
        char names[256] = {}, value[16] = {};
        // 10 is "user.kept" plus its terminating NUL. "user.dropped" must no longer be listed.
        EXPECT_EQ(flistxattr(fd, names, sizeof names), 10) << std::strerror(errno);
        EXPECT_STREQ(names, "user.kept");
        EXPECT_EQ(fgetxattr(fd, "user.kept", value, sizeof value), 2) << std::strerror(errno);
        EXPECT_STREQ(value, "v1");
        struct stat held;
        ASSERT_EQ(fstat(fd, &held), 0);
        // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(held.st_mode & 07777, 0640u);
        EXPECT_EQ(held.st_mtime, 1000000000);
        // Still the four bytes "held" written before the name went away.
        EXPECT_EQ(held.st_size, 4);
        ::close(fd);
        // The empty file now under the name keeps mode 0644, its own modification time, size 0 and
        // no extended attributes.
        if (replaced) {
            struct stat now;
            ASSERT_EQ(stat(target.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & 07777, 0644u);
            EXPECT_NE(now.st_mtime, 1000000000);
            EXPECT_EQ(now.st_size, 0);
            EXPECT_EQ(listxattr(target.c_str(), names, sizeof names), 0);
        }
    }
}

}  // namespace
