/*
 * Maps the event log tree onto paths and makes every change to it: root, version directory, state,
 * session, fragment, then log files, with session and fragment directories both named
 * "<timestamp>_<identifier>". Creation helpers build each level by first asking for the level
 * above, creating directories on the way and replacing anything of the wrong type that stands in a
 * path. Listing helpers walk the same levels and skip entries whose names start with a dot.
 * Packaging builds a prep copy of a fragment under another state, renames it to its final name
 * once filled, and purges prep directories left over. Removal deletes a fragment or a log file and
 * then any session and state directories it leaves empty; clean-up walks state, session, fragment
 * and log file, deleting what is not a log file and keeping one ignored fragment.
 */
#include "reporter/analytics/VXMEventLogSessionRepository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/core/PathPieces.h"
#include "reporter/VXMPrivateFiles.h"

namespace fs = std::filesystem;

namespace {

// The error keeps the std::error_code's numeric value and its message text.
platform::Error errorFrom(const std::error_code& ec) {
    return platform::Error::posix(ec.value(), ec.message());
}

bool fail(platform::Error* error, const std::error_code& ec) {
    platform::setError(error, errorFrom(ec));
    return false;
}

// lexically_normal folds "." and ".." and doubled separators, then trailing slashes are cut,
// except a lone root: "a/./b/" becomes "a/b" and "/" stays "/". Every path comparison below goes
// through this so differently written paths match.
std::string standardised(const std::string& path) {
    std::string p = fs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The last component is taken from the standardised path, so "x/42_F/" gives "42_F" rather than an
// empty name.
std::string lastComponent(const std::string& path) {
    return std::string(platform::lastComponent(standardised(path)));
}

}  // namespace

VXMEventLogSessionRepository::VXMEventLogSessionRepository(std::string rootDirectory)
    : root_(std::move(rootDirectory)) {}

std::optional<std::string> VXMEventLogSessionRepository::activeEventLogFileNameForPriority(
    unsigned priority) {
    // Priorities 0, 1 and 2 are high, medium and low; any other value gives nullopt, which callers
    // turn into EINVAL or skip.
    switch (priority) {
        case 0:
            return VXMEventLogSessionRepositoryActiveHighPriorityEventLogFileName;
        case 1:
            return VXMEventLogSessionRepositoryActiveMediumPriorityEventLogFileName;
        case 2:
            return VXMEventLogSessionRepositoryActiveLowPriorityEventLogFileName;
        default:
            return std::nullopt;
    }
}

// A name matches a priority when its last component equals that priority's active file name, or
// when its stem does, so the same name with one further extension added maps to the same priority.
// Names matching none give VXMEventLogNoPriority.
unsigned VXMEventLogSessionRepository::priorityForEventLogFileWithName(const std::string& name) {
    const std::string base = lastComponent(name);
    const std::string stem = fs::path(base).stem().string();
    for (unsigned priority = 0; priority < 3; ++priority) {
        const std::string file = *activeEventLogFileNameForPriority(priority);
        if (base == file || stem == file) return priority;
    }
    return VXMEventLogNoPriority;
}

std::string VXMEventLogSessionRepository::sessionDirectoryName(const std::string& identifier,
                                                               uint64_t timestamp) {
    // Sessions and fragments share this form: timestamp 42 and identifier "abc" give "42_abc".
    return std::to_string(timestamp) + "_" + identifier;
}

std::string VXMEventLogSessionRepository::sessionFragmentDirectoryName(
    const std::string& identifier, uint64_t timestamp) {
    return sessionDirectoryName(identifier, timestamp);
}

std::string VXMEventLogSessionRepository::prepDirectoryForDirectory(const std::string& directory) {
    // The prep name is the standardised directory with the prep extension appended, so "…/42_F/"
    // and "…/42_F" give the same prep path.
    return standardised(directory) + "." + VXMEventLogSessionRepositoryPrepPathExtension;
}

bool VXMEventLogSessionRepository::isPrepDirectory(const std::string& path) {
    return hasExtension(path, VXMEventLogSessionRepositoryPrepPathExtension);
}

std::string VXMEventLogSessionRepository::parentDirectory(const std::string& path) {
    return std::string(platform::parentPath(standardised(path)));
}

bool VXMEventLogSessionRepository::isDirectory(const std::string& path) {
    std::error_code ec;
    // symlink_status means a symlink to a directory does not count as a directory, and a status
    // error reads as false.
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool VXMEventLogSessionRepository::hasName(const std::string& path, const std::string& name) {
    return lastComponent(path) == name;
}

bool VXMEventLogSessionRepository::hasExtension(const std::string& path,
                                                const std::string& extension) {
    // Only the last extension counts, compared with a leading dot added: "a.b.c" has extension
    // ".c".
    return fs::path(lastComponent(path)).extension() == "." + extension;
}

std::optional<VXMEventLogSessionRepository::Paths>
VXMEventLogSessionRepository::contentsOfDirectory(const std::string& directory,
                                                  platform::Error* error) {
    std::error_code ec;
    Paths paths;
    // The loop stops at the first error from opening or advancing the iterator, and any error
    // discards the partial list. Entries come in the order the directory iterator gives them, as
    // full paths.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') continue;
        paths.push_back(it->path().string());
    }
    if (ec) {
        fail(error, ec);
        return std::nullopt;
    }
    return paths;
}

// ---- Creating ----------------------------------------------------------------

bool VXMEventLogSessionRepository::deleteItem(const std::string& path, platform::Error* error) {
    std::error_code ec;
    // A missing path is a success, and since links are not followed, a dangling symlink still
    // counts as present and is removed itself.
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    // What the directory does not let us remove is left, as the user's choice.
    if (access(parentDirectory(path).c_str(), W_OK | X_OK) != 0) return true;
    // remove_all removes a directory with all its contents, or a single file or link.
    fs::remove_all(path, ec);
    return ec ? fail(error, ec) : true;
}

bool VXMEventLogSessionRepository::deleteItemIfNotOfType(const std::string& path, ItemType type,
                                                         platform::Error* error) {
    std::error_code ec;
    // Links are not followed, so a symlink to a directory counts as not a directory and is removed
    // when a directory is wanted; for File, any non-directory entry passes.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return true;
    const bool isDir = fs::is_directory(status);
    if (isDir == (type == ItemType::Directory)) return true;
    fs::remove_all(path, ec);
    return ec ? fail(error, ec) : true;
}

bool VXMEventLogSessionRepository::createDirectory(const std::string& path,
                                                   platform::Error* error) {
    // Anything not a directory at the path is removed first, so a file left where a directory
    // belongs is replaced.
    if (!deleteItemIfNotOfType(path, ItemType::Directory, error)) return false;
    if (VXMCreatePrivateDirectory(path)) return true;
    // A file in the way of a parent is replaced too.
    if (errno == ENOTDIR || errno == EEXIST) {
        // Each prefix of the path is checked in turn, from the root down: for "/r/v/active" where
        // "/r/v" is a file, creation fails with ENOTDIR, the walk removes "/r/v", and the retry
        // succeeds.
        const fs::path p(path);
        for (fs::path part; const auto& component : p) {
            part /= component;
            if (!deleteItemIfNotOfType(part.string(), ItemType::Directory, error)) return false;
        }
        if (VXMCreatePrivateDirectory(path)) return true;
    }
    // errno still holds the last creation failure here.
    return fail(error, std::error_code(errno, std::generic_category()));
}

bool VXMEventLogSessionRepository::createFile(const std::string& path, platform::Error* error) {
    if (!deleteItemIfNotOfType(path, ItemType::File, error)) return false;
    std::error_code ec;
    // An entry that passed the type check, such as an existing file, is kept untouched; O_EXCL
    // below fails rather than opening a file that appears between this check and the open.
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, VXMPrivateFileMode);
    if (fd < 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<std::string> VXMEventLogSessionRepository::statesDirectory(platform::Error* error) {
    // Every deeper helper starts here, so each call recreates the version directory and then each
    // missing level under it.
    const std::string path = (fs::path(root_) / versionDirectoryName()).string();
    if (!createDirectory(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> VXMEventLogSessionRepository::stateDirectoryForStateName(
    const std::string& state, platform::Error* error) {
    auto states = statesDirectory(error);
    if (!states) return std::nullopt;
    const std::string path = (fs::path(*states) / state).string();
    if (!createDirectory(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> VXMEventLogSessionRepository::sessionDirectoryForStateName(
    const std::string& state, const std::string& sessionIdentifier, uint64_t sessionTimestamp,
    platform::Error* error) {
    auto stateDir = stateDirectoryForStateName(state, error);
    if (!stateDir) return std::nullopt;
    const std::string path =
        (fs::path(*stateDir) / sessionDirectoryName(sessionIdentifier, sessionTimestamp)).string();
    if (!createDirectory(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> VXMEventLogSessionRepository::sessionFragmentDirectoryForStateName(
    const std::string& state, const std::string& sessionIdentifier, uint64_t sessionTimestamp,
    const std::string& fragmentIdentifier, uint64_t fragmentTimestamp, platform::Error* error) {
    auto session = sessionDirectoryForStateName(state, sessionIdentifier, sessionTimestamp, error);
    if (!session) return std::nullopt;
    const std::string path =
        (fs::path(*session) / sessionFragmentDirectoryName(fragmentIdentifier, fragmentTimestamp))
            .string();
    if (!createDirectory(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> VXMEventLogSessionRepository::eventLogFileForStateName(
    const std::string& state, const std::string& sessionIdentifier, uint64_t sessionTimestamp,
    const std::string& fragmentIdentifier, uint64_t fragmentTimestamp, unsigned priority,
    platform::Error* error) {
    // A priority outside 0 to 2 fails with EINVAL before anything is created; for valid ones only
    // the directories are made, the log file itself is not.
    auto name = activeEventLogFileNameForPriority(priority);
    if (!name) {
        platform::setError(error, platform::Error::posix(EINVAL));
        return std::nullopt;
    }
    auto fragment = sessionFragmentDirectoryForStateName(
        state, sessionIdentifier, sessionTimestamp, fragmentIdentifier, fragmentTimestamp, error);
    if (!fragment) return std::nullopt;
    return (fs::path(*fragment) / *name).string();
}

// ---- Listing -------------------------------------------------------------------

std::optional<VXMEventLogSessionRepository::Paths>
VXMEventLogSessionRepository::sessionDirectoriesForStateName(const std::string& state,
                                                             platform::Error* error) {
    // Listing a state creates its directory if missing, so a fresh tree gives an empty list rather
    // than an error; only directories are kept.
    auto stateDir = stateDirectoryForStateName(state, error);
    if (!stateDir) return std::nullopt;
    auto entries = contentsOfDirectory(*stateDir, error);
    if (!entries) return std::nullopt;
    std::erase_if(*entries, [](const std::string& p) { return !isDirectory(p); });
    return entries;
}

std::optional<VXMEventLogSessionRepository::Paths>
VXMEventLogSessionRepository::sessionFragmentDirectoriesForSessionDirectory(
    const std::string& sessionDirectory, platform::Error* error) {
    auto entries = contentsOfDirectory(sessionDirectory, error);
    if (!entries) return std::nullopt;
    std::erase_if(*entries, [](const std::string& p) { return !isDirectory(p); });
    return entries;
}

std::optional<VXMEventLogSessionRepository::Paths>
VXMEventLogSessionRepository::logFilesForSessionFragmentDirectory(
    const std::string& fragmentDirectory, platform::Error* error) {
    auto entries = contentsOfDirectory(fragmentDirectory, error);
    if (!entries) return std::nullopt;
    // Both plain log files and compressed ones count as log files; any other entry is filtered
    // out.
    std::erase_if(*entries, [](const std::string& p) {
        return !hasExtension(p, VXMEventLogSessionRepositoryLogFileNameExtension) &&
               !hasExtension(p, VXMEventLogSessionRepositoryCompressedFileNameExtension);
    });
    return entries;
}

std::optional<VXMEventLogSessionRepository::Paths>
VXMEventLogSessionRepository::logFilesForAllStates(platform::Error* error) {
    Paths all;
    // Active comes before packaged, and an error at any level aborts the whole listing with
    // nullopt rather than returning a partial one.
    for (const char* state : {VXMEventLogSessionRepositoryActiveStateName,
                              VXMEventLogSessionRepositoryPackagedStateName}) {
        auto sessions = sessionDirectoriesForStateName(state, error);
        if (!sessions) return std::nullopt;
        for (const std::string& session : *sessions) {
            auto fragments = sessionFragmentDirectoriesForSessionDirectory(session, error);
            if (!fragments) return std::nullopt;
            for (const std::string& fragment : *fragments) {
                auto files = logFilesForSessionFragmentDirectory(fragment, error);
                if (!files) return std::nullopt;
                all.insert(all.end(), files->begin(), files->end());
            }
        }
    }
    return all;
}

// ---- Packaging states ---------------------------------------------------------

std::optional<std::string> VXMEventLogSessionRepository::prepSessionFragmentDirectoryForStateName(
    const std::string& state, const std::string& fragmentDirectory, platform::Error* error) {
    const fs::path fragment(standardised(fragmentDirectory));
    // The fragment path needs at least three components so that both its session directory name
    // and its own name exist: "/a/b" has "/", "a" and "b" and passes, "a/b" fails with EINVAL.
    if (std::distance(fragment.begin(), fragment.end()) <= 2) {
        platform::setError(error, platform::Error::posix(EINVAL));
        return std::nullopt;
    }
    auto stateDir = stateDirectoryForStateName(state, error);
    if (!stateDir) return std::nullopt;
    // The prep directory mirrors the fragment's session name under the target state:
    // ".../active/42_S/77_F" packaged becomes ".../<packaged state>/42_S/77_F" with the prep
    // extension.
    const std::string path = prepDirectoryForDirectory(
        (fs::path(*stateDir) / fragment.parent_path().filename() / fragment.filename()).string());
    if (!createDirectory(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string>
VXMEventLogSessionRepository::removePrepStatusFromSessionFragmentDirectory(
    const std::string& directory, platform::Error* error) {
    if (!isPrepDirectory(directory)) {
        platform::setError(error, platform::Error::posix(EINVAL));
        return std::nullopt;
    }
    // replace_extension drops only the last extension, so "77_F.<prep>" becomes "77_F".
    fs::path target(standardised(directory));
    target.replace_extension();
    std::error_code ec;
    // Any existing directory of the final name is removed first, because renaming onto a non-empty
    // directory would fail; on error nullopt is returned and the prep directory may still be in
    // place.
    fs::remove_all(target, ec);
    if (!ec) fs::rename(directory, target, ec);
    if (ec) {
        fail(error, ec);
        return std::nullopt;
    }
    return target.string();
}

bool VXMEventLogSessionRepository::purgePrepSessionFragmentDirectoriesForStateName(
    const std::string& state, platform::Error* error) {
    auto sessions = sessionDirectoriesForStateName(state, error);
    if (!sessions) return false;
    for (const std::string& session : *sessions) {
        auto fragments = sessionFragmentDirectoriesForSessionDirectory(session, error);
        if (!fragments) return false;
        // Only prep directories are deleted; the first delete error stops the walk and leaves the
        // remaining ones.
        for (const std::string& fragment : *fragments)
            if (isPrepDirectory(fragment) && !deleteItem(fragment, error)) return false;
    }
    return true;
}

// ---- Removal with cascade ------------------------------------------------------

bool VXMEventLogSessionRepository::removeEmptyParents(std::string directory, int levels,
                                                      platform::Error* error) {
    // Each step moves one level up and rmdir removes it only if empty: from a fragment, two levels
    // reach the session and then the state directory, which the creation helpers bring back when
    // needed.
    for (int i = 0; i < levels; ++i) {
        directory = parentDirectory(directory);
        if (rmdir(directory.c_str()) == 0) continue;
        // A directory that still has entries ends the walk as a success; both errno values are
        // accepted for a non-empty directory.
        if (errno == ENOTEMPTY || errno == EEXIST) return true;
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    return true;
}

bool VXMEventLogSessionRepository::removeSessionFragmentDirectory(const std::string& directory,
                                                                  platform::Error* error) {
    std::error_code ec;
    fs::remove_all(directory, ec);
    if (ec) return fail(error, ec);
    // The directory is standardised so that a trailing slash does not make its parent the fragment
    // directory itself.
    return removeEmptyParents(standardised(directory), 2, error);
}

bool VXMEventLogSessionRepository::removeLogFile(const std::string& path, platform::Error* error) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(error, ec);
    const std::string fragment = parentDirectory(path);
    // The fragment directory goes only once its last file is gone; while it still has entries its
    // parents are left untouched.
    if (rmdir(fragment.c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return true;
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    return removeEmptyParents(fragment, 2, error);
}

// ---- Clean-up --------------------------------------------------------------------

std::optional<bool> VXMEventLogSessionRepository::judge(const std::string& path, Level level,
                                                        const std::string& ignored,
                                                        platform::Error* error) {
    // Returns nullopt on error, true when the caller should delete the path and false when it must
    // stay.
    const bool directory = isDirectory(path);
    switch (level) {
        case Level::State:
            // Only the active and packaged state directories are walked and kept if they hold
            // anything; every other entry in the states directory is deleted.
            if (directory && (hasName(path, VXMEventLogSessionRepositoryActiveStateName) ||
                              hasName(path, VXMEventLogSessionRepositoryPackagedStateName)))
                return cleanDirectory(path, Level::Session, ignored, error);
            return true;
        case Level::Session:
            if (!directory) return true;
            return cleanDirectory(path, Level::Fragment, ignored, error);
        case Level::Fragment:
            // The ignored fragment is compared after standardising both paths, so it is kept
            // whatever its contents; an empty ignored path ignores nothing.
            if (!ignored.empty() && standardised(path) == standardised(ignored)) return false;
            if (!directory) return true;
            return cleanDirectory(path, Level::LogFile, ignored, error);
        case Level::LogFile:
            // Directories at this level, and files without the log or compressed extension, are
            // deleted; log files are kept.
            return directory ||
                   !(hasExtension(path, VXMEventLogSessionRepositoryLogFileNameExtension) ||
                     hasExtension(path, VXMEventLogSessionRepositoryCompressedFileNameExtension));
    }
    return true;
}

std::optional<bool> VXMEventLogSessionRepository::cleanDirectory(const std::string& directory,
                                                                 Level childLevel,
                                                                 const std::string& ignored,
                                                                 platform::Error* error) {
    auto children = contentsOfDirectory(directory, error);
    if (!children) return std::nullopt;
    bool keep = false;
    // Any child that must stay makes the directory stay, so an emptied session or fragment is
    // deleted by its caller: a fragment with only a stray file returns true and goes with it.
    for (const std::string& child : *children) {
        auto remove = judge(child, childLevel, ignored, error);
        if (!remove) return std::nullopt;
        if (!*remove) {
            keep = true;
        } else if (!deleteItem(child, error)) {
            return std::nullopt;
        }
    }
    return !keep;
}

bool VXMEventLogSessionRepository::cleanUpIgnoringSessionFragmentDirectory(
    const std::string& ignored, platform::Error* error) {
    auto states = statesDirectory(error);
    if (!states) return false;
    // The result for the states directory itself is not used; only an error makes clean-up fail.
    return cleanDirectory(*states, Level::State, ignored, error).has_value();
}
