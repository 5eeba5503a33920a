// Names the folder keeps for its own files in its root are ordinary names
// everywhere else: a repository's test data or a copy of another encrypted
// folder placed inside one works as on a plain directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mounting/VolumeConformance.h"

namespace {

// Each case runs once on every backend listed in conformance::Backends.
template <class Backend>
class ReservedNames : public conformance::VolumeConformance<Backend> {};
TYPED_TEST_SUITE(ReservedNames, conformance::Backends, conformance::BackendNames);

// Sorted, so that comparisons do not depend on readdir's order. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names differ in letter case as well as suffix, and each is used exactly as written.
const char* const kDatabaseNames[] = {"_QXCFG.MOX", "_qxcfg.mox-journal",
                                      "_QXCFG.MOX-resize-0000000000003039"};

TYPED_TEST(ReservedNames, DatabaseNamesBelowTheRootAreAUsersFiles) {
    const std::string inner = this->at("copy/Inner.zel");
    ASSERT_EQ(mkdir(this->at("copy").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0) << std::strerror(errno);
    for (const char* name : kDatabaseNames) {
        SCOPED_TRACE(name);
        const std::string path = inner + "/" + name;
        testsupport::writeFile(path, std::string("contents of ") + name);
        EXPECT_EQ(testsupport::readFile(path), std::string("contents of ") + name);
        // Renamed to and from such a name, within the directory and across.
        ASSERT_EQ(rename(path.c_str(), (inner + "/moved").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(rename((inner + "/moved").c_str(), this->at(std::string("copy/") + name).c_str()),
                  0)
            << std::strerror(errno);
        ASSERT_EQ(rename(this->at(std::string("copy/") + name).c_str(), path.c_str()), 0)
            << std::strerror(errno);
        // The second name is removed again, leaving only the names the listings below expect.
        ASSERT_EQ(link(path.c_str(), (inner + "/second").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(unlink((inner + "/second").c_str()), 0) << std::strerror(errno);
    }
    for (const char* name : kDatabaseNames)
        EXPECT_EQ(testsupport::readFile(inner + "/" + name), std::string("contents of ") + name);
    // Only Inner.zel is in copy, because every move into copy/ was undone.
    EXPECT_EQ(namesIn(this->at("copy")), std::vector<std::string>{"Inner.zel"});
    // The expected list is in byte order: uppercase sorts before lowercase, and a name sorts
    // before any longer name it begins.
    EXPECT_EQ(namesIn(inner),
              (std::vector<std::string>{"_QXCFG.MOX", "_QXCFG.MOX-resize-0000000000003039",
                                        "_qxcfg.mox-journal"}));
    // A name from the list in a different case, as a directory with a file inside, works too.
    ASSERT_EQ(mkdir((inner + "/_QXCFG.MOX-JOURNAL").c_str(), 0755), 0) << std::strerror(errno);
    testsupport::writeFile(inner + "/_QXCFG.MOX-JOURNAL/f", "deep");
    EXPECT_EQ(testsupport::readFile(inner + "/_QXCFG.MOX-JOURNAL/f"), "deep");
}

// In an encrypted folder's root they are its database, journal and records:
// never listed, reached, made or moved to.
TEST(LoopbackRoot, TheDatabaseNamesStayTheFolders) {
    // A plain TEST that runs only on a loopback folder, not on every backend.
    REQUIRE_FUSE();
    loopbacktest::MountedFolder folder;
    ASSERT_TRUE(folder.volume && folder.volume->isMounted());
    // The folder's raw file is read behind the volume, so the end can show that no attempt changed
    // it.
    const std::string database = testsupport::readFile(folder.real("_QXCFG.MOX"));
    testsupport::writeFile(folder.at("f"), "user's");
    ASSERT_EQ(mkdir(folder.at("sub").c_str(), 0755), 0);
    testsupport::writeFile(folder.at("sub/_QXCFG.MOX"), "user's");
    EXPECT_EQ(namesIn(folder.mnt), (std::vector<std::string>{"f", "sub"}));
    for (const char* name : kDatabaseNames) {
        SCOPED_TRACE(name);
        const std::string path = folder.at(name);
        struct stat st;
        // errno is cleared so that the ENOENT check sees lstat's own error.
        errno = 0;
        EXPECT_NE(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_LT(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
        EXPECT_NE(mkdir(path.c_str(), 0755), 0);
        EXPECT_NE(rename(folder.at("f").c_str(), path.c_str()), 0);
        // Moving the user's file of the same name up from sub is refused as well, and the file
        // stays readable in sub.
        EXPECT_NE(rename(folder.at("sub/_QXCFG.MOX").c_str(), path.c_str()), 0);
        EXPECT_NE(link(folder.at("f").c_str(), path.c_str()), 0);
        EXPECT_NE(symlink("f", path.c_str()), 0);
    }
    EXPECT_EQ(testsupport::readFile(folder.real("_QXCFG.MOX")), database);
    EXPECT_EQ(testsupport::readFile(folder.at("sub/_QXCFG.MOX")), "user's");
    EXPECT_EQ(namesIn(folder.mnt), (std::vector<std::string>{"f", "sub"}));
}

}  // namespace
