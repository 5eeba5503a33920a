// Making the reporter's folders private: new folders are never open to
// others, and older ones are closed without reaching through links.

#include "reporter/VXMPrivateFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat info {};
    return lstat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

}  // namespace

TEST(PrivateFiles, NewFoldersArePrivateWhateverTheUmask) {
    testsupport::TempDir dir;
    for (mode_t mask : {mode_t{000}, mode_t{022}, mode_t{0700}}) {
        SCOPED_TRACE(mask);
        const mode_t previous = umask(mask);
        const fs::path deep = dir / ("m" + std::to_string(mask)) / "a/b";
        const bool made = VXMCreatePrivateDirectory(deep.string());
        umask(previous);
        ASSERT_TRUE(made);
        for (const fs::path& p : {deep, deep.parent_path(), deep.parent_path().parent_path()})
            EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    // An existing folder is closed; a file in the way is an error.
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    EXPECT_TRUE(VXMCreatePrivateDirectory((dir / "open").string()));
    EXPECT_EQ(modeOf(dir / "open"), 0700u);
    testsupport::writeFile(dir / "file", "x");
    EXPECT_FALSE(VXMCreatePrivateDirectory((dir / "file").string()));
    EXPECT_FALSE(VXMCreatePrivateDirectory((dir / "file/below").string()));
}

TEST(PrivateFiles, OlderTreesAreClosedWithoutFollowingLinks) {
    testsupport::TempDir dir;
    const fs::path root = dir / "data";
    fs::create_directories(root / "sendable");
    testsupport::writeFile(root / "sendable/r.vxm", "report");
    testsupport::writeFile(root / "session.vxmlog", "log");
    testsupport::writeFile(dir / "elsewhere", "not ours");
    fs::create_directories(dir / "elsewhere-folder");
    fs::create_symlink(dir / "elsewhere", root / "link");
    fs::create_directory_symlink(dir / "elsewhere-folder", root / "folder-link");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
    for (const fs::path& p : {root, root / "sendable", dir / "elsewhere-folder"})
        fs::permissions(p, fs::perms(0755));
    for (const fs::path& p : {root / "sendable/r.vxm", root / "session.vxmlog", dir / "elsewhere"})
        fs::permissions(p, fs::perms(0666));

    VXMMakeTreePrivate(root.string());

    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "sendable"), 0700u);
    EXPECT_EQ(modeOf(root / "sendable/r.vxm"), 0600u);
    EXPECT_EQ(modeOf(root / "session.vxmlog"), 0600u);
    // What the links lead to is not ours to change; a FIFO is left as it is.
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0666u);
    EXPECT_EQ(modeOf(dir / "elsewhere-folder"), 0755u);
    EXPECT_EQ(modeOf(root / "fifo"), 0644u);
}
