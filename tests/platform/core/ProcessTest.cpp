#include "platform/core/Process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FreshProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::set<int> openDescriptors(const std::string& fdFolder) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fdFolder, ec))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// Descriptors of ours that are not close-on-exec (a /dev/null, a socket pair
// and a pipe, as a running instance had) never reach a program we start.
// The child's descriptors are read from here while it sleeps: a child that
// lists its own folder holds one more for the listing.
TEST(Process, ChildInheritsOnlyTheStandardDescriptors) {
    int null = open("/dev/null", O_RDONLY);
    int sockets[2], pipeFds[2];
    ASSERT_GE(null, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(fcntl(pipeFds[1], F_GETFD) & FD_CLOEXEC, 0);

    platform::Error error;
    const pid_t pid = platform::spawnProcess({"sleep", "30"}, &error);
    ASSERT_GT(pid, 0) << error.description;
    std::set<int> standard;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) != -1) standard.insert(fd);
    // The new program's loader opens its libraries for a moment as it
    // starts; an inherited descriptor stays, so the listing is read again
    // until it is the standard three or time is up.
    std::set<int> child;
    for (int i = 0; i < 200; ++i) {
        child = openDescriptors("/proc/" + std::to_string(pid) + "/fd");
        if (child == standard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(platform::waitForProcess(pid), 128 + SIGKILL);
    EXPECT_EQ(child, standard);
    for (int fd : {null, sockets[0], sockets[1], pipeFds[0], pipeFds[1]}) close(fd);
}

TEST(Process, RunReportsStatusAndFailureToStart) {
    EXPECT_EQ(platform::runProcess({"sh", "-c", "exit 7"}), 7);
    platform::Error error;
    EXPECT_EQ(platform::runProcess({"/nonexistent/program"}, &error), std::nullopt);
    EXPECT_EQ(error.code, ENOENT);
}

// A program runs when a process's executable is its file, or when an
// interpreter runs it as a script; until then, and once those end, it does
// not.
TEST(Process, FindsARunningProgramByItsFileOrAsAScript) {
    testsupport::TempDir tmp;
    const fs::path program = tmp.path() / "store", script = tmp.path() / "store-script",
                   idle = tmp.path() / "idle";
    fs::copy_file("/bin/sleep", program);
    fs::copy_file("/bin/sleep", idle);
    std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
    for (const auto& p : {program, script, idle}) fs::permissions(p, fs::perms::owner_all);
    EXPECT_FALSE(platform::isProgramRunning(program.string()));
    EXPECT_FALSE(platform::isProgramRunning(script.string()));

    const pid_t pids[] = {platform::spawnProcess({program.string(), "600"}),
                          platform::spawnProcess({script.string()})};
    for (pid_t pid : pids) ASSERT_GT(pid, 0);
    // A spawn returns before the new program (or a script's interpreter)
    // shows in /proc: look again for a while.
    auto seen = [](const fs::path& p) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!platform::isProgramRunning(p.string())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    EXPECT_TRUE(seen(program));
    EXPECT_TRUE(seen(script));
    EXPECT_FALSE(platform::isProgramRunning(idle.string()));
    EXPECT_FALSE(platform::isProgramRunning((tmp.path() / "missing").string()));
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        platform::waitForProcess(pid);
    }
    EXPECT_FALSE(platform::isProgramRunning(program.string()));
    EXPECT_FALSE(platform::isProgramRunning(script.string()));
}

// Mounts made in a mount namespace of the test's own (unshared in a fresh
// process), so that none outlives it; undone before the folders go.
class PrivateMounts {
  public:
    // False (with the reason) where this process may not mount.
    static bool enter(std::string* reason) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *reason = std::string("no private mounts here: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~PrivateMounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    bool tmpfs(const fs::path& at) {
        return add(mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), at);
    }
    bool bind(const fs::path& at) {
        return add(mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), at);
    }

  private:
    bool add(int rc, const fs::path& at) {
        if (rc == 0) points_.push_back(at);
        return rc == 0;
    }
    std::vector<fs::path> points_;
};

// $APPIMAGE names the program only while this executable runs from inside
// $APPDIR, and $APPDIR is a mount's root: both are inherited by whatever
// another image's process starts, and a stray one ("/", the home folder)
// must not make another program of this one.
TEST(ApplicationPath, InheritedImageVariablesNameAnotherProgram) {
    if (!testsupport::inFreshProcess()) return;
    std::string reason;
    if (!PrivateMounts::enter(&reason)) GTEST_SKIP() << reason;
    testsupport::TempDir tmp;
    PrivateMounts mounts;
    // An image's folder is its own file system; a bind mount of a folder is
    // a mount on the same one (the kernel flags it, or the mount table lists
    // it, the space in its name escaped).
    const fs::path appDir = tmp.path() / "mount_other", bound = tmp.path() / "bound here",
                   plain = tmp.path() / "plain";
    for (const auto& dir : {appDir, bound, plain}) fs::create_directories(dir);
    ASSERT_TRUE(mounts.tmpfs(appDir)) << std::strerror(errno);
    ASSERT_TRUE(mounts.bind(bound)) << std::strerror(errno);
    const fs::path inside = appDir / "usr/bin/Tessaro", inBound = bound / "usr/bin/Tessaro",
                   inPlain = plain / "usr/bin/Tessaro", outside = tmp.path() / "Tessaro",
                   sibling = tmp.path() / "mount_other_sibling/Tessaro";
    for (const auto& exe : {inside, inBound, inPlain, outside, sibling}) {
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "x";
    }
    const std::string image = "/home/u/Other.AppImage";

    struct Case {
        const char* name;
        fs::path exe;
        const char* appImage;
        std::string appDir;
        std::string expected;
    } cases[] = {
        {"no variables", outside, nullptr, "", outside.string()},
        {"image without folder", outside, image.c_str(), "", outside.string()},
        {"outside the folder", outside, image.c_str(), appDir.string(), outside.string()},
        {"folder name only a prefix", sibling, image.c_str(), appDir.string(), sibling.string()},
        {"folder gone", inside, image.c_str(), (tmp.path() / "gone").string(), inside.string()},
        {"inside the folder", inside, image.c_str(), appDir.string(), image},
        {"inside, folder named with a trailing slash", inside, image.c_str(), appDir.string() + "/",
         image},
        {"inside a bind mount", inBound, image.c_str(), bound.string(), image},
        {"an ancestor that is no mount", inPlain, image.c_str(), plain.string(), inPlain.string()},
        {"the ancestor of every program", inPlain, image.c_str(), "/", inPlain.string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::applicationPathFor(c.exe.string(), c.appImage,
                                               c.appDir.empty() ? nullptr : c.appDir.c_str()),
                  c.expected)
            << c.name;
    }
}

// The running program's own folder is its ancestor on its file system, but
// no mount: wherever the build lives, a foreign image is not this program.
TEST(ApplicationPath, RunningProgramIgnoresForeignImage) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    struct stat folder, parent;
    ASSERT_EQ(::stat(self.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(self.parent_path().parent_path().c_str(), &parent), 0);
    ASSERT_EQ(folder.st_dev, parent.st_dev) << "the test program's folder is a mount of its own";
    for (const std::string& appDir : {self.parent_path().string(), std::string("/")}) {
        ::setenv("APPIMAGE", "/somewhere/Other.AppImage", 1);
        ::setenv("APPDIR", appDir.c_str(), 1);
        const std::string path = platform::applicationPath();
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
        EXPECT_EQ(path, self.string()) << appDir;
    }
}

}  // namespace
