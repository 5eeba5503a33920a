/*
 * Exercises QVFileSystem, which unlocks an encrypted folder with a user name and password and then
 * serves its files by folder-relative paths. The tests use real directories under a temporary
 * directory. A fixture builds a folder with one admin user and a plain "sub" directory. Most tests
 * mount a handle on it, drive open, read, write, truncate, rename and listing calls, then check
 * the result both through the handle and on the raw disk. Some tests check that the folder's
 * database and its journal stay out of listings and out of reach of file calls. Others mount small
 * tmpfs volumes, or run calls on a background thread with a deadline, so that a call that blocks
 * ends the run instead of hanging it.
 */
#include "FileSystem/QVFileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "Database/MoxConfigDatabase.h"
#include "folder/FolderPaths.h"
#include "folder/reader/StepKills.h"
#include "support/FolderBuilder.h"
#include "support/NoXattrDir.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Gives deterministic bytes: the same n and seed always yield the same vector, so a test can keep
// one copy and compare the round trip against it.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // The cast keeps only the low 8 bits of each 32-bit mt19937 output.
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Every path below `dir` with its bytes ("/" for directories).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to dir, so two snapshots of one tree compare equal wherever the
    // temporary directory lives; any entry created, removed or rewritten below dir makes them
    // differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "/" : testsupport::readFile(e.path());
    }
    return out;
}

// Each test gets a fresh tmp_ holding box.zel, a folder with the single user ann/secret, long name
// "Ann A.". tmp_ is declared before folder_, so it exists by the time SetUp derives folder_ from
// it.
class QVFileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = tmp_ / "box.zel";
        auto f = testsupport::makeEncryptedFolder(folder_, {{"ann", "secret", "Ann A."}});
        ASSERT_TRUE(f);
        // Drops whatever the builder returned, so tests start with only the folder on disk and no
        // object from its creation still alive.
        f.reset();
        // "sub" is made straight on disk after the folder exists, and the handle still lists and
        // uses it as an ordinary directory.
        fs::create_directories(folder_ / "sub");
    }

    // Mounts with the fixture's one user; callers assert on the result.
    bool mount(QVFileSystem& h) {
        return h.mountEncryptedFolder(folder_.string(), "ann", "secret");
    }

    testsupport::TempDir tmp_;
    fs::path folder_;
};

