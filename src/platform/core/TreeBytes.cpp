/*
 * Sums the bytes and entries of a file tree without following links below its root. tallyTree
 * stats the root, following a root link only when asked, and gives a lone file its own size. For a
 * directory it opens a fresh read descriptor and hands it to addDirectory, which recurses through
 * descriptors opened relative to each parent. Each entry that is not skipped counts as an item,
 * even one that then cannot be read.
 */
#include "platform/core/TreeBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/core/UniqueFd.h"

namespace platform {

namespace {

// A link stat'ed without following has st_size equal to its target text's length; directories,
// devices and sockets add nothing.
std::int64_t bytesOf(const struct stat& st, const TreeRules& rules) {
    if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && rules.countLinkLengths)) return st.st_size;
    return 0;
}

// Adds what the directory `dir` (opened for reading, taken over) holds; `top`
// for the root's own.
void addDirectory(UniqueFd dir, const TreeRules& rules, TreeTally* tally, bool top) {
    // fdopendir takes over the descriptor only when it succeeds, so the release waits for that
    // check; closedir closes it later.
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return;
    dir.release();
    while (struct dirent* de = ::readdir(stream)) {
        const char* name = de->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        if (rules.skip && rules.skip(name)) continue;
        if (top && rules.skipAtTop && rules.skipAtTop(name)) continue;
        ++tally->items;
        struct stat st;
        // Not following links keeps a link from pulling in its target; an entry that fails here
        // was already counted as an item.
        if (::fstatat(::dirfd(stream), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW refuses the entry if it was swapped for a link between the fstatat and
            // this open.
            UniqueFd child(
                ::openat(::dirfd(stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.ok()) addDirectory(std::move(child), rules, tally, false);
        } else {
            tally->bytes += bytesOf(st, rules);
        }
    }
    ::closedir(stream);
}

}  // namespace

TreeTally tallyTree(const std::string& path, const TreeRules& rules) {
    return tallyTree(AT_FDCWD, path, rules);
}

TreeTally tallyTree(int atFd, const std::string& name, const TreeRules& rules) {
    TreeTally tally;
    const bool follow = rules.followRootLink;
    struct stat st;
    // With AT_EMPTY_PATH and "" the call stats `atFd` itself.
    const int statFlags = name.empty() ? AT_EMPTY_PATH : follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(atFd, name.c_str(), &st, statFlags) != 0) return tally;
    if (!S_ISDIR(st.st_mode)) {
        tally.bytes = bytesOf(st, rules);
        return tally;
    }
    // Opened afresh for reading: `atFd` may be O_PATH, and its position is
    // its owner's.
    UniqueFd dir(::openat(atFd, name.empty() ? "." : name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (dir.ok()) addDirectory(std::move(dir), rules, &tally, true);
    return tally;
}

}  // namespace platform
