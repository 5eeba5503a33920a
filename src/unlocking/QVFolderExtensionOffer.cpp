/*
 * Walks a list of folder paths one at a time. A path goes through unchanged when it already ends
 * in .zel (any case, trailing slashes ignored) or when the defaults hold a decline flag keyed by
 * its volume UUID; otherwise the caller's question is asked once. A shared Run holds the paths,
 * the cursor, the single answer and the growing result, so the walk can pause inside ask and
 * resume from the answer callback. A yes renames each later candidate by appending .zel without
 * overwriting; a no records each one's decline flag. Either way the path to use goes into the
 * result, which is handed to done at the end.
 */
#include "unlocking/QVFolderExtensionOffer.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "FileSystem/QVFileSystem.h"
#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "platform/core/UserDefaults.h"

namespace app {
namespace {

// Strips trailing slashes but keeps a lone "/". For example, "a/b.ZEL//" becomes "a/b.ZEL" and
// matches, while "/" (size 1) fails the length check.
bool hasFolderExtension(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.size() >= 4 && strcasecmp(p.c_str() + p.size() - 4, ".zel") == 0;
}

// Held through a shared_ptr so the answer callback keeps it alive after offerFolderExtension has
// returned.
struct Run {
    std::vector<std::string> paths;
    std::vector<std::string> result;
    // Index of the path being handled; the answer callback advances it before resuming the walk.
    size_t next = 0;
    std::optional<bool> append;  // the answer, once asked
    platform::UserDefaults* defaults = nullptr;
    FolderExtensionQuestion ask;
    std::function<void(std::vector<std::string>)> done;
    QVFileSystem lookups;  // one handle for every UUID lookup
};

// Precondition: run.append holds a value. A failed rename keeps the original path in the result,
// so the caller still gets one entry per input path.
void apply(Run& run, const std::string& path, const std::string& key) {
    if (*run.append) {
        std::string target = path;
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        target += ".zel";
        // Never over an item that is already there.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            run.result.push_back(target);
            return;
        }
        LGLogError("ExtensionOffer > could not append extension to %s: %s", path.c_str(),
                   std::strerror(errno));
    } else {
        // After a no, every later folder lacking the extension gets its own decline flag under its
        // volume's key.
        run.defaults->setObject(key, true);
    }
    run.result.push_back(path);
}

void step(const std::shared_ptr<Run>& run) {
    while (run->next < run->paths.size()) {
        const std::string path = run->paths[run->next];
        // The single filesystem handle in Run looks up each path's volume UUID, which names the
        // decline flag.
        const std::string key =
            "dontAskToAddExtension-" + run->lookups.uuidOfUnmountedVolume(path).value_or("");
        if (run->defaults->boolForKey(key) || hasFolderExtension(path)) {
            run->result.push_back(path);
            ++run->next;
            continue;
        }
        if (run->append) {
            apply(*run, path, key);
            ++run->next;
            continue;
        }
        // The walk stops here until the answer arrives. The callback captures run by shared_ptr,
        // applies the answer to this path and resumes with the next one, possibly before ask
        // returns.
        run->ask([run, path, key](bool append) {
            run->append = append;
            apply(*run, path, key);
            ++run->next;
            step(run);
        });
        return;
    }
    // Reached once, after the last path; the result is moved out in input order.
    if (run->done) run->done(std::move(run->result));
}

}  // namespace

void offerFolderExtension(std::vector<std::string> paths, platform::UserDefaults& defaults,
                          FolderExtensionQuestion ask,
                          std::function<void(std::vector<std::string>)> done) {
    auto run = std::make_shared<Run>();
    run->paths = std::move(paths);
    run->defaults = &defaults;
    run->ask = std::move(ask);
    run->done = std::move(done);
    step(run);
}

}  // namespace app