// Each case uses a fresh handle, so no case sees state left by an earlier one. An absent argument
// (nullopt) gets EINVAL. A folder that exists but rejects the credentials still fills in uuid(). A
// wrong password and an unknown user both give 1326, so the two are not told apart. The user name
// matches regardless of case ("ANN" mounts).
TEST_F(QVFileSystemTest, MountTable) {
    // "plain" is a regular file, so the "not a directory" case gets ENOTDIR rather than the ENOENT
    // of a missing path.
    testsupport::writeFile(tmp_ / "plain", "x");
    struct Case {
        const char* name;
        std::optional<std::string> path, user, password;
        bool mounts;
        bool uuidSet;
        long code;
    };
    // p also serves as the expected volumePath after each successful mount.
    const std::string p = folder_.string();
    const Case cases[] = {
        {"no user", p, std::nullopt, "secret", false, false, EINVAL},
        {"no path", std::nullopt, "ann", "secret", false, false, EINVAL},
        {"no password", p, "ann", std::nullopt, false, false, EINVAL},
        {"missing folder", (tmp_ / "nope").string(), "ann", "secret", false, false, ENOENT},
        {"not a directory", (tmp_ / "plain").string(), "ann", "secret", false, false, ENOTDIR},
        {"wrong password", p, "ann", "guess", false, true, 1326},
        {"wrong user", p, "bob", "secret", false, true, 1326},
        {"user name in other case", p, "ANN", "secret", true, true, 0},
        {"right password", p, "ann", "secret", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVFileSystem h;
        platform::Error err;
        EXPECT_EQ(h.mountEncryptedFolder(c.path, c.user, c.password, &err), c.mounts);
        EXPECT_EQ(h.isMounted(), c.mounts);
        EXPECT_EQ(h.uuid().has_value(), c.uuidSet);
        if (c.uuidSet) {
            // 36 characters is the textual UUID form: 32 hex digits and four hyphens.
            EXPECT_EQ(h.uuid()->size(), 36u);
        }
        // err is only checked on failure; a successful mount's err contents are not examined.
        if (!c.mounts) {
            EXPECT_EQ(err.code, c.code) << err.description;
        }
        if (c.mounts) {
            EXPECT_EQ(h.volumePath(), p);
            EXPECT_EQ(h.encryptionName(), "AES 256");
            EXPECT_TRUE(h.isCreatedOnMac());
        }
    }
}

// A failed mount leaves a live one serving its files.
TEST_F(QVFileSystemTest, FailedMountKeepsTheLiveOne) {
    // The file written before the two failed mounts is read back afterwards through the same open
    // file, which shows the failed attempts neither unmounted nor replaced the live folder.
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    // Across these tests the arguments after the path are used as (read-only, create): here a new
    // file is created for writing.
    auto f = h.openFileAtPath("/note.txt", false, true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(h.writeData({'h', 'i'}, f));
    EXPECT_FALSE(h.mountEncryptedFolder(folder_.string(), "ann", "wrong"));
    EXPECT_FALSE(h.mountEncryptedFolder((tmp_ / "nope").string(), "ann", "secret"));
    EXPECT_TRUE(h.isMounted());
    uint8_t buf[4];
    size_t got = 0;
    ASSERT_TRUE(h.readFile(f, 0, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, buf + got), "hi");
    h.closeFile(f);
    h.unmount();
    EXPECT_FALSE(h.isMounted());
    // volumePath still names the folder after unmount, but file calls are refused.
    EXPECT_EQ(h.volumePath(), folder_.string());
    // The same path without a leading slash; elsewhere both spellings reach the same file.
    EXPECT_FALSE(h.openFileAtPath("note.txt", true, false));
}

TEST_F(QVFileSystemTest, ListingHidesTheDatabase) {
    // Alongside the fixture's real database at the root, this adds a lower-case journal name at
    // the root and a database name inside "sub". It tests hiding by name, in any letter case, and
    // only at the root.
    for (const char* name :
         {"a.txt", ".hidden", "Icon\r", "_qxcfg.mox-journal", "sub/_QXCFG.MOX", "sub/b"})
        testsupport::writeFile(folder_ / name, "x");
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    // Returns the sorted filePath() values, which are folder-relative without a leading slash
    // ("sub/b"), so listing order does not matter. A failed listing is recorded and yields an
    // empty vector.
    auto names = [&](const std::string& dir, bool invisibles) {
        std::vector<std::string> out;
        auto list = h.contentsOfDirectoryAtPath(dir, invisibles);
        EXPECT_TRUE(list);
        if (list)
            for (const auto& f : *list) out.push_back(f->filePath());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Without invisibles the dot file and "Icon\r" drop out. With them they appear, but the
    // database and journal names stay hidden either way.
    EXPECT_EQ(names("/", false), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(names("", true), (std::vector<std::string>{".hidden", "Icon\r", "a.txt", "sub"}));
    // Only the root holds the folder's own files: below it the names are a user's.
    EXPECT_EQ(names("/sub/", false), (std::vector<std::string>{"sub/_QXCFG.MOX", "sub/b"}));
    // Listing a regular file, or a path climbing above the root, gives no value at all rather than
    // an empty list.
    EXPECT_FALSE(h.contentsOfDirectoryAtPath("a.txt", false));
    EXPECT_FALSE(h.contentsOfDirectoryAtPath("..", false));

    bool isDir = false;
    // The optional out-parameter reports whether the item is a directory; "/" and "sub" both are.
    EXPECT_TRUE(h.fileExistsAtPath("/", &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_TRUE(h.fileExistsAtPath("sub", &isDir));
    EXPECT_TRUE(isDir);
    // The database is hidden from existence checks as well as from listings.
    EXPECT_FALSE(h.fileExistsAtPath("_QXCFG.MOX"));
    auto a = h.fileAtPath("/a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fileName(), "a.txt");
    EXPECT_EQ(a->fileSize(), 1u);
    EXPECT_TRUE(a->modificationDate().has_value());
    // An absent path stands for the root, whose filePath() is empty.
    EXPECT_EQ(h.fileAtPath(std::nullopt)->filePath(), "");
    // a.txt, Icon\r, sub/_QXCFG.MOX and sub/b: nothing hidden, the root's database names only.
    EXPECT_EQ(h.calculateItemSize("/"), 4u);
    // Each file written holds one byte, so 4 and 2 match both a count of files and a total of
    // bytes; directories add nothing to either.
    EXPECT_EQ(h.calculateItemSize("sub"), 2u);
}

// Each refused operation must return false and leave the whole temporary tree as it was, including
// "outside" beside the folder. The cases cover the root, empty and absent paths, the database and
// journal names in mixed case, ".." escapes and a rename onto an existing name.
TEST_F(QVFileSystemTest, RefusalsChangeNothing) {
    testsupport::writeFile(folder_ / "a.txt", "A");
    testsupport::writeFile(folder_ / "b.txt", "B");
    testsupport::writeFile(tmp_ / "outside", "O");
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    // The snapshot is of tmp_, not folder_, so an escape that lands beside the folder is also
    // caught.
    const auto before = snapshot(tmp_.path());
    struct Case {
        const char* name;
        std::function<bool()> op;
    };
    const Case cases[] = {
        {"remove root", [&] { return h.removeItemAtPath("/"); }},
        {"remove empty", [&] { return h.removeItemAtPath(""); }},
        {"remove nil", [&] { return h.removeItemAtPath(std::nullopt); }},
        {"remove database", [&] { return h.removeItemAtPath("/_QXCFG.MOX"); }},
        {"remove outside", [&] { return h.removeItemAtPath("../outside"); }},
        {"mkdir root", [&] { return h.createDirectoryAtPath("") != nullptr; }},
        {"mkdir outside", [&] { return h.createDirectoryAtPath("sub/../../x") != nullptr; }},
        {"move onto existing", [&] { return h.renameFileFromPath("a.txt", "/b.txt"); }},
        {"move onto database", [&] { return h.renameFileFromPath("a.txt", "_qxcfg.MOX"); }},
        {"move database", [&] { return h.renameFileFromPath("_QXCFG.MOX", "c"); }},
        {"move root", [&] { return h.renameFileFromPath("/", "c"); }},
        {"move out", [&] { return h.renameFileFromPath("a.txt", "../a.txt"); }},
        {"create outside", [&] { return h.openFileAtPath("../new", false, true) != nullptr; }},
        {"open database", [&] { return h.openFileAtPath("_QXCFG.MOX", false, true) != nullptr; }},
        {"create journal",
         [&] { return h.openFileAtPath("_QXCFG.MOX-journal", false, true) != nullptr; }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.op()) << c.name;
        // Compared after every case, so the trace names the exact operation that changed
        // something.
        EXPECT_EQ(snapshot(tmp_.path()), before) << c.name;
    }
    // The same operations on ordinary names do their work.
    EXPECT_TRUE(h.renameFileFromPath("a.txt", "sub/a.txt"));
    EXPECT_TRUE(h.createDirectoryAtPath("sub/new"));
    // By now "sub" holds a.txt and "new", so removal takes a non-empty directory with it.
    EXPECT_TRUE(h.removeItemAtPath("sub"));
    EXPECT_FALSE(fs::exists(folder_ / "sub"));
}

TEST_F(QVFileSystemTest, UsersWithoutUnlocking) {
    {
        QVFileSystem admin;
        ASSERT_TRUE(mount(admin));
        // bob is added with no key ID; the list read later shows a 36-character keyID for him.
        EXPECT_TRUE(admin.addUser(QVFpUser(std::nullopt, "bob", "Bob B.", false), "bobpw"));
        auto me = admin.authenticatedUser();
        ASSERT_TRUE(me);
        EXPECT_EQ(me->shortUserName(), "ann");
    }
    QVFileSystem locked;
    // This handle is never mounted, yet it reads names, long names and admin flags from the folder
    // on disk.
    auto users = locked.usersForFolderAtPath(folder_.string());
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].shortUserName(), "ann");
    EXPECT_EQ(users[0].longUserName(), "Ann A.");
    EXPECT_TRUE(users[0].isAdmin());
    EXPECT_EQ(users[1].shortUserName(), "bob");
    EXPECT_FALSE(users[1].isAdmin());
    EXPECT_EQ(users[1].keyID()->size(), 36u);
    EXPECT_FALSE(locked.isMounted());
    // A folder that does not exist yields an empty list, not an error.
    EXPECT_TRUE(locked.usersForFolderAtPath((tmp_ / "nope").string()).empty());

    QVFileSystem bob;
    ASSERT_TRUE(bob.mountEncryptedFolder(folder_.string(), "bob", "bobpw"));
    // A copy of bob's record as read while locked, key ID included, with only the admin flag
    // changed.
    QVFpUser promoted = users[1];
    promoted.setIsAdmin(true);
    EXPECT_TRUE(bob.updateUserPermission(promoted));
    // Changes made through one handle show in the next listing read through it, so nothing is held
    // back in memory.
    EXPECT_TRUE(bob.usersForFolderAtPath(folder_.string())[1].isAdmin());
    EXPECT_TRUE(bob.deleteUser(users[0]));
    EXPECT_EQ(bob.usersForFolderAtPath(folder_.string()).size(), 1u);
    // A handle that never mounted cannot add users.
    EXPECT_FALSE(locked.addUser(QVFpUser(std::nullopt, "eve", "Eve", true), "x"));
}

TEST_F(QVFileSystemTest, FileContents) {
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    // 12345 bytes do not divide evenly into the 5000-byte reads below, so the last read comes back
    // short.
    const std::vector<uint8_t> data = randomBytes(12345, 5);
    const std::vector<uint8_t> copy = data;
    auto f = h.openFileAtPath("sub/doc.bin", false, true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->filePath(), "sub/doc.bin");
    EXPECT_TRUE(f->isOpen());
    ASSERT_TRUE(h.writeData(data, f));
    // The caller's buffer is unchanged after the write, so any encryption works on a separate
    // copy.
    EXPECT_EQ(data, copy);
    ASSERT_TRUE(h.syncFile(f, false));
    h.closeFile(f);
    EXPECT_FALSE(f->isOpen());
    // A closed file refuses further writes.
    EXPECT_FALSE(h.writeData(data, f));

    auto disk = testsupport::readFile(folder_ / "sub/doc.bin");
    EXPECT_EQ(disk.size(), data.size());
    // The raw file has the plaintext's exact length but different bytes.
    EXPECT_NE(std::vector<uint8_t>(disk.begin(), disk.end()), data);

    auto r = h.openFileAtPath("/sub/doc.bin", true, false);
    ASSERT_TRUE(r);
    std::vector<uint8_t> back;
    // Ends on no value or on a short chunk: 12345 bytes come back as 5000, 5000 and 2345.
    while (auto chunk = h.readDataFromFile(r, 5000)) {
        back.insert(back.end(), chunk->begin(), chunk->end());
        if (chunk->size() < 5000) break;
    }
    EXPECT_EQ(back, data);
    ASSERT_TRUE(h.setPosition(12000, r));
    // 12345 - 12000 = 345 bytes remain past the new position, so a 1000-byte request returns 345.
    EXPECT_EQ(h.readDataFromFile(r, 1000)->size(), 345u);
    platform::Error err;
    // r was opened read-only, so truncating through it fails with EBADF.
    EXPECT_FALSE(h.truncateFile(r, 10, &err));
    EXPECT_EQ(err.code, EBADF);
    h.closeFile(r);

    // Positional writes, truncation by path and growth.
    auto w = h.openFileAtPath("sub/doc.bin", false, false);
    ASSERT_TRUE(w);
    // Overwrites bytes 100..102 in place without changing the length.
    ASSERT_TRUE(h.writeFile(w, 100, "XYZ", 3));
    h.closeFile(w);
    // Shrinking to 700 and then growing to 900 leaves bytes 700..899 as zeros, which expect
    // reproduces with resize(900, 0).
    ASSERT_TRUE(h.truncateItemAtPath("sub/doc.bin", 700));
    ASSERT_TRUE(h.truncateItemAtPath("sub/doc.bin", 900));
    w = h.openFileAtPath("sub/doc.bin", true, false);
    std::vector<uint8_t> expect(data.begin(), data.begin() + 700);
    std::copy_n("XYZ", 3, expect.begin() + 100);
    expect.resize(900, 0);
    // The 2000-byte buffer is larger than the 900-byte file, so n reports the real length.
    std::vector<uint8_t> got(2000);
    size_t n = 0;
    ASSERT_TRUE(h.readFile(w, 0, got.data(), got.size(), &n));
    got.resize(n);
    EXPECT_EQ(got, expect);
}

// An open file answers for itself: its size and kind when opened, its
// attributes and a change of mode through the open file, whatever became of
// its name since.
TEST_F(QVFileSystemTest, OpenFileAnswersForItself) {
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    auto w = h.openFileAtPath("sub/a.bin", false, true);
    ASSERT_TRUE(w);
    ASSERT_TRUE(h.writeData(randomBytes(3000, 7), w));
    h.closeFile(w);

    // The raw file is then renamed and a new file takes its old name. Attributes and mode changes
    // through f must still reach the original inode (moved.bin), not whatever now sits at the
    // path.
    auto f = h.openFileAtPath("/sub/a.bin", false, false);
    ASSERT_TRUE(f);
    // Size and kind are the ones captured when the file was opened: 3000 plaintext bytes, a
    // regular file.
    EXPECT_EQ(f->fileSize(), 3000u);
    EXPECT_FALSE(f->isDirectory());
    EXPECT_TRUE(f->modificationDate().has_value());
    struct stat raw;
    // Records the raw inode before the rename, for comparison with attributesOfOpenFile.
    ASSERT_EQ(stat((folder_ / "sub/a.bin").c_str(), &raw), 0);
    fs::rename(folder_ / "sub/a.bin", folder_ / "moved.bin");
    testsupport::writeFile(folder_ / "sub/a.bin", "another file");
    platform::Error err;
    auto st = h.attributesOfOpenFile(f, &err);
    ASSERT_TRUE(st) << err.description;
    EXPECT_EQ(st->st_ino, raw.st_ino);
    EXPECT_EQ(st->st_size, 3000);
    ASSERT_TRUE(h.setModeOfOpenFile(f, 0640, &err)) << err.description;
    ASSERT_EQ(stat((folder_ / "moved.bin").c_str(), &raw), 0);
    // The 07777 mask keeps the permission, set-id and sticky bits and drops the file-type bits.
    EXPECT_EQ(raw.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((folder_ / "sub/a.bin").c_str(), &raw), 0);
    // The new file at the old name keeps its own mode.
    EXPECT_NE(raw.st_mode & 07777, 0640u);
    h.closeFile(f);
    // Once the file is closed, both calls fail, and the attribute call reports EBADF.
    EXPECT_FALSE(h.attributesOfOpenFile(f, &err));
    EXPECT_EQ(err.code, EBADF);
    EXPECT_FALSE(h.setModeOfOpenFile(f, 0600));

    // A name the folder never shows is not there to open, and not made.
    err = platform::Error();
    // An escaping path is reported as not there (ENOENT); the database name is reported as
    // forbidden (EACCES).
    EXPECT_FALSE(h.openFileAtPath("sub/../../x", true, false, &err));
    EXPECT_EQ(err.code, ENOENT);
    EXPECT_FALSE(h.openFileAtPath("_QXCFG.MOX", false, true, &err));
    EXPECT_EQ(err.code, EACCES);
}

// Size and free space are those of the volume that holds the folder: here a
// small tmpfs of its own, which "/" is not.
TEST_F(QVFileSystemTest, SizeOfTheFoldersOwnVolume) {
    QVFileSystem h;
    uint64_t size = 1, free = 1;
    // Without a mounted folder the call fails and zeroes both outputs; they started at 1, so a sum
    // of 0 proves both were written.
    EXPECT_FALSE(h.volumeSize(&size, &free));
    EXPECT_EQ(size + free, 0u);

    const fs::path vol = tmp_ / "vol";
    fs::create_directories(vol);
    // Mounting needs privileges; without them the test is skipped rather than failed.
    if (::mount("tessaro-test", vol.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    {
        const fs::path small = vol / "small.zel";
        ASSERT_TRUE(testsupport::makeEncryptedFolder(small, {{"ann", "secret"}}));
        ASSERT_TRUE(h.mountEncryptedFolder(small.string(), "ann", "secret"));
        ASSERT_TRUE(h.volumeSize(&size, &free));
        // size=8m gives 8 << 20 = 8,388,608 bytes, the tmpfs's own size rather than that of "/".
        EXPECT_EQ(size, 8u << 20);
        EXPECT_GT(free, 0u);
        EXPECT_LE(free, size);
        h.unmount();
    }
    ::umount2(vol.c_str(), MNT_DETACH);
}

// A full volume is reported as ENOSPC at the write, and the file keeps its
// old length and bytes; a growing truncate still succeeds, taking no room.
TEST_F(QVFileSystemTest, FullVolumeReportedAndNothingLost) {
    const fs::path vol = tmp_ / "full";
    fs::create_directories(vol);
    if (::mount("tessaro-test", vol.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    {
        const fs::path small = vol / "small.zel";
        ASSERT_TRUE(testsupport::makeEncryptedFolder(small, {{"ann", "secret"}}));
        QVFileSystem h;
        ASSERT_TRUE(h.mountEncryptedFolder(small.string(), "ann", "secret"));
        // 300001 bytes fit in the 1 MiB volume. The second write of 2 << 20 = 2,097,152 bytes,
        // twice the volume, cannot fit.
        const std::vector<uint8_t> first = randomBytes(300001, 8);
        auto f = h.openFileAtPath("f.bin", false, true);
        ASSERT_TRUE(f);
        ASSERT_TRUE(h.writeData(first, f));
        platform::Error err;
        const std::vector<uint8_t> big = randomBytes(2 << 20, 9);
        EXPECT_FALSE(h.writeFile(f, 300001, big.data(), big.size(), &err));
        EXPECT_EQ(err.code, ENOSPC) << err.description;
        // After the failed write the raw file still has its first length.
        EXPECT_EQ(fs::file_size(small / "f.bin"), first.size());
        // Growing by truncation takes no room: the gap is a hole.
        ASSERT_TRUE(h.truncateFile(f, 4 << 20, &err)) << err.description;
        EXPECT_EQ(fs::file_size(small / "f.bin"), 4u << 20);
        // Filled with 1s, so zeros read back come from the file and not from the buffer.
        std::vector<uint8_t> gap(1000, 1);
        size_t gapGot = 0;
        ASSERT_TRUE(h.readFile(f, (4 << 20) - 1000, gap.data(), gap.size(), &gapGot));
        EXPECT_EQ(gap, std::vector<uint8_t>(1000, 0));
        // Shrinking back to 300001 bytes and reading with 10 bytes to spare shows that the failed
        // write left neither extra length nor changed bytes.
        ASSERT_TRUE(h.truncateFile(f, first.size(), &err));
        std::vector<uint8_t> back(first.size() + 10);
        size_t got = 0;
        ASSERT_TRUE(h.readFile(f, 0, back.data(), back.size(), &got));
        back.resize(got);
        EXPECT_TRUE(back == first)
            << "first difference at "
            << std::mismatch(back.begin(), back.end(), first.begin(), first.end()).first -
                   back.begin();
        h.closeFile(f);
        h.unmount();
    }
    ::umount2(vol.c_str(), MNT_DETACH);
}

// Another program dies inside a shrink of a file on a disk without extended
// attributes, whose record file is named by the file's path; the window then
// renames the file or its directory. The change is finished first: the file
// reads whole under its new name and no record is left.
TEST(QVFileSystemRename, FinishesALengthChangeADeadProgramLeft) {
    // Needs a directory on a file system without extended attributes; otherwise the test is
    // skipped.
    testsupport::NoXattrDir disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const fs::path folder = disk.path() / "box.zel";
    ASSERT_TRUE(testsupport::makeEncryptedFolder(folder, {{"ann", "secret"}}));
    QVFileSystem h;
    ASSERT_TRUE(h.mountEncryptedFolder(folder.string(), "ann", "secret"));
    const std::vector<uint8_t> old = randomBytes(1500, 9);
    const std::vector<uint8_t> cut(old.begin(), old.begin() + 1000);
    // One move renames the file itself; the other renames its parent directory. "after" is where
    // the file must then be found.
    const struct {
        const char *file, *from, *to, *after;
    } moves[] = {
        {"/doc", "/doc", "/moved", "/moved"},
        {"/dir/doc", "/dir", "/dir2", "/dir2/doc"},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.from);
        bool finished = false;
        // Each step stops the shrink at a later point. The loop ends once runsPastStep reports the
        // shrink ran to its end, with a hard cap of 20 steps.
        for (int step = 1; !finished; ++step) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 20) << "the shrink never ran to its end";
            // Remade each round because the cleanup below removes it; create_directory just
            // returns false when it already exists.
            fs::create_directory(folder / "dir");
            auto f = h.openFileAtPath(move.file, false, true);
            // Each round starts from the same 1500-byte file, so an interrupted shrink to 1000 has
            // a known before and after.
            ASSERT_TRUE(f && h.writeFile(f, 0, old.data(), old.size()));
            h.closeFile(f);
            finished = stepkills::runsPastStep(step, [&] {
                auto c = h.openFileAtPath(move.file, false, false);
                return c && h.truncateFile(c, 1000);
            });
            ASSERT_TRUE(h.renameFileFromPath(move.from, move.to));
            f = h.openFileAtPath(move.after, true, false);
            ASSERT_TRUE(f);
            std::vector<uint8_t> now(2000);
            size_t got = 0;
            EXPECT_TRUE(h.readFile(f, 0, now.data(), now.size(), &got));
            h.closeFile(f);
            now.resize(got);
            // Only the whole old file or the whole cut one passes; any length in between, such as
            // 1200, fails.
            EXPECT_TRUE(now == old || now == cut) << got;
            // Only the top-level entries of the raw folder are checked for a leftover resize
            // record.
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_FALSE(FolderPaths::isResizeRecordName(e.path().filename().string()))
                    << e.path();
            // Resets the folder for the next step; remove_all ignores names that do not exist.
            for (const char* name : {"moved", "dir", "dir2"}) fs::remove_all(folder / name);
        }
    }
}

}  // namespace

// Links made in the raw folder that reach the database or its journal, by a
// symbolic link (directly, through "sub/..", from a sub-directory, in another
// case) or by a hard link: no read, create or truncate reaches the file.
TEST_F(QVFileSystemTest, LinksToTheDatabaseAreRefused) {
    // Every link is tried with every operation. Each attempt must fail, leave the database bytes
    // unchanged, and leave the journal present only if it was present before, with its bytes
    // unchanged.
    const fs::path db = folder_ / "_QXCFG.MOX";
    const fs::path journal = folder_ / "_QXCFG.MOX-journal";
    testsupport::writeFile(folder_ / "plain.txt", "");
    struct Link {
        const char* name;
        const char* target;  // null: a hard link to the database
        bool journalExists;
    };
    // Symbolic link targets resolve from the link's own directory, so "sub/back.txt" ->
    // "../_QXCFG.MOX" reaches the database. A hard link has an ordinary name, so refusing it takes
    // more than checking the name it is reached by.
    const Link links[] = {
        {"report.txt", "_QXCFG.MOX", false},
        {"journal.txt", "_QXCFG.MOX-journal", false},
        {"journal-present.txt", "_QXCFG.MOX-journal", true},
        {"up.txt", "sub/../_QXCFG.MOX", false},
        {"sub/back.txt", "../_QXCFG.MOX", false},
        {"hard.txt", nullptr, false},
    };
    struct Op {
        const char* name;
        std::function<bool(QVFileSystem&, const std::string&)> run;
    };
    const Op ops[] = {
        {"read",
         [](QVFileSystem& h, const std::string& p) {
             auto f = h.openFileAtPath(p, true, false);
             return f && h.readDataFromFile(f, 100).has_value();
         }},
        {"create",
         [](QVFileSystem& h, const std::string& p) {
             return h.openFileAtPath(p, false, true) != nullptr;
         }},
        {"truncate",
         [](QVFileSystem& h, const std::string& p) { return h.truncateItemAtPath(p, 0); }},
    };
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    const std::string dbBytes = testsupport::readFile(db);
    for (const Link& l : links) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(l.name) + " / " + op.name);
            // Only the journal-present case makes a 512-byte zero journal; it is removed after
            // each operation, so every other attempt starts without one.
            if (l.journalExists) testsupport::writeFile(journal, std::string(512, '\0'));
            const std::string journalBytes = l.journalExists ? std::string(512, '\0') : "";
            // Removes the link left by the previous operation before making it again.
            fs::remove(folder_ / l.name);
            if (l.target)
                fs::create_symlink(l.target, folder_ / l.name);
            else
                fs::create_hard_link(db, folder_ / l.name);
            // The link name is opened through the handle like any user file.
            EXPECT_FALSE(op.run(h, l.name));
            EXPECT_EQ(testsupport::readFile(db), dbBytes);
            // A create through journal.txt must not bring the journal into being.
            EXPECT_EQ(fs::exists(journal), l.journalExists);
            if (l.journalExists) {
                EXPECT_EQ(testsupport::readFile(journal), journalBytes);
            }
            fs::remove(journal);
        }
    }
    // Links to ordinary files still work, and the folder still opens.
    fs::create_symlink("plain.txt", folder_ / "to-plain");
    // A symbolic link to an ordinary file writes through to it: plain.txt grows from 0 to 2 bytes.
    auto f = h.openFileAtPath("to-plain", false, true);
    ASSERT_TRUE(f);
    EXPECT_TRUE(h.writeData({'o', 'k'}, f));
    h.closeFile(f);
    EXPECT_EQ(fs::file_size(folder_ / "plain.txt"), 2u);
    h.unmount();
    // Remounting shows the database still opens after all the attempts.
    EXPECT_TRUE(mount(h));
}

// Two handles on one folder, as the window and the volume hold them: two
// threads write interleaved unaligned stripes of one file, and no byte of
// either is lost.
TEST_F(QVFileSystemTest, TwoHandlesWritingOneFileLoseNothing) {
    QVFileSystem a, b;
    ASSERT_TRUE(mount(a));
    ASSERT_TRUE(mount(b));
    // 400 stripes of 77 bytes make 30,800 bytes. Handle a writes the even stripes with 0xAA and b
    // the odd ones with 0xBB, so neighbouring stripes share the file's blocks.
    constexpr size_t kStripe = 77, kStripes = 400;
    auto fa = a.openFileAtPath("shared.bin", false, true);
    ASSERT_TRUE(fa);
    // b opens without create, since a has already made the file.
    auto fb = b.openFileAtPath("shared.bin", false, false);
    ASSERT_TRUE(fb);
    auto writer = [&](QVFileSystem& h, const QVFile::Ptr& f, size_t parity, uint8_t fill) {
        const std::vector<uint8_t> stripe(kStripe, fill);
        for (size_t i = parity; i < kStripes; i += 2)
            if (!h.writeFile(f, i * kStripe, stripe.data(), stripe.size())) return false;
        return true;
    };
    bool okA = false, okB = false;
    std::thread ta([&] { okA = writer(a, fa, 0, 0xAA); });
    std::thread tb([&] { okB = writer(b, fb, 1, 0xBB); });
    ta.join();
    tb.join();
    EXPECT_TRUE(okA && okB);
    a.closeFile(fa);
    b.closeFile(fb);
    auto r = a.openFileAtPath("shared.bin", true, false);
    ASSERT_TRUE(r);
    // The 10 spare bytes let a file longer than 30,800 bytes show up as a larger n.
    std::vector<uint8_t> got(kStripe * kStripes + 10);
    size_t n = 0;
    ASSERT_TRUE(a.readFile(r, 0, got.data(), got.size(), &n));
    ASSERT_EQ(n, kStripe * kStripes);
    size_t wrong = 0;
    // Byte i belongs to stripe i / 77. For example, byte 80 is in stripe 1, which is odd, so it
    // must be 0xBB.
    for (size_t i = 0; i < n; ++i) wrong += got[i] != ((i / kStripe) % 2 ? 0xBB : 0xAA);
    EXPECT_EQ(wrong, 0u);
}

// A database that is there but cannot be read is reported as such at once,
// never as a wrong password or a missing file, and never blocks.
TEST_F(QVFileSystemTest, UnreadableDatabasesAreReportedAtOnce) {
    const fs::path db = folder_ / "_QXCFG.MOX";
    const std::string good = testsupport::readFile(db);
    // Uses the program's own database class to run one statement against a restored good copy,
    // damaging it in a controlled way.
    auto sql = [&](const char* statement) {
        auto* d = new CMoxConfigDatabase(db.c_str(), false);
        EXPECT_TRUE(d->OpenDatabase());
        EXPECT_TRUE(d->SqLite_ExecSql(statement, nullptr, nullptr));
        d->CloseDatabase();
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(db.c_str(), 0600), 0); }},
        {"directory", [&] { fs::create_directory(db); }},
        {"dangling link", [&] { fs::create_symlink("nowhere", db); }},
        {"empty", [&] { testsupport::writeFile(db, ""); }},
        {"truncated", [&] { testsupport::writeFile(db, good.substr(0, good.size() / 2)); }},
        {"random",
         [&] {
             auto r = randomBytes(8192, 3);
             testsupport::writeFile(db, std::string(r.begin(), r.end()));
         }},
        {"no key table",
         [&] {
             testsupport::writeFile(db, good);
             sql("DROP TABLE Keys");
         }},
        {"every record malformed",
         [&] {
             testsupport::writeFile(db, good);
             // Every key record gets an unparsable EK and PV while the table itself stays intact.
             sql("UPDATE Keys SET EK = '100;<~garbage~>', PV = 'x'");
         }},
        {"fifo journal",
         [&] {
             testsupport::writeFile(db, good);
             ASSERT_EQ(mkfifo((folder_ / "_QXCFG.MOX-journal").c_str(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because an earlier case may have left a directory at the database's name; any
        // journal is cleared too.
        fs::remove_all(db);
        fs::remove(folder_ / "_QXCFG.MOX-journal");
        c.make();
        // Mounting and listing users run on a separate thread, so a blocked open can be timed out
        // from here.
        auto attempt = std::async(std::launch::async, [&] {
            QVFileSystem h;
            platform::Error err;
            bool mounted = h.mountEncryptedFolder(folder_.string(), "ann", "secret", &err);
            bool noUsers = h.usersForFolderAtPath(folder_.string()).empty();
            return std::make_tuple(mounted, err, noUsers);
        });
        // A blocked open would never come back: end the whole run instead.
        if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "unlocking blocked";
            // The future's destructor would wait for the blocked thread, so the process ends at
            // once instead of hanging.
            std::_Exit(1);
        }
        // Both calls must fail the same way: the folder's own error domain, 4313, the fixed
        // description, and no users listed.
        auto [mounted, err, noUsers] = attempt.get();
        EXPECT_FALSE(mounted);
        EXPECT_EQ(err.domain, QVFileSystem::kErrorDomain);
        EXPECT_EQ(err.code, 4313) << err.description;
        EXPECT_EQ(err.description, "the folder's configuration cannot be read");
        EXPECT_TRUE(noUsers);
    }
}

// A folder named relative to the working directory, or through a linked
// directory, unlocks and serves its files, and nothing, failed or not, moves
// the working directory.
TEST_F(QVFileSystemTest, RelativePathAndTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    // Moves into tmp_ so that "box.zel" names the fixture's folder relative to the working
    // directory.
    fs::current_path(tmp_.path());
    QVFileSystem h;
    EXPECT_FALSE(h.mountEncryptedFolder("box.zel", "ann", "wrong"));
    // Checked after a failed mount, a successful one and an unmount: none of them may change the
    // working directory.
    EXPECT_EQ(fs::current_path(), tmp_.path());
    ASSERT_TRUE(h.mountEncryptedFolder("box.zel", "ann", "secret"));
    EXPECT_EQ(fs::current_path(), tmp_.path());
    auto f = h.openFileAtPath("sub/r.txt", false, true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(h.writeData({'r', 'e', 'l'}, f));
    h.closeFile(f);
    EXPECT_EQ(h.usersForFolderAtPath("box.zel").size(), 1u);
    EXPECT_TRUE(h.contentsOfDirectoryAtPath("sub", false).has_value());
    h.unmount();
    EXPECT_EQ(fs::current_path(), tmp_.path());
    // A folder reached through a linked directory is the same folder.
    fs::create_directory_symlink(tmp_.path(), "linked");
    EXPECT_TRUE(h.mountEncryptedFolder("linked/box.zel", "ann", "secret"));
    EXPECT_EQ(h.usersForFolderAtPath("linked/box.zel").size(), 1u);
    h.unmount();
    // Restores the working directory before the on-disk check, which uses folder_, an absolute
    // path.
    fs::current_path(before);
    // The 3 bytes written through the relative mount landed in the real folder.
    EXPECT_EQ(fs::file_size(folder_ / "sub/r.txt"), 3u);
}

// A byte far past the end and a truncate to a tebibyte leave holes: the raw
// file takes a few blocks, the gap reads as zeros and the data around it is
// intact.
TEST_F(QVFileSystemTest, GapsStaySparse) {
    // kFar is 17 GiB (18,253,611,008 bytes) and kHuge is 1 TiB. Both are far larger than the raw
    // file's allocated blocks may grow.
    constexpr uint64_t kFar = 17ull << 30, kHuge = 1ull << 40;
    QVFileSystem h;
    ASSERT_TRUE(mount(h));
    auto f = h.openFileAtPath("sparse.bin", false, true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(h.writeFile(f, 0, "head of file", 12));
    ASSERT_TRUE(h.writeFile(f, kFar, "x", 1));
    platform::Error err;
    ASSERT_TRUE(h.truncateFile(f, kHuge, &err)) << err.description;
    ASSERT_TRUE(h.writeFile(f, kHuge - 3, "end", 3));
    struct stat st;
    ASSERT_EQ(stat((folder_ / "sparse.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kHuge);
    // st_blocks counts 512-byte units; staying under 1 MiB means the gaps occupy no space.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
    auto readAt = [&](uint64_t off, size_t n) {
        // Filled with '?', so any zeros read back come from the file.
        std::string out(n, '?');
        size_t got = 0;
        EXPECT_TRUE(h.readFile(f, off, out.data(), n, &got));
        out.resize(got);
        return out;
    };
    EXPECT_EQ(readAt(0, 12), "head of file");
    EXPECT_EQ(readAt(12, 2000), std::string(2000, '\0'));
    EXPECT_EQ(readAt(8ull << 30, 4096), std::string(4096, '\0'));
    // 700 zeros before kFar, the "x" at kFar, then one zero at kFar + 1, which now lies inside the
    // 1 TiB length.
    EXPECT_EQ(readAt(kFar - 700, 702), std::string(700, '\0') + "x" + std::string(1, '\0'));
    EXPECT_EQ(readAt(kFar + 1, 3000), std::string(3000, '\0'));
    // Only 1000 bytes remain before kHuge, so the read is short: 997 zeros and then "end".
    EXPECT_EQ(readAt(kHuge - 1000, 2000), std::string(997, '\0') + "end");
    // A pebibyte either fits as a hole or is refused as too large for the
    // file system, leaving the file as it was.
    if (!h.truncateFile(f, 1ull << 50, &err)) {
        EXPECT_EQ(err.code, EFBIG) << err.description;
        EXPECT_EQ(fs::file_size(folder_ / "sparse.bin"), kHuge);
        EXPECT_EQ(readAt(kHuge - 3, 10), "end");
    }
    h.closeFile(f);
}

// Databases someone hands over: each of the three calls that work on a
// locked folder comes back (a blocked call ends the run) with the folder's
// 4313 refusal, or with the right answer where the database is a real one.
TEST_F(QVFileSystemTest, HostileDatabasesAreAnsweredOrRefused) {
    const fs::path db = folder_ / "_QXCFG.MOX";
    const std::string good = testsupport::readFile(db);
    // Made with the sqlite3 shell, as someone handing the folder over would:
    // our own connections would hold the setup to their deadline.
    ASSERT_EQ(0, system("command -v sqlite3 >/dev/null")) << "sqlite3 shell not installed";
    auto sql = [&](const std::string& statement) {
        // -bail stops the shell at the first error, so a failed statement shows up as a non-zero
        // pclose status.
        FILE* shell = popen(("sqlite3 -bail '" + db.string() + "'").c_str(), "w");
        ASSERT_TRUE(shell);
        std::fputs((statement + ";\n").c_str(), shell);
        EXPECT_EQ(pclose(shell), 0) << statement;
    };
    // A recursive CTE with no stopping condition, so joining it with a table gives an endless
    // stream of rows.
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    struct Case {
        const char* name;
        std::string sql;
        bool refused;
        size_t users;  // when not refused
    };
    const Case cases[] = {
        {"endless view of Keys",
         "ALTER TABLE Keys RENAME TO K0; CREATE VIEW Keys AS " + endless +
             "SELECT K0.KeyId || x AS KeyId, K0.KeyType, K0.DispName, K0.Perms, K0.GroupId, "
             "K0.UserId, K0.SID, K0.KeySpec, K0.EK, K0.PV, K0.ModifyTime FROM c, K0",
         true, 0},
        {"endless view of Props",
         "ALTER TABLE Props RENAME TO P0; CREATE VIEW Props AS " + endless +
             "SELECT P0.PropId, P0.PropValue FROM c, P0",
         true, 0},
        {"Keys a view of plain rows",
         "ALTER TABLE Keys RENAME TO K0; CREATE VIEW Keys AS SELECT * FROM K0", true, 0},
        {"a trigger",
         "CREATE TRIGGER t AFTER INSERT ON Keys BEGIN SELECT count(*) FROM (" + endless +
             "SELECT x FROM c); END",
         false, 1},
        {"15,000 rows",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 15000) "
         "INSERT INTO Keys SELECT KeyId || '-' || i, KeyType, DispName, Perms, GroupId, "
         "'u' || i, SID, KeySpec, EK, PV, ModifyTime FROM Keys, n",
         false, 15001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(db, good);
        sql(c.sql);
        // A database that is answered is read with the deadline's clock
        // stopped: a slow machine must not turn the answer into a refusal
        // (bench_largest_folder measures the time against the deadline).
        if (!c.refused) MoxDbSetClockForTesting([] { return int64_t(1); });
        auto attempt = std::async(std::launch::async, [&] {
            QVFileSystem h;
            platform::Error err;
            bool mounted = h.mountEncryptedFolder(folder_.string(), "ann", "secret", &err);
            size_t users = h.usersForFolderAtPath(folder_.string()).size();
            // A fresh, never-mounted handle reads the volume ID: the third call that works on a
            // locked folder.
            bool idRead = QVFileSystem().uuidOfUnmountedVolume(folder_.string()).has_value();
            return std::make_tuple(mounted, err, users, idRead);
        });
        if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "a call on the folder blocked";
            std::_Exit(1);
        }
        auto [mounted, err, users, idRead] = attempt.get();
        // Reset once the thread has finished, so the stub never leaks into the next case.
        MoxDbSetClockForTesting(nullptr);
        if (c.refused) {
            EXPECT_FALSE(mounted);
            EXPECT_EQ(err.code, 4313) << err.description;
            EXPECT_EQ(err.description, "the folder's configuration cannot be read");
            EXPECT_EQ(users, 0u);
            // A refused folder yields neither users nor an ID, the same as for an unreadable
            // database.
            EXPECT_FALSE(idRead);
        } else {
            EXPECT_TRUE(mounted) << err.description;
            // The trigger case keeps its one user, since the trigger fires only on insert; the
            // bulk case must list all 15,001.
            EXPECT_EQ(users, c.users);
            EXPECT_TRUE(idRead);
        }
    }
}
