/*
 * Tests for FolderPaths. Path cleaning, joining and hidden-name checks are checked against tables
 * of inputs. Opening and moving run against real temporary directories: openBeneath and
 * openParentBeneath are handed an O_PATH root descriptor and must resolve links without leaving
 * it, even on paths too long for one openat2 call. moveBeneath must never replace an existing
 * item, on a case-keeping disk and on an exFAT disk that ignores case. Each test builds and closes
 * its own directories and descriptors, so no state carries from one test to the next.
 */
#include "folder/FolderPaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ExFatDisk.h"
#include "support/TempDir.h"

namespace {

// A null `out` means relative must refuse the path. Any ".." component is refused, even "a/.."
// that ends inside the folder, while "..a/b.." is only a name. The folder's hidden names
// (_QXCFG.MOX, its -Journal and a resize record of exactly 16 hex digits) are refused in any
// letter case, but only as the root's own first component.
TEST(FolderPaths, RelativeCleansOrRefuses) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"/a.txt", "a.txt"},
        {"//a//b/", "a/b"},
        {"./a/./b", "a/b"},
        {"a/b.c", "a/b.c"},
        {"..", nullptr},
        {"/a/../../etc/passwd", nullptr},
        {"a/..", nullptr},
        {"..a/b..", "..a/b.."},
        {"_QXCFG.MOX", nullptr},
        {"/_qxcfg.mox", nullptr},
        // The folder's own names are its own in the root alone.
        {"./_QxCfg.Mox-Journal", nullptr},
        {"sub/_QxCfg.Mox-Journal", "sub/_QxCfg.Mox-Journal"},
        {"a/_QXCFG.MOX/b", "a/_QXCFG.MOX/b"},
        {"_QXCFG.MOX/b", nullptr},
        {"_QXCFG.MOX.bak", "_QXCFG.MOX.bak"},
        {"_QXCFG.MOX-new", "_QXCFG.MOX-new"},  // a creation's build name: a user's file here
        {"x_QXCFG.MOX", "x_QXCFG.MOX"},
        // Resize records: the prefix and exactly 16 hexadecimal digits.
        {"_QXCFG.MOX-resize-0000000000003039", nullptr},
        {"d/_qxcfg.mox-RESIZE-00000000DEADbeef", "d/_qxcfg.mox-RESIZE-00000000DEADbeef"},
        {"/_qxcfg.mox-RESIZE-00000000DEADbeef", nullptr},
        {"_QXCFG.MOX-resize-3039", "_QXCFG.MOX-resize-3039"},
        {"_QXCFG.MOX-resize-000000000000303g", "_QXCFG.MOX-resize-000000000000303g"},
        {"_QXCFG.MOX-resize-0000000000003039.txt", "_QXCFG.MOX-resize-0000000000003039.txt"},
    };
    for (const Case& c : cases) {
        auto r = FolderPaths::relative(c.in);
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            // value_or("") lets the failure message show the path that was wrongly accepted.
            EXPECT_FALSE(r.has_value()) << c.in << " gave " << r.value_or("");
        }
    }
    // Built with a length of 3, the string keeps its embedded NUL byte, and a path holding one is
    // refused.
    EXPECT_FALSE(FolderPaths::relative(std::string("a\0b", 3)).has_value());
}

