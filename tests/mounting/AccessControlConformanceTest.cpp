// An access control list that denies either denies, as on the disk, or is
// refused so that the program that set it says so: it is never kept while
// restricting no one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "mounting/VolumeConformance.h"

namespace {

template <class Backend>
class AccessControl : public conformance::VolumeConformance<Backend> {};
TYPED_TEST_SUITE(AccessControl, conformance::Backends, conformance::BackendNames);

constexpr uid_t kNobody = 65534;

// The kernel's extended-attribute form of an access list: a version, then
// (tag, permissions, id) entries in tag order.
std::vector<char> aclDenying(uid_t user) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    const Entry entries[] = {
        {0x01, 6, UINT32_MAX},  // owner rw-
        {0x02, 0, user},        // user:<user>:---
        {0x04, 4, UINT32_MAX},  // group r--
        {0x10, 4, UINT32_MAX},  // mask r--
        {0x20, 4, UINT32_MAX},  // other r--
    };
    std::vector<char> bytes(sizeof version + sizeof entries);
    std::memcpy(bytes.data(), &version, sizeof version);
    std::memcpy(bytes.data() + sizeof version, entries, sizeof entries);
    return bytes;
}

// 0, or the errno `user` meets opening `name` in `dir` for reading.
int readErrorOf(uid_t user, int dir, const char* name) {
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the parent has threads.
        if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) _exit(250);
        int fd = openat(dir, name, O_RDONLY);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}

bool listsAttribute(const std::string& path, const std::string& name) {
    char names[4096];
    ssize_t n = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
        if (name == names + at) return true;
    return false;
}

TYPED_TEST(AccessControl, AListThatDeniesIsEnforcedOrRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    ASSERT_EQ(chmod(this->at("").c_str(), 0755), 0);
    for (const char* name : {"open", "denied"}) {
        testsupport::writeFile(this->at(name), "text");
        ASSERT_EQ(chmod(this->at(name).c_str(), 0644), 0);
    }
    const std::string denied = this->at("denied");
    const std::vector<char> acl = aclDenying(kNobody);
    errno = 0;
    const bool kept =
        setxattr(denied.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const int setError = errno;
    if (this->isReference()) {
        ASSERT_TRUE(kept) << "the disk under the tests takes no ACLs";
    }
    if (kept) {
        // Kept: nobody reads the file beside it, and not this one.
        int dir = open(this->at("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(readErrorOf(kNobody, dir, "open"), 0);
        EXPECT_EQ(readErrorOf(kNobody, dir, "denied"), EACCES);
        close(dir);
        return;
    }
    // Refused as a disk without ACLs refuses them, and nothing of it stays;
    // one the item behind the volume carries already is not shown either.
    EXPECT_EQ(setError, EOPNOTSUPP) << std::strerror(setError);
    std::string raw;
    if constexpr (std::is_same_v<TypeParam, conformance::LoopbackVolume>) {
        raw = this->backend_->folder.real("carried");
    } else if constexpr (std::is_same_v<TypeParam, conformance::PassThroughVolume>) {
        raw = this->backend_->raw + "/carried";
    }
    ASSERT_EQ(mkdir(raw.c_str(), 0755), 0);
    ASSERT_EQ(setxattr(raw.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    for (const std::string& item : {denied, this->at("carried")}) {
        for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
            SCOPED_TRACE(item + " " + list);
            errno = 0;
            EXPECT_LT(getxattr(item.c_str(), list, nullptr, 0), 0);
            EXPECT_EQ(errno, EOPNOTSUPP);
            EXPECT_FALSE(listsAttribute(item, list));
        }
    }
    errno = 0;
    EXPECT_NE(setxattr(this->at("").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0),
              0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    errno = 0;
    EXPECT_NE(removexattr(denied.c_str(), "system.posix_acl_access"), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    struct stat st;
    ASSERT_EQ(stat(denied.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
