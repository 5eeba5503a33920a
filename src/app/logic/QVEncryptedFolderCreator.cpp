/*
 * Holds the new-folder sheet's cipher and key-derivation choices and creates an encrypted folder.
 * The constructor fills parallel name and id lists from the cipher and KDF tables, then selects
 * the first entry of each. The setters keep the selected name and id at the same index.
 * refusalForLocation resolves the target's parent, then checks the mount table and every ancestor
 * directory for an existing volume or configuration database. createEncryptedFolderAtPath consults
 * it first, then makes or checks the directory, and passes one password authentication built from
 * the user, the password and the current selection to CMoxEncryptedFolder::CreateNew.
 */
#include "app/logic/QVEncryptedFolderCreator.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Crypto/CipherTable.h"
#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "folder/FolderPaths.h"
#include "folder/KeyDerivation.h"
#include "folder/MoxEncryptedFolder.h"
#include "platform/core/MountTable.h"
#include "platform/core/PathPieces.h"

QVEncryptedFolderCreator::QVEncryptedFolderCreator() {
    // The folder key's cipher ids, the sector engine following from them,
    // and the key derivations, as the tables have them: what is offered here
    // is what creating and unlocking take.
    for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
        // Entries with a zero folder cipher id are skipped. Names and ids are pushed together, so
        // their indices stay aligned.
        if (!cipher.folderCipherId) continue;
        encryptionNames_.push_back(cipher.displayName);
        encryptionIDs_.push_back(cipher.folderCipherId);
    }
    for (const KdfEntry* kdf : KdfSheetChoices()) {
        hashNames_.push_back(kdf->name);
        hashIDs_.push_back(kdf->hashId);
    }
    // nullopt selects index 0 of each list, which relies on each table yielding at least one
    // entry.
    setSelectedEncryptionName(std::nullopt);
    setSelectedHashName(std::nullopt);
}

namespace {
// Returns 0 both for no name and for a name not in the list, which is how an unknown name falls
// back to the first entry. With duplicate names, the first match wins.
size_t indexOf(const std::vector<std::string>& names, const std::optional<std::string>& name) {
    if (!name) return 0;
    auto it = std::find(names.begin(), names.end(), *name);
    return it == names.end() ? 0 : static_cast<size_t>(it - names.begin());
}
}  // namespace

void QVEncryptedFolderCreator::setSelectedEncryptionName(const std::optional<std::string>& name) {
    const size_t i = indexOf(encryptionNames_, name);
    selectedEncryptionName_ = encryptionNames_[i];
    selectedEncryptionID_ = encryptionIDs_[i];
}

void QVEncryptedFolderCreator::setSelectedHashName(const std::optional<std::string>& name) {
    const size_t i = indexOf(hashNames_, name);
    selectedHashName_ = hashNames_[i];
    selectedHashID_ = hashIDs_[i];
}

namespace {

// A directory holding the configuration database in any letter case.
bool holdsDatabase(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    // A missing or unreadable directory counts as not holding the database.
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d))
        if (::strcasecmp(e->d_name, FolderPaths::kConfigDatabaseName.data()) == 0) {
            found = true;
            break;
        }
    ::closedir(d);
    return found;
}

// The real path of the directory a new item at `path` would go into.
std::string realParent(const std::string& path) {
    const std::string_view parent = platform::parentPath(path);
    // An empty parent, as for a bare name such as "new", means the current directory. realpath
    // with a null buffer allocates its result, which is freed once it has been copied.
    char* real = ::realpath(parent.empty() ? "." : std::string(parent).c_str(), nullptr);
    // A parent that does not exist or cannot be resolved gives an empty string.
    if (!real) return {};
    std::string out = real;
    ::free(real);
    return out;
}

}  // namespace