// join adds no second slash after a trailing one and returns the other side unchanged when one
// side is empty. isHiddenName ignores case and accepts -JOURNAL but not -WAL. resizeRecordName
// pads to 16 hex digits, so 0x3039 becomes 0000000000003039. isHiddenEntry holds only for the
// root, whose parent is "".
TEST(FolderPaths, JoinAndHiddenNames) {
    EXPECT_EQ(FolderPaths::join("/root/", "a/b"), "/root/a/b");
    EXPECT_EQ(FolderPaths::join("/root", ""), "/root");
    EXPECT_EQ(FolderPaths::join("", "a"), "a");
    EXPECT_EQ(FolderPaths::join("dir", "a"), "dir/a");
    EXPECT_TRUE(FolderPaths::isHiddenName("_QXCFG.MOX-JOURNAL"));
    EXPECT_TRUE(FolderPaths::isHiddenName("_qxcfg.MOX"));
    EXPECT_FALSE(FolderPaths::isHiddenName("_QXCFG.MOX-WAL"));
    EXPECT_FALSE(FolderPaths::isHiddenName("QXCFG.MOX"));
    EXPECT_EQ(FolderPaths::resizeRecordName(0x3039), "_QXCFG.MOX-resize-0000000000003039");
    // UINT64_MAX gives a name of sixteen f digits, which must still count as a hidden name.
    EXPECT_TRUE(FolderPaths::isHiddenName(FolderPaths::resizeRecordName(UINT64_MAX)));
    EXPECT_TRUE(FolderPaths::isHiddenEntry("", "_qxcfg.MOX"));
    EXPECT_FALSE(FolderPaths::isHiddenEntry("sub", "_qxcfg.MOX"));
    EXPECT_FALSE(FolderPaths::isHiddenEntry("", "a.txt"));
}

// From root/sub, "../../outside" climbs one level above root. "abs" points outside by an absolute
// path. "inner" resolves to sub/in inside the root. Only the first two must fail.
TEST(FolderPaths, OpeningNeverLeavesTheRoot) {
    testsupport::TempDir tmp;
    mkdir((tmp / "root").c_str(), 0700);
    mkdir((tmp / "root/sub").c_str(), 0700);
    testsupport::writeFile(tmp / "outside", "secret");
    testsupport::writeFile(tmp / "root/sub/in", "inside");
    ASSERT_EQ(symlink("../../outside", (tmp / "root/sub/escape").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "root/abs").c_str()), 0);
    ASSERT_EQ(symlink("sub/in", (tmp / "root/inner").c_str()), 0);
    int root = open((tmp / "root").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);

    struct Case {
        const char* rel;
        bool opens;
    } cases[] = {{"sub/in", true}, {"inner", true}, {"sub/escape", false}, {"abs", false}};
    for (const Case& c : cases) {
        int fd = FolderPaths::openBeneath(root, c.rel, O_RDONLY);
        // Only success or failure is compared here; the errno values are checked in the next test.
        EXPECT_EQ(fd >= 0, c.opens) << c.rel;
        if (fd >= 0) close(fd);
    }
    close(root);
}

