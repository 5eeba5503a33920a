#include "folder/FolderPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wctype.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/core/PathPieces.h"
#include "platform/core/UniqueFd.h"

namespace FolderPaths {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Appends the code point `c` in UTF-8.
void putUtf8(char32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

bool isResizeRecordName(std::string_view name) {
    const size_t prefix = kResizeRecordPrefix.size();
    if (name.size() != prefix + 16 ||
        !equalsIgnoringCase(name.substr(0, prefix), kResizeRecordPrefix))
        return false;
    return name.find_first_not_of("0123456789abcdefABCDEF", prefix) == std::string_view::npos;
}

std::string foldCase(std::string_view name) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
            ++i;
            continue;
        }
        const size_t len = lead >= 0xF8   ? 0
                           : lead >= 0xF0 ? 4
                           : lead >= 0xE0 ? 3
                           : lead >= 0xC0 ? 2
                                          : 0;
        char32_t c = len ? lead & (0x7F >> len) : 0;
        bool ok = len != 0 && i + len <= name.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        if (!ok || c > 0x10FFFF) {
            out += name[i++];
            continue;
        }
        putUtf8(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c, &out);
        i += len;
    }
    return out;
}

bool isHiddenName(std::string_view name) {
    return equalsIgnoringCase(name, kConfigDatabaseName) ||
           equalsIgnoringCase(name, kConfigJournalName) || isResizeRecordName(name);
}

bool isHiddenEntry(std::string_view dirRel, std::string_view name) {
    return dirRel.empty() && isHiddenName(name);
}

std::string resizeRecordName(uint64_t id) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    return std::string(kResizeRecordPrefix) + hex;
}

std::optional<std::string> relative(std::string_view path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string_view::npos || isHiddenEntry(out, part))
            return std::nullopt;
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}

std::pair<std::string, std::string> splitParent(const std::string& rel) {
    return {std::string(platform::parentPath(rel)), std::string(platform::lastComponent(rel))};
}

std::string join(std::string_view root, std::string_view rel) {
    std::string out(root);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (rel.empty()) return out;
    if (out.empty()) return std::string(rel);
    if (out.back() != '/') out += '/';
    out.append(rel);
    return out;
}

namespace {

int openat2Beneath(int dirFd, const char* path, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags) | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    int retries = 0;  // EAGAIN: a rename raced the walk; it is worth a few more tries
    do {
        fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++retries < 16)));
    return static_cast<int>(fd);
}

}  // namespace

namespace {

// `path`'s components pushed onto `todo` so that the first comes off last.
void pushComponents(std::string_view path, std::vector<std::string>* todo) {
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) todo->emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// Whether opening with `flags` follows a link in the last component.
bool followsLastLink(int flags) {
    return !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
}

// A path too long for one call, walked a component at a time. Each step
// opens one name beneath the directory reached, so the kernel keeps it
// there; links are read and their targets walked in their place. A ".."
// goes back to the directory walked through before, checked by identity, so
// it reaches exactly as far up as on a plain directory and never above the
// root (EXDEV, as openat2 refuses it). EAGAIN when a directory moved meanwhile.
class BeneathWalk {
  public:
    BeneathWalk(int rootFd, const std::string& rel) : rootFd_(rootFd) {
        pushComponents(rel, &todo_);
    }

    int open(int flags, mode_t mode) {
        while (!todo_.empty()) {
            const std::string name = std::move(todo_.back());
            todo_.pop_back();
            if (name == ".") continue;
            if (name == "..") {
                if (!climb()) return -1;
                continue;
            }
            const bool last = todo_.empty();
            const Step step = last && !followsLastLink(flags) ? Step::Last : enter(name, last);
            if (step == Step::Failed) return -1;
            // Opened anew with the caller's flags: an item swapped in since is
            // still opened beneath this directory.
            if (step == Step::Last) return openat2Beneath(dir(), name.c_str(), flags, mode);
        }
        // Ended on a directory (a trailing "." or ".." of a link's target).
        return openat2Beneath(dir(), ".", flags, mode);
    }

  private:
    int dir() const { return cur_.ok() ? cur_.get() : rootFd_; }

    enum class Step { Entered, Last, Failed };

    // One name of the directory reached: a directory is entered, a link's
    // target queued in its place; Last when the caller's open comes next
    // (the last name, also one still to be made).
    Step enter(const std::string& name, bool last) {
        platform::UniqueFd item(openat2Beneath(dir(), name.c_str(), O_PATH | O_NOFOLLOW, 0));
        struct stat st;
        if (!item.ok() || fstat(item.get(), &st) != 0)
            return last && errno == ENOENT ? Step::Last : Step::Failed;
        if (S_ISLNK(st.st_mode)) return walkLinkTarget(item.get()) ? Step::Entered : Step::Failed;
        if (last) return Step::Last;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return Step::Failed;
        }
        below_.emplace_back(st.st_dev, st.st_ino);
        cur_ = std::move(item);
        return Step::Entered;
    }