QVEncryptedFolderCreator::Refusal QVEncryptedFolderCreator::refusalForLocation(
    const std::string& path) {
    Refusal refusal;
    const std::string parent = realParent(path);
    if (parent.empty()) return refusal;  // no parent: creating fails on its own
    // The innermost mount that holds the parent decides.
    const platform::MountEntry* holder = nullptr;
    const auto mounts = platform::mountTable();
    // A longer mount point that contains the parent beats a shorter one, for example /media/x over
    // /. Between two matches of equal length, the later one wins.
    for (const auto& m : mounts)
        if (platform::liesWithin(parent, m.point) &&
            (!holder || m.point.size() >= holder->point.size()))
            holder = &m;
    // Only a mount of this type refuses here; under any other mount, the database walk decides.
    if (holder && holder->type == "fuse.tessaro") {
        refusal.kind = Refusal::InsideVolume;
        refusal.container = holder->point;
        return refusal;
    }
    // The walk does not stop at a match; it checks every ancestor up to the root. For /a/b/c with
    // databases in /a and /a/b, the container ends as /a, the outermost one.
    for (std::string dir = parent;;) {
        if (holdsDatabase(dir)) {
            refusal.kind = Refusal::InsideEncryptedFolder;
            refusal.container = dir;
        }
        const std::string up(platform::parentPath(dir));
        // The walk stops when parentPath yields nothing or the same path, which happens at the
        // root.
        if (up.empty() || up == dir) break;
        dir = up;
    }
    return refusal;
}

bool QVEncryptedFolderCreator::createEncryptedFolderAtPath(const std::string& path,
                                                           const std::string& user,
                                                           const std::string& password) {
    // The check comes before anything is created, so a refused path leaves the file system
    // untouched.
    if (const Refusal r = refusalForLocation(path)) {
        LGLogError("EncryptedFolderCreator > createFolder > %s lies inside %s", path.c_str(),
                   r.container.c_str());
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // The new directory gets mode 0777, narrowed by the process umask. mkdir fails when the
        // parent is missing, and creation then ends here.
        if (::mkdir(path.c_str(), 0777) != 0) {
            LGLogError(
                "EncryptedFolderCreator > createFolder > given path did not exist. creating new "
                "folder failed: %s",
                std::strerror(errno));
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        LGLogError("EncryptedFolderCreator > createFolder > given path is not a folder but a file");
        return false;
    }

    // The same bounded copies as unlocking makes, so a long password opens
    // the folder it made.
    MoxAuthentication request;
    request.type = kMoxAuthTypePassword;
    request.keyType = kMoxKeyTypeUserPassword;
    request.SetName(user.c_str());
    request.SetPassword(password.c_str());
    LGLogInfo("EncryptedFolderCreator > createFolder > enc alg: %s %d hash alg: %s %d",
              selectedEncryptionName_.c_str(), static_cast<int>(selectedEncryptionID_),
              selectedHashName_.c_str(), static_cast<int>(selectedHashID_));
    // request.name holds the bounded copy of user, so the display name defaults to what SetName
    // kept. A non-empty userNameForDisplay_ replaces it.
    std::string longName = request.name;
    if (userNameForDisplay_ && !userNameForDisplay_->empty()) {
        longName = *userNameForDisplay_;
        LGLogInfo("EncFolderCreator > get long name %s from %s", longName.c_str(), request.name);
    }
    // The user id and the sid both take the same bounded name.
    request.userId = std::string(request.name);
    request.sid = std::string(request.name);
    request.displayName = longName;
    request.hashId = selectedHashID_;
    request.cipherId = selectedEncryptionID_;

    uint32_t error = 0;
    std::unique_ptr<CMoxEncryptedFolder> folder(
        CMoxEncryptedFolder::CreateNew(path.c_str(), selectedEncryptionID_, {&request}, &error));
    if (!folder) {
        LGLogError("EncryptedFolderCreator > createFolder > could not create the folder: %u",
                   static_cast<unsigned>(error));
        return false;
    }
    // The flag is set on the new folder, which the unique_ptr deletes when this returns.
    folder->SetCreatedOnMacFlag(true);
    return true;
}
