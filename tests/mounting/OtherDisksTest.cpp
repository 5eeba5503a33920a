// Volumes of folders on disks of other kinds: exFAT (as on USB sticks and SD
// cards), which ignores letter case and keeps no extended attributes, and a
// disk that keeps no attributes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "folder/FolderPaths.h"
#include "folder/reader/StepKills.h"
#include "mounting/LoopbackFixture.h"
#include "support/ExFatDisk.h"
#include "support/NoXattrDir.h"

using loopbacktest::MountedFolder;
using loopbacktest::UnlockedFolder;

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

std::string pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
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

// Another program dies inside a shrink of a file, which the volume then
// renames (over another file, exchanged with it, or with its directory):
// the change is finished first, so the file reads whole under its new name
// (the old bytes or the new ones) and no record is left behind.
// Where the disk keeps no extended attributes the record is a file named by
// the file's path; on a disk with them it goes with the file.
TEST(VolumeRename, FinishesALengthChangeADeadProgramLeft) {
    const std::string old = pattern(1500, 5);
    enum class Disk { ExFat, NoAttributes, Attributes };
    for (const Disk kind : {Disk::ExFat, Disk::NoAttributes, Disk::Attributes}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::unique_ptr<testsupport::ExFatDisk> exfat;
        std::unique_ptr<testsupport::NoXattrDir> bare;
        std::filesystem::path disk;
        if (kind == Disk::ExFat) {
            exfat = std::make_unique<testsupport::ExFatDisk>();
            if (!exfat->ok()) {
                std::printf("exFAT left out: %s\n", exfat->why().c_str());
                continue;
            }
            disk = exfat->path();
        } else if (kind == Disk::NoAttributes) {
            bare = std::make_unique<testsupport::NoXattrDir>();
            if (!bare->ok()) {
                std::printf("a disk without attributes left out: %s\n", bare->why().c_str());
                continue;
            }
            disk = bare->path();
        }
        loopbacktest::Preparation onDisk;
        onDisk.disk = disk;
        UnlockedFolder u(onDisk);
        const std::string mnt = (u.dir / "mnt").string();
        std::filesystem::create_directories(mnt);
        u.loopback->setMountPath(mnt);
        const struct {
            const char *what, *file, *from, *to;
            unsigned flags;
            const char* after;
        } moves[] = {
            {"renamed over another file", "doc", "doc", "other", 0, "other"},
            {"exchanged with another file", "doc", "doc", "other", RENAME_EXCHANGE, "other"},
            {"its directory renamed", "dir/doc", "dir", "dir2", 0, "dir2/doc"},
        };
        for (const auto& move : moves) {
            // exFAT's driver exchanges no names.
            if (move.flags == RENAME_EXCHANGE && kind == Disk::ExFat) continue;
            SCOPED_TRACE(move.what);
            bool finished = false;
            for (int step = 1; !finished; ++step) {
                SCOPED_TRACE(step);
                ASSERT_LT(step, 20) << "the shrink never ran to its end";
                std::filesystem::create_directory(u.folder / "dir");
                const std::string file = std::string("/") + move.file;
                ASSERT_NO_FATAL_FAILURE(loopbacktest::writeThroughHandle(*u.fs, file, old));
                ASSERT_NO_FATAL_FAILURE(loopbacktest::writeThroughHandle(*u.fs, "/other", "x"));
                // Before the volume is up, so that the child copies no lock
                // held by a request.
                finished = stepkills::runsPastStep(step, [&] {
                    auto f = u.fs->openFileAtPath(file, false, false);
                    return f && u.fs->truncateFile(f, 1000);
                });

                {
                    platform::UserFileSystem volume(u.loopback);
                    platform::Error err;
                    ASSERT_TRUE(volume.mountAtPath(mnt, {"volname=Docs-decrypted"}, &err))
                        << err.description;
                    EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, (mnt + "/" + move.from).c_str(),
                                      AT_FDCWD, (mnt + "/" + move.to).c_str(), move.flags),
                              0);
                    const std::string now = testsupport::readFile(mnt + "/" + move.after);
                    EXPECT_TRUE(now == old || now == old.substr(0, 1000)) << now.size();
                    if (!volume.unmount()) umount2(mnt.c_str(), MNT_DETACH);
                    volume.waitUntilUnmounted();
                }
                for (const auto& name : listing(u.folder.string()))
                    EXPECT_FALSE(FolderPaths::isResizeRecordName(name)) << name;
                for (const char* name : {"doc", "other", "dir", "dir2"})
                    std::filesystem::remove_all(u.folder / name);
            }
        }
    }
}

}  // namespace