    bool climb() {
        if (below_.empty()) {
            errno = EXDEV;
            return false;
        }
        below_.pop_back();
        if (below_.empty()) {
            cur_.reset();
            return true;
        }
        platform::UniqueFd up(openat(dir(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!up.ok() || fstat(up.get(), &st) != 0) return false;
        if (st.st_dev != below_.back().first || st.st_ino != below_.back().second) {
            errno = EAGAIN;
            return false;
        }
        cur_ = std::move(up);
        return true;
    }

    bool walkLinkTarget(int linkFd) {
        constexpr int kMaxLinks = 40;  // the kernel's own limit
        if (++links_ > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(linkFd, "", target, sizeof target);
        if (n < 0) return false;
        if (n == 0 || static_cast<size_t>(n) == sizeof target) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        if (target[0] == '/') {
            errno = EXDEV;  // as openat2 beneath refuses an absolute link
            return false;
        }
        pushComponents(std::string_view(target, static_cast<size_t>(n)), &todo_);
        return true;
    }

    const int rootFd_;
    std::vector<std::string> todo_;  // the next component last
    // Identity of each directory walked into below the root, outermost first.
    std::vector<std::pair<dev_t, ino_t>> below_;
    platform::UniqueFd cur_;  // not ok: the root
    int links_ = 0;
};

}  // namespace

int openBeneath(int rootFd, const std::string& rel, int flags, mode_t mode) {
    // The kernel takes at most PATH_MAX bytes (with the NUL) per call, while a
    // tree may go deeper: a longer path is walked by name.
    constexpr size_t kOneCall = PATH_MAX - 1;
    if (rel.size() <= kOneCall)
        return openat2Beneath(rootFd, rel.empty() ? "." : rel.c_str(), flags, mode);
    int fd;
    int retries = 0;  // EAGAIN: a rename raced the walk, as openat2 retries it
    do {
        fd = BeneathWalk(rootFd, rel).open(flags, mode);
    } while (fd < 0 && errno == EAGAIN && ++retries < 16);
    return fd;
}

int openParentBeneath(int rootFd, const std::string& rel, std::string* name) {
    if (rel.empty()) {
        errno = EINVAL;
        return -1;
    }
    auto [parent, last] = splitParent(rel);
    *name = last;
    return openBeneath(rootFd, parent, O_PATH | O_DIRECTORY);
}

namespace {

int renameExclusive(int fromDir, const char* fromName, int toDir, const char* toName) {
    int rc = renameat2(fromDir, fromName, toDir, toName, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // The file system cannot refuse by itself: check, then move.
        struct stat st;
        if (fstatat(toDir, toName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            rc = renameat(fromDir, fromName, toDir, toName);
        }
    }
    return rc == 0 ? 0 : errno;
}

bool sameDirectory(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The entries of directory `dir` whose names fold as `name`'s; -1 when it
// cannot be listed.
int countFoldingAs(int dir, const std::string& name) {
    platform::UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* list = fd.ok() ? fdopendir(fd.get()) : nullptr;
    if (!list) return -1;
    fd.release();  // the stream owns it now
    const std::string folded = foldCase(name);
    int n = 0;
    while (struct dirent* e = readdir(list)) n += foldCase(e->d_name) == folded;
    closedir(list);
    return n;
}

}  // namespace

// A disk that ignores letter case finds `toName` as the item `fromName`
// itself when it is the one entry of the directory spelled alike, and takes a
// rename onto it for one with nothing to do: the item goes by a name of its
// own first. A disk reached through FUSE may still find the new name from
// its cache once the item is aside, so the listing decides then too. A
// process killed in between leaves the item under the aside name, whole.
int renameLetterCase(int dir, const std::string& fromName, const std::string& toName) {
    if (foldCase(fromName) != foldCase(toName)) return EINVAL;
    if (countFoldingAs(dir, toName) != 1) return EEXIST;
    std::mt19937_64 rng(std::random_device{}());
    std::string aside;
    int rc = EEXIST;
    for (int tries = 0; tries < 8 && rc == EEXIST; ++tries) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
        aside = std::string(".tessaro-rename-") + hex;
        rc = renameExclusive(dir, fromName.c_str(), dir, aside.c_str());
    }
    if (rc) return rc;
    rc = renameExclusive(dir, aside.c_str(), dir, toName.c_str());
    if (rc == EEXIST && countFoldingAs(dir, toName) == 0)
        rc = renameat(dir, aside.c_str(), dir, toName.c_str()) == 0 ? 0 : errno;
    if (rc) (void)renameat(dir, aside.c_str(), dir, fromName.c_str());
    return rc;
}

namespace {

int renameNoReplace(int fromDir, const char* fromName, int toDir, const char* toName) {
    const int rc = renameExclusive(fromDir, fromName, toDir, toName);
    if (rc == EEXIST && std::string_view(fromName) != toName &&
        foldCase(fromName) == foldCase(toName) && sameDirectory(fromDir, toDir))
        return renameLetterCase(fromDir, fromName, toName);
    return rc;
}

}  // namespace

int moveBeneath(int rootFd, const std::string& fromRel, const std::string& toRel) {
    if (fromRel.empty() || toRel.empty()) return EINVAL;
    // Two names in the root itself need no walk: the root is their parent.
    if (fromRel.find('/') == std::string::npos && toRel.find('/') == std::string::npos)
        return renameNoReplace(rootFd, fromRel.c_str(), rootFd, toRel.c_str());
    std::string fromName, toName;
    platform::UniqueFd fromDir(openParentBeneath(rootFd, fromRel, &fromName));
    if (!fromDir.ok()) return errno;
    platform::UniqueFd toDir(openParentBeneath(rootFd, toRel, &toName));
    if (!toDir.ok()) return errno;
    return renameNoReplace(fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str());
}

}  // namespace FolderPaths
