// A folder on a disk that ignores letter case and keeps no extended
// attributes (exFAT, as on USB sticks and SD cards), served as a volume.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "folder/FolderPaths.h"
#include "mounting/LoopbackFixture.h"
#include "support/ExFatDisk.h"

using loopbacktest::MountedFolder;

namespace {

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A new name that differs only in letter case renames the item itself, a
// file or a directory, with its bytes; `mv` does it as on a local disk. A
// rename that must not replace refuses, and a plain one over another file
// spelled alike replaces that file, as the disk's own rename does.
TEST(CaseIgnoringDisk, RenamesThatChangeOnlyLetterCase) {
    testsupport::ExFatDisk disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    loopbacktest::Preparation onDisk;
    onDisk.disk = disk.path();
    MountedFolder m({}, onDisk);
    ASSERT_TRUE(m.volume && m.volume->isMounted());
    testsupport::writeFile(m.at("Name.txt"), "letter");
    testsupport::writeFile(m.at("Other.txt"), "other");
    ASSERT_EQ(mkdir(m.at("Sub").c_str(), 0755), 0);
    testsupport::writeFile(m.at("Sub/File.txt"), "inside");
    const struct {
        const char *from, *to;
        unsigned flags;
        int err;
    } cases[] = {
        {"Name.txt", "name.txt", 0, 0},
        {"Sub", "sub", 0, 0},
        {"sub/File.txt", "sub/FILE.TXT", 0, 0},
        {"name.txt", "NAME.txt", RENAME_NOREPLACE, EEXIST},
        {"Other.txt", "NAME.txt", RENAME_NOREPLACE, EEXIST},
        {"Other.txt", "OTHER.TXT", 0, 0},
        {"sub", "Sub", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const int rc = static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, m.at(c.from).c_str(),
                                                AT_FDCWD, m.at(c.to).c_str(), c.flags));
        EXPECT_EQ(rc == 0 ? 0 : errno, c.err);
    }
    EXPECT_EQ(std::system(("cd '" + m.mnt + "' && mv name.txt Name.TXT").c_str()), 0);
    EXPECT_EQ(listing(m.mnt), (std::vector<std::string>{"Name.TXT", "OTHER.TXT", "Sub"}));
    EXPECT_EQ(listing(m.at("Sub")), (std::vector<std::string>{"FILE.TXT"}));
    EXPECT_EQ(testsupport::readFile(m.at("Name.TXT")), "letter");
    EXPECT_EQ(testsupport::readFile(m.at("OTHER.TXT")), "other");
    EXPECT_EQ(testsupport::readFile(m.at("Sub/FILE.TXT")), "inside");

    // Over another file spelled alike: that one is replaced, once.
    EXPECT_EQ(rename(m.at("OTHER.TXT").c_str(), m.at("NAME.txt").c_str()), 0);
    const auto names = listing(m.mnt);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(FolderPaths::foldCase(names[0]), "name.txt");
    EXPECT_EQ(testsupport::readFile(m.at(names[0])), "other");
    EXPECT_EQ(names[1], "Sub");
}

}  // namespace