// 25 directories of 198-byte names: too long for one openat2, so walked by
// name, and links deep down still climb exactly as far as on a plain
// directory, never out of the root.
TEST(FolderPaths, LongPathsResolveLinksAsOnAPlainDirectory) {
    testsupport::TempDir tmp;
    mkdir((tmp / "root").c_str(), 0700);
    testsupport::writeFile(tmp / "outside", "secret");
    testsupport::writeFile(tmp / "root/top", "top");
    // Made by descriptor: the whole path is too long for mkdir and symlink too.
    std::string rel, at17;
    // Each level's descriptor replaces the one before it and the old one is closed, so only one is
    // open at a time. All later calls are relative to it, never to the full path.
    int bottom = open((tmp / "root").c_str(), O_PATH | O_DIRECTORY);
    for (int level = 0; level < 25; ++level) {
        // Each level's name is 198 copies of one letter, 'a' at level 0 through 'y' at level 24,
        // so every level's name is different.
        const std::string name(198, static_cast<char>('a' + level));
        rel += (rel.empty() ? "" : "/") + name;
        ASSERT_EQ(mkdirat(bottom, name.c_str(), 0700), 0) << level;
        int next = openat(bottom, name.c_str(), O_PATH | O_DIRECTORY);
        close(bottom);
        bottom = next;
        ASSERT_GE(bottom, 0) << level;
        // at17 is the path 17 directories deep. The bottom is at depth 25, so the 8 "../" of link
        // "up" land exactly there, where "file" holds "deep".
        if (level == 16) at17 = rel;
    }
    testsupport::writeFile(tmp / "root" / at17 / "file", "deep");
    // up(n, rest) gives n copies of "../" followed by rest; for example up(2, "x") is "../../x".
    auto up = [](int levels, const std::string& rest) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "../";
        return s + rest;
    };
    const struct {
        const char* name;
        std::string target;
    } links[] = {
        {"up", up(8, "file")},      {"updir", up(8, "")},
        {"toroot", up(25, "top")},  {"chain", "up"},
        {"out", up(26, "outside")}, {"abs", (tmp / "outside").string()},
        {"loop", "loop"},           {"viaup", "updir/../" + std::string(198, 'q') + "/file"},
    };
    // The links are made through the bottom descriptor, because their full paths are too long for
    // symlink.
    for (const auto& l : links) ASSERT_EQ(symlinkat(l.target.c_str(), bottom, l.name), 0) << l.name;
    close(bottom);
    int root = open((tmp / "root").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);

    // The cases can be traced by depth. "updir" resolves to depth 17, and ".." from there goes to
    // depth 16. In "viaup", the name of 198 'q's (level 16) then leads back to depth 17 and its
    // file. Escaping the root gives EXDEV. "up/file" gives ENOTDIR because "up" is a file.
    // O_NOFOLLOW on the final link gives ELOOP.
    struct Case {
        std::string path;  // below the bottom directory
        int flags;
        const char* contents;  // nullptr: refused with `error`
        int error;
    } cases[] = {
        {"up", O_RDONLY, "deep", 0},
        {"updir/file", O_RDONLY, "deep", 0},
        {"updir/../" + up(16, "top"), O_RDONLY, "top", 0},
        {"toroot", O_RDONLY, "top", 0},
        {"chain", O_RDONLY, "deep", 0},
        {"updir/missing", O_RDONLY, nullptr, ENOENT},
        {"out", O_RDONLY, nullptr, EXDEV},
        {"abs", O_RDONLY, nullptr, EXDEV},
        {"loop", O_RDONLY, nullptr, ELOOP},
        {"viaup", O_RDONLY, "deep", 0},
        {"up/file", O_RDONLY, nullptr, ENOTDIR},
        {"up", O_RDONLY | O_NOFOLLOW, nullptr, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // errno is reset so that a value left from an earlier case cannot satisfy a refusal check.
        errno = 0;
        int fd = FolderPaths::openBeneath(root, rel + "/" + c.path, c.flags);
        if (!c.contents) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            if (fd >= 0) close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buf[16] = {};
        // The zeroed 16-byte buffer takes at most 15 bytes, so it stays NUL-terminated for
        // EXPECT_STREQ.
        EXPECT_EQ(read(fd, buf, sizeof buf - 1), static_cast<ssize_t>(std::strlen(c.contents)));
        EXPECT_STREQ(buf, c.contents);
        close(fd);
    }
    // A file made through a link that climbs lands where the link leads.
    int made =
        FolderPaths::openBeneath(root, rel + "/updir/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    close(made);
    EXPECT_TRUE(std::filesystem::exists(tmp / "root" / at17 / "new"));
    std::string name;
    // openParentBeneath returns the parent directory as resolved, plus the final name. Matching
    // its inode with at17 shows that the link was followed.
    int parent = FolderPaths::openParentBeneath(root, rel + "/updir/file", &name);
    ASSERT_GE(parent, 0) << std::strerror(errno);
    EXPECT_EQ(name, "file");
    struct stat a, b;
    ASSERT_EQ(fstat(parent, &a), 0);
    ASSERT_EQ(stat((tmp / "root" / at17).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(parent);
    // The file outside the root still holds its original bytes, so no case wrote through a link
    // that left the root.
    EXPECT_EQ(testsupport::readFile(tmp / "outside"), "secret");
    close(root);
}

// moveBeneath returns 0 or an errno value. EEXIST leaves both files as they were, and moving into
// a subdirectory under a new name works.
TEST(FolderPaths, MoveNeverReplaces) {
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp / "a", "A");
    testsupport::writeFile(tmp / "b", "B");
    mkdir((tmp / "d").c_str(), 0700);
    int root = open(tmp.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    EXPECT_EQ(FolderPaths::moveBeneath(root, "a", "b"), EEXIST);
    EXPECT_EQ(testsupport::readFile(tmp / "a"), "A");
    EXPECT_EQ(testsupport::readFile(tmp / "b"), "B");
    EXPECT_EQ(FolderPaths::moveBeneath(root, "a", "d/a2"), 0);
    EXPECT_EQ(testsupport::readFile(tmp / "d/a2"), "A");
    EXPECT_EQ(FolderPaths::moveBeneath(root, "missing", "c"), ENOENT);

    // On a disk that keeps letter case apart, a name that differs only in
    // case is another item, even another name of the same file.
    testsupport::writeFile(tmp / "c", "c");
    testsupport::writeFile(tmp / "C", "C");
    // "d/C" and "d/c" are hard links to the same inode as "c". Moving "d/c" onto "d/C" is still
    // refused, because the names differ and the target exists.
    ASSERT_EQ(link((tmp / "c").c_str(), (tmp / "d/C").c_str()), 0);
    ASSERT_EQ(link((tmp / "c").c_str(), (tmp / "d/c").c_str()), 0);
    EXPECT_EQ(FolderPaths::moveBeneath(root, "c", "C"), EEXIST);
    EXPECT_EQ(FolderPaths::moveBeneath(root, "d/c", "d/C"), EEXIST);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        names.push_back(std::filesystem::relative(e.path(), tmp.path()).string());
    std::sort(names.begin(), names.end());
    // The sorted listing shows that no refused move lost or merged an entry; only "a" moved, to
    // "d/a2".
    EXPECT_EQ(names, (std::vector<std::string>{"C", "b", "c", "d", "d/C", "d/a2", "d/c"}));
    EXPECT_EQ(testsupport::readFile(tmp / "C"), "C");
    close(root);
}

// A disk that ignores letter case (exFAT here, FAT alike) takes a new name
// that differs only in case for the item itself: the rename goes through,
// for files and directories, and the item keeps its bytes. A new name of
// another item is refused as ever.
TEST(FolderPaths, ARenameOfLetterCaseOnlyRenamesOnACaseIgnoringDisk) {
    testsupport::ExFatDisk disk;
    // The test is skipped, with the disk's reason, when no exFAT disk can be made.
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::filesystem::path dir = disk.path();
    testsupport::writeFile(dir / "doc.txt", "letter");
    testsupport::writeFile(dir / "other", "other");
    std::filesystem::create_directory(dir / "Sub");
    testsupport::writeFile(dir / "Sub" / "a.bin", "a");
    int root = open(dir.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const struct {
        const char *from, *to;
        int rc;
    } cases[] = {
        {"doc.txt", "Doc.TXT", 0},
        {"Sub/a.bin", "Sub/A.BIN", 0},
        {"Sub", "sub", 0},
        {"other", "DOC.TXT", EEXIST},
        {"Doc.TXT", "sub/DOC.TXT", 0},
        {"sub/DOC.TXT", "DOC.txt", 0},
        {"missing", "MISSING", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(FolderPaths::moveBeneath(root, c.from, c.to), c.rc);
    }
    close(root);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    // The listing must keep the letter case of the last rename of each item.
    EXPECT_EQ(names, (std::vector<std::string>{"DOC.txt", "other", "sub", "sub/A.BIN"}));
    EXPECT_EQ(testsupport::readFile(dir / "DOC.txt"), "letter");
    EXPECT_EQ(testsupport::readFile(dir / "other"), "other");
}

// Names compared as a disk that ignores case compares them.
TEST(FolderPaths, FoldCase) {
    // Two-byte É folds to é. Capital sigma folds to σ, not to the final form ς. The four-byte
    // emoji is left unchanged. Bytes that are not valid UTF-8 pass through untouched while the
    // ASCII "A" between them still folds.
    const std::pair<std::string, std::string> cases[] = {
        {"Doc.TXT", "doc.txt"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                              // ÉTÉ
        {"\xCE\xA3\xCE\xB9", "\xCF\x83\xCE\xB9"},                                // Σι
        {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x"},                              // an emoji, then X
        {std::string("\xFF\xC3") + "A\x80", std::string("\xFF\xC3") + "a\x80"},  // not UTF-8
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(FolderPaths::foldCase(in), out) << in;
}

}  // namespace
