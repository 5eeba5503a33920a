/*
 * Unlocks an encrypted folder with a user name and password through CMoxEncryptedFolder, hands the
 * connection to a CZelFsReader, and then serves path lookups, listings, creation, removal,
 * renames, sizes and file I/O through that reader. Key records and the folder id are read straight
 * from the folder's configuration database, without unlocking. One shared mutex guards the mount
 * state (path, folder, reader, mounted flag, id and user name): lookups and file calls take it
 * shared, while mount, unmount and user changes take it exclusively. Paths are mapped to
 * folder-relative form by FolderPaths and opened beneath the root descriptor, so a name
 * FolderPaths refuses is never opened. Each QVFile carries its own I/O mutex and reader handle; it
 * must be opened through openFile, openFileAtPath or openHeldFile before the read, write, sync and
 * attribute calls, which otherwise fail with EBADF.
 */
#include "FileSystem/QVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Crypto/CipherTable.h"
#include "Crypto/TraceLog.h"
#include "Database/MoxConfigDatabase.h"
#include "Logging/LGLogMacros.h"
#include "folder/FolderPaths.h"
#include "folder/KeyDerivation.h"
#include "folder/MoxEncryptedFolder.h"
#include "folder/ZelFsReader.h"
#include "platform/core/TreeBytes.h"
#include "platform/core/UniqueFd.h"

using platform::Error;

// These assertions keep each public error code equal to the engine's code at compile time, so an
// Error built by unlockError from an engine code can be tested against kErrorFolderBusy and the
// others, as mountEncryptedFolder does.
static_assert(QVFileSystem::kErrorFolderBusy == kMoxErrDbBusy);
static_assert(QVFileSystem::kErrorTooManyRecords == kMoxErrTooManyRecords);
static_assert(QVFileSystem::kErrorDamagedRecord == kMoxErrDamagedRecord);
static_assert(QVFileSystem::kErrorUnreadable == kMoxErrDbNotOpened);

namespace {

using Clock = std::chrono::system_clock;

// Whole seconds and nanoseconds are joined into one time point; the nanosecond part is cast to the
// clock's tick, so a clock coarser than nanoseconds drops the remainder.
Clock::time_point toTime(const struct statx_timestamp& t) {
    return Clock::time_point(std::chrono::seconds(t.tv_sec)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t.tv_nsec));
}

// Size, dates and kind from what statx said of an item.
void fillAttributes(QVFile& f, const struct statx& sx) {
    f.setIsDirectory(S_ISDIR(sx.stx_mode));
    f.setFileSize(sx.stx_size);
    f.setModificationDate(toTime(sx.stx_mtime));
    // statx fills stx_btime only when the file system reports a birth time (STATX_BTIME in
    // stx_mask); otherwise the creation date falls back to the modification date rather than to a
    // zero time.
    f.setCreationDate((sx.stx_mask & STATX_BTIME) ? toTime(sx.stx_btime) : toTime(sx.stx_mtime));
    // The access date keeps whole seconds only, unlike the other two dates.
    f.setAccessDate(Clock::time_point(std::chrono::seconds(sx.stx_atime.tv_sec)));
}

// Size, dates and kind of `name` in the directory `dirFd` (symbolic links
// themselves, never what they point to). False when it does not exist.
bool fillAttributes(QVFile& f, int dirFd, const char* name) {
    struct statx sx;
    // An empty name describes `dirFd` itself, which AT_EMPTY_PATH allows; any other name is looked
    // up in that directory without following a final link.
    int flags = AT_SYMLINK_NOFOLLOW | (name[0] ? 0 : AT_EMPTY_PATH);
    // Any statx failure, not only a missing name, reads as false.
    if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    fillAttributes(f, sx);
    return true;
}

// A missing path counts as the root, as does one FolderPaths maps to an empty relative path; a
// path it refuses is not the root, so callers go on and fail on it later with EACCES.
bool isRootPath(const std::optional<std::string>& p) {
    if (!p) return true;
    auto rel = FolderPaths::relative(*p);
    return rel && rel->empty();
}

// Builds a POSIX-domain error whose text is `what`, a colon and the system message for `code`; for
// ENOENT and "open a" it reads "open a: " followed by strerror's text.
Error posixError(int code, const std::string& what) {
    return Error::posix(code, what + ": " + std::strerror(code));
}

using Fd = platform::UniqueFd;

// What a failed unlock tells the user, by the engine's code.
Error unlockError(uint32_t code) {
    // Codes with no message of their own, zero included, fall to the last, generic text; the error
    // keeps the engine's code itself under the class's domain.
    const char* why = code == kMoxErrLogonFailure  ? "wrong user name or password"
                      : code == kMoxErrDbNotOpened ? "the folder's configuration cannot be read"
                      : code == kMoxErrDbBusy ? "the folder is in use by another program, try again"
                      : code == kMoxErrTooManyRecords
                          ? "the user name has more records than one unlock tries"
                      : code == kMoxErrDamagedRecord ? "the user's key record is damaged"
                                                     : "the folder could not be opened";
    return Error{QVFileSystem::kErrorDomain, static_cast<long>(code), why};
}

// A read of the database without unlocking that failed for `why` (its
// lastError).
Error readError(uint32_t why) {
    // Only a busy database keeps its own meaning; every other lastError value, zero included, is
    // reported as an unreadable configuration.
    return unlockError(why == kMoxDbBusy ? kMoxErrDbBusy : kMoxErrDbNotOpened);
}

// Removes `name` in `dirFd` and, for a directory, everything below it; never
// follows a symbolic link.
int removeTree(int dirFd, const char* name) {
    // The item is examined without following a link: a link or plain file is unlinked and never
    // opened, so a link to a directory removes only the link.
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
    // O_NOFOLLOW covers the gap between fstatat and this open: if the name has become a link
    // meanwhile, the open fails instead of descending where the link points.
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // fdopendir takes ownership of fd on success, so only this failure path closes it by hand;
    // closedir closes it otherwise.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        return e;
    }
    int rc = 0;
    // Children are removed depth first through this directory's own descriptor, so the walk stays
    // beneath it whatever happens to the path above. The first error stops the walk and is
    // returned; items removed before it stay removed.
    while (struct dirent* de = readdir(dir)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if ((rc = removeTree(dirfd(dir), de->d_name)) != 0) break;
    }
    closedir(dir);
    if (rc != 0) return rc;
    // The directory itself is removed only once emptied; if something was added meanwhile the
    // rmdir fails and its errno, such as ENOTEMPTY, is returned.
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// What the browser and an export count: visible names only, and a link as
// the text an export writes for it. "" is the folder's root, the only place
// of its own files.
uint64_t treeSize(int dirFd, const std::string& name) {
    // Names beginning with a dot are skipped at every level; at the root,
    // FolderPaths::isHiddenName also applies, so the root's total matches what its listing shows.
    // A link adds the length of its text rather than its target's size.
    platform::TreeRules rules;
    rules.skip = [](std::string_view n) { return n.starts_with('.'); };
    if (name.empty()) rules.skipAtTop = FolderPaths::isHiddenName;
    rules.countLinkLengths = true;
    return static_cast<uint64_t>(platform::tallyTree(dirFd, name, rules).bytes);
}

}  // namespace

// The reader exists from construction on, so members call m_reader without a null check; it holds
// no folder until mountEncryptedFolder gives it one.
QVFileSystem::QVFileSystem() : m_reader(std::make_unique<CZelFsReader>()) {}

QVFileSystem::~QVFileSystem() = default;

// ---------------------------------------------------------------- identity

std::optional<std::string> QVFileSystem::volumePath() const {
    // Each accessor copies its value under the shared lock, so a caller gets one consistent
    // snapshot, which a mount or unmount may outdate right after.
    std::shared_lock lock(m_mutex);
    return m_volumePath;
}

bool QVFileSystem::isMounted() const {
    std::shared_lock lock(m_mutex);
    return m_isMounted;
}

std::optional<std::string> QVFileSystem::uuid() const {
    std::shared_lock lock(m_mutex);
    return m_uuid;
}

void QVFileSystem::setUuid(std::optional<std::string> uuid) {
    std::unique_lock lock(m_mutex);
    m_uuid = std::move(uuid);
}

std::optional<std::string> QVFileSystem::username() const {
    std::shared_lock lock(m_mutex);
    return m_username;
}

void QVFileSystem::setUsername(std::optional<std::string> name) {
    std::unique_lock lock(m_mutex);
    m_username = std::move(name);
}

// The name is stored first so the two-argument overload reads it back through username(); it stays
// set even when the mount then fails.
bool QVFileSystem::mountEncryptedFolder(const std::optional<std::string>& path,
                                        const std::optional<std::string>& userName,
                                        const std::optional<std::string>& password, Error* error) {
    setUsername(userName);
    return mountEncryptedFolder(path, password, error);
}

bool QVFileSystem::mountEncryptedFolder(const std::optional<std::string>& path,
                                        const std::optional<std::string>& password, Error* error) {
    // The name is copied out under the lock; no lock is held from here until the engine has
    // accepted the password, so a slow connect does not block lookups or file calls.
    std::optional<std::string> user = username();
    auto refuse = [&](const char* what) {
        LGLogInfo("###QVFileSystem > mount > failed (%s)", what);
        platform::setError(error, Error::posix(EINVAL, std::string("mount failed: ") + what));
        return false;
    };
    // The checks run in this order, so a call missing both user and path reports the user; each
    // refusal is EINVAL with the reason in its text.
    if (!user) return refuse("no username given");
    if (!path) return refuse("no folder path given");
    if (!password) return refuse("no pw given");

    // The folder id and the key records are read under one deadline; a
    // folder that another program holds locked is not waited for twice.
    CMoxConfigDatabase::Call call(nullptr);
    // The id is read only when none is known yet. A failed read stops the mount only when the
    // folder is busy; any other failure is ignored and Connect below decides.
    if (!uuid()) {
        Error idError;
        if (!uuidOfUnmountedVolume(*path, &idError) && idError.code == kErrorFolderBusy) {
            LGLogInfo("###QVFileSystem > mount > failed (%s)", idError.description.c_str());
            platform::setError(error, idError);
            return false;
        }
    }

    struct stat st;
    // stat follows links, so a link to a directory is accepted; a missing path gives stat's errno,
    // such as ENOENT, and an existing non-directory gives ENOTDIR.
    int notDir = stat(path->c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (notDir) {
        LGLogError("FSReader MM > openEncryptedFolder > no folder a path %s", path->c_str());
        platform::setError(error, posixError(notDir, *path));
        return false;
    }

    MoxAuthentication request;
    request.type = kMoxAuthTypePassword;
    request.keyType = kMoxKeyTypePassword;
    request.SetName(user->c_str());
    request.SetPassword(password->c_str());
    uint32_t code = 0;
    std::shared_ptr<CMoxEncryptedFolder> folder(
        CMoxEncryptedFolder::Connect(path->c_str(), &request, &code));
    // A nonzero code is only logged here; failure is decided by whether Connect returned a folder.
    if (code != 0)
        LGLogError("FSReader MM > openEncryptedFolder > could not connect error %d",
                   static_cast<int>(code));
    if (!folder) {
        // The folder mounted before, if any, stays as it was.
        LGLogInfo("###QVFileSystem > mount > failed (wrong password?)");
        // A null folder with code zero is reported as a logon failure, so the caller gets a reason
        // either way.
        platform::setError(error, unlockError(code ? code : kMoxErrLogonFailure));
        return false;
    }

    // The exclusive lock is taken only now, so the reader changes folders while no lookup or file
    // call runs.
    std::unique_lock lock(m_mutex);
    // The reader gets the new connection before it opens the volume. If the open fails, the
    // reader's volume is closed and the previous folder is dropped too, leaving nothing mounted,
    // while m_volumePath keeps its old value.
    m_reader->setEncryptedFolder(folder);
    uint32_t rc = m_reader->OpenEncryptedVolume(*path, password->c_str(), false);
    if (rc != 0) {
        m_reader->CloseVolume();
        m_folder.reset();
        m_isMounted = false;
        LGLogInfo("###QVFileSystem > mount > failed (wrong password?)");
        platform::setError(
            error, Error{kErrorDomain, static_cast<long>(rc), "the folder could not be opened"});
        return false;
    }
    // Only success replaces the folder and the path; the stored id is left as it is.
    m_folder = std::move(folder);
    m_volumePath = *path;
    m_isMounted = true;
    return true;
}

void QVFileSystem::unmount() {
    std::unique_lock lock(m_mutex);
    // Closes the reader's volume and drops the connection, but keeps the path, the id and the user
    // name; rootFd then opens the stored path directly and volumeSize still answers for it.
    m_reader->CloseVolume();
    m_folder.reset();
    m_isMounted = false;
}

std::optional<std::string> QVFileSystem::uuidOfUnmountedVolume(const std::string& folderPath,
                                                               Error* error) {
    auto* db = new CMoxConfigDatabase(MoxConfigDbPathIn(folderPath).c_str(), true);
    char id[64] = {};
    bool read;
    {
        // The Call object spans only the open and the property read, so lastError and
        // CloseDatabase below run after it ends.
        CMoxConfigDatabase::Call call(db);
        read = db->OpenDatabase();
        if (!read) TRACE_EXIT_ERR(0L, "GetFolderId", "Cannot open configuration database");
        // The && keeps GetProperty from running on a database that did not open; either failure
        // leaves read false.
        read = read && db->GetProperty("VolumeID", id, sizeof id, kUnknownFolderId);
    }
    // The error is read while the database is still open, before CloseDatabase, and readError
    // turns it into what the caller sees.
    const uint32_t why = db->lastError();
    db->CloseDatabase();
    if (!read) {
        TRACE_EXIT_ERR(0L, "GetFolderId", "Cannot read configuration database");
        LGLogWarn("QVZelFsReader > folder ID could not be read");
        platform::setError(error, readError(why));
        return std::nullopt;
    }
    std::string value = id;
    // A successful read also stores the id as this object's uuid, which is why
    // mountEncryptedFolder skips the read once an id is known.
    setUuid(value);
    return value;
}

std::string QVFileSystem::encryptionName() const {
    std::shared_lock lock(m_mutex);
    // Before a mount, or after unmount drops the folder, the answer is "Unknown"; so it is for a
    // cipher id cipherForFolderId does not list.
    if (!m_folder) return "Unknown";
    const poi_crypto_api::CipherEntry* cipher =
        poi_crypto_api::cipherForFolderId(m_folder->GetCryptAlgo());
    return cipher ? cipher->displayName : "Unknown";
}

std::string QVFileSystem::hashName() const {
    std::shared_lock lock(m_mutex);
    // Unlike encryptionName, this also needs the mounted flag, and it answers an empty string
    // rather than "Unknown".
    if (!m_folder || !m_isMounted) return "";
    const KdfEntry* kdf = KdfForHashId(m_folder->GetAuthenticatedHashId());
    return kdf ? kdf->name : "";
}

bool QVFileSystem::isCreatedOnMac() const {
    std::shared_lock lock(m_mutex);
    // False when no folder is connected; setIsCreatedOnMac likewise does nothing then.
    return m_folder && m_folder->GetCreatedOnMacFlag();
}

void QVFileSystem::setIsCreatedOnMac(bool flag) {
    std::unique_lock lock(m_mutex);
    if (m_folder) m_folder->SetCreatedOnMacFlag(flag);
}

// ---------------------------------------------------------------- users

std::vector<QVFpUser> QVFileSystem::usersForFolderAtPath(const std::string& folderPath,
                                                         Error* error) {
    std::vector<QVFpUser> users;
    std::vector<QVFpUser> named;  // KeyType 32, listed after the KeyType 1 records
    auto* db = new CMoxConfigDatabase(MoxConfigDbPathIn(folderPath).c_str(), true);
    bool read;
    {
        // One deadline for the open and the whole list; only what the list
        // shows is kept of each row.
        CMoxConfigDatabase::Call call(db);
        read = db->OpenDatabase();
        if (!read) TRACE_EXIT_ERR(0L, "GetKeys", "Cannot open configuration database");
        // Rows of key types other than the two password types are skipped. A row reads as admin
        // only when its Perms is 15, the value addUser and updateUserPermission write for an
        // admin.
        read = read && db->ForEachKey([&](std::unique_ptr<MoxKeyData>& r) {
            if (r->KeyType != kMoxKeyTypePassword && r->KeyType != kMoxKeyTypeUserPassword) return;
            (r->KeyType == kMoxKeyTypePassword ? users : named)
                .emplace_back(std::string(r->KeyId), r->UserId, r->DispName, r->Perms == 15);
        });
    }
    const uint32_t why = db->lastError();
    db->CloseDatabase();
    // A list cut short (out of time, locked) is no list.
    if (!read) {
        TRACE_EXIT_ERR(0L, "GetKeys", "Cannot read configuration database");
        LGLogInfo("ZelFSReader > availableUserNames > no users available > cert encrypted");
        platform::setError(error, readError(why));
        return {};
    }
    // Named-user records follow all plain password records, each group in the order ForEachKey
    // gave it: rows P1, U1, P2 come out as P1, P2, U1.
    for (QVFpUser& u : named) users.push_back(std::move(u));
    return users;
}

std::optional<QVFpUser> QVFileSystem::authenticatedUser() {
    std::string userId;
    std::string path;
    {
        std::shared_lock lock(m_mutex);
        // The lock covers only copying the id and path; it is released before
        // usersForFolderAtPath, which opens the configuration database.
        if (!m_isMounted || !m_folder || !m_volumePath) return std::nullopt;
        userId = m_folder->GetAuthenticatedUserId();
        path = *m_volumePath;
    }
    // Matches shortUserName exactly against the engine's authenticated id; null when no listed
    // record has it or the list could not be read, whose error is dropped here.
    for (QVFpUser& u : usersForFolderAtPath(path))
        if (u.shortUserName() == userId) return u;
    return std::nullopt;
}

// Both names pass through SetName first, so they are compared in the form the engine keeps, then
// without regard to letter case.
bool QVFileSystem::sameUserName(const std::string& a, const std::string& b) {
    MoxAuthentication x, y;
    x.SetName(a.c_str());
    y.SetName(b.c_str());
    return strcasecmp(x.name, y.name) == 0;
}

bool QVFileSystem::addUser(const QVFpUser& user, const std::string& password, Error* error) {
    // The exclusive lock keeps every other operation off m_folder while its key records change.
    std::unique_lock lock(m_mutex);
    if (!m_isMounted || !m_folder || !m_volumePath) {
        platform::setError(error, Error::posix(ENXIO, "the folder is not unlocked"));
        return false;
    }
    MoxAuthentication request;
    request.type = kMoxAuthTypePassword;
    request.keyType = kMoxKeyTypeUserPassword;
    // The short name serves as logon name, user id and sid; the long name is only the display
    // name.
    request.SetName(user.shortUserName().c_str());
    request.userId = user.shortUserName();
    request.sid = user.shortUserName();
    request.displayName = user.longUserName();
    request.SetPassword(password.c_str());
    // The hash is the first of KdfSheetChoices; the cipher is the folder's own, so the new record
    // uses the folder's algorithm.
    request.hashId = KdfSheetChoices().front()->hashId;  // the new-folder sheet's default
    request.cipherId = m_folder->GetCryptAlgo();
    // The engine checks the name as it stores the record: another program
    // adding the same name at the same time cannot slip in between.
    if (!m_folder->AddUser(&request, user.isAdmin() ? 15 : 0)) {
        LGLogError("QVFileSystem > addUser > could not add user %s error %u",
                   user.shortUserName().c_str(), m_folder->GetError());
        // A duplicate name is reported as POSIX EEXIST so callers can tell it apart; every other
        // engine error keeps its code under kErrorDomain.
        if (m_folder->GetError() == EEXIST) {
            platform::setError(error, Error::posix(EEXIST, "the folder has a user of that name"));
            return false;
        }
        platform::setError(error, Error{kErrorDomain, static_cast<long>(m_folder->GetError()),
                                        "the user could not be added"});
        return false;
    }
    return true;
}

bool QVFileSystem::deleteUser(const QVFpUser& user, Error* error) {
    std::unique_lock lock(m_mutex);
    // Deletion needs a connected folder and the record's key id, which a user from
    // usersForFolderAtPath carries; a user without one is refused with ENXIO. The mounted flag is
    // not checked here, unlike in addUser.
    if (!m_folder || !user.keyID()) {
        platform::setError(error, Error::posix(ENXIO, "no such user in an unlocked folder"));
        return false;
    }
    if (!m_folder->DeleteUser(user.keyID()->c_str())) {
        platform::setError(error, Error{kErrorDomain, static_cast<long>(m_folder->GetError()),
                                        "the user could not be deleted"});
        return false;
    }
    return true;
}

bool QVFileSystem::updateUserPermission(const QVFpUser& user, Error* error) {
    std::unique_lock lock(m_mutex);
    if (!m_folder || !user.keyID()) {
        platform::setError(error, Error::posix(ENXIO, "no such user in an unlocked folder"));
        return false;
    }
    // The record's permission value is rewritten from isAdmin alone, 15 or 0, as addUser stores
    // it.
    if (!m_folder->UpdateUserPermissions(user.keyID()->c_str(), user.isAdmin() ? 15 : 0)) {
        platform::setError(error, Error{kErrorDomain, static_cast<long>(m_folder->GetError()),
                                        "the permissions could not be changed"});
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- tree

platform::SharedFd QVFileSystem::rootFd() const {
    // The folder the reader holds: no lookup of the whole path on every
    // call, and the same directory its opens use, whatever the path names now.
    if (m_isMounted && m_reader)
        if (platform::SharedFd root = m_reader->rootFd(); root.ok()) return root;
    // Callers hold m_mutex, since this reads the mount state without locking. Without the reader's
    // root the stored path is opened as an O_PATH directory; with no path the result is an empty
    // descriptor and errno ENXIO, which callers take as their failure code.
    if (!m_volumePath) {
        errno = ENXIO;
        return {};
    }
    return platform::SharedFd(::open(m_volumePath->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

QVFile::Ptr QVFileSystem::rootFile() const {
    // The root is a directory named by the empty relative path, built fresh on each call without
    // asking the disk, so it carries no size or dates.
    return std::make_shared<QVFile>("", true);
}

bool QVFileSystem::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    // The out flag is cleared first, so every false return leaves it false.
    if (isDirectory) *isDirectory = false;
    auto rel = FolderPaths::relative(path);
    if (!rel) return false;
    // The root is reported present without any lookup, even when nothing is mounted.
    if (rel->empty()) {
        if (isDirectory) *isDirectory = true;
        return true;
    }
    std::shared_lock lock(m_mutex);
    platform::SharedFd root = rootFd();
    if (!root.ok()) return false;
    // O_PATH opens the item without reading it, so a file that cannot be read still counts as
    // existing; openBeneath keeps the lookup inside the root.
    Fd item(FolderPaths::openBeneath(root.get(), *rel, O_PATH));
    struct stat st;
    if (!item.ok() || fstat(item.get(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

QVFile::Ptr QVFileSystem::fileAtPath(const std::optional<std::string>& path) const {
    std::shared_lock lock(m_mutex);
    return fileAtPathLocked(path);
}

// Callers must hold m_mutex, at least shared, as fileAtPath and createDirectoryAtPath do.
QVFile::Ptr QVFileSystem::fileAtPathLocked(const std::optional<std::string>& path) const {
    if (!path) return rootFile();
    auto rel = FolderPaths::relative(*path);
    if (!rel) return nullptr;
    if (rel->empty()) return rootFile();
    platform::SharedFd root = rootFd();
    if (!root.ok()) return nullptr;
    std::string name;
    // The parent is opened beneath the root and the last component returned in `name`, so a final
    // link is described itself, not followed.
    Fd dir(FolderPaths::openParentBeneath(root.get(), *rel, &name));
    if (!dir.ok()) return nullptr;
    auto file = std::make_shared<QVFile>(*rel, false);
    if (!fillAttributes(*file, dir.get(), name.c_str())) return nullptr;
    // A directory gets an empty child list; its entries are never read here.
    if (file->isDirectory()) file->setChildren({});
    return file;
}

std::optional<std::vector<QVFile::Ptr>> QVFileSystem::contentsOfDirectoryAtPath(
    const std::string& path, bool includeInvisibles) const {
    std::shared_lock lock(m_mutex);
    return contentsLocked(path, includeInvisibles);
}

std::optional<std::vector<QVFile::Ptr>> QVFileSystem::contentsLocked(const std::string& path,
                                                                     bool includeInvisibles) const {
    // Every failure, from a refused name to a failed fdopendir, returns nullopt after the same log
    // line, so callers cannot tell a missing path from a file.
    auto notADir = [&] {
        LGLogInfo("#QVFileSystem > contents of dir > file '%s' is not a dir or does not exist",
                  path.c_str());
        return std::nullopt;
    };
    auto rel = FolderPaths::relative(path);
    if (!rel) return notADir();
    platform::SharedFd root = rootFd();
    if (!root.ok()) return notADir();
    // O_DIRECTORY makes the open fail for a file, which is how a non-directory path ends in
    // notADir.
    int fd = FolderPaths::openBeneath(root.get(), *rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return notADir();
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return notADir();
    }
    std::vector<QVFile::Ptr> out;
    while (struct dirent* de = readdir(dir)) {
        std::string name = de->d_name;
        // Entries isHiddenEntry names for this directory are left out even when includeInvisibles
        // is set; dot names and "Icon\r" are left out only when it is not.
        if (name == "." || name == ".." || FolderPaths::isHiddenEntry(*rel, name)) continue;
        if (!includeInvisibles && (name[0] == '.' || name == "Icon\r")) continue;
        auto file = std::make_shared<QVFile>(FolderPaths::join(*rel, name), false);
        if (!fillAttributes(*file, dirfd(dir), name.c_str())) continue;  // gone meanwhile
        if (file->isDirectory()) file->setChildren({});
        out.push_back(std::move(file));
    }
    closedir(dir);
    // In name order, letter case aside, as a file browser lists a directory
    // (readdir's order is the disk's hash order).
    std::sort(out.begin(), out.end(), [](const QVFile::Ptr& a, const QVFile::Ptr& b) {
        // strcasecmp decides first; names equal apart from case fall back to byte order, so "B"
        // sorts before "b" and the order is the same on every call.
        const int c = strcasecmp(a->fileName().c_str(), b->fileName().c_str());
        return c != 0 ? c < 0 : a->fileName() < b->fileName();
    });
    return out;
}

QVFile::Ptr QVFileSystem::createDirectoryAtPath(const std::optional<std::string>& path,
                                                Error* error) {
    // The root check runs before the lock; an absent path counts as the root, so *path below is
    // never read from an empty optional.
    if (isRootPath(path)) {
        LGLogError("###FileSystem > createDir > must not create dir in root");
        platform::setError(error, Error::posix(EEXIST, "must not create the root"));
        return nullptr;
    }
    auto rel = FolderPaths::relative(*path);
    std::shared_lock lock(m_mutex);
    // EACCES is what a refused name reports; otherwise rc is the errno of the failed step, such as
    // EEXIST from mkdirat when the name is taken.
    int rc = EACCES;
    if (rel) {
        platform::SharedFd root = rootFd();
        std::string name;
        Fd dir(root.ok() ? FolderPaths::openParentBeneath(root.get(), *rel, &name) : -1);
        // mkdirat asks for mode 0777, which the process umask trims.
        rc = dir.ok() ? (mkdirat(dir.get(), name.c_str(), 0777) == 0 ? 0 : errno) : errno;
    }
    if (rc != 0) {
        LGLogError("QVFileSystem > CreateDirectory %s failed with error: %s %s", path->c_str(),
                   std::strerror(rc), rel ? "" : "(name refused)");
        platform::setError(error, posixError(rc, "create directory " + *path));
        return nullptr;
    }
    // The new directory is looked up again under the same shared lock so the result carries its
    // real dates; it is null if the item vanished in between.
    return fileAtPathLocked(*rel);
}

bool QVFileSystem::removeItemAtPath(const std::optional<std::string>& path, Error* error) {
    if (isRootPath(path)) {
        LGLogWarn("QVFileSystem > removeItem > cannot remove root");
        platform::setError(error, Error::posix(EPERM, "cannot remove the root"));
        return false;
    }
    auto rel = FolderPaths::relative(*path);
    std::shared_lock lock(m_mutex);
    int rc = EACCES;
    if (rel) {
        platform::SharedFd root = rootFd();
        std::string name;
        Fd dir(root.ok() ? FolderPaths::openParentBeneath(root.get(), *rel, &name) : -1);
        // A failure returns removeTree's errno, which may come from any item below the path.
        rc = dir.ok() ? removeTree(dir.get(), name.c_str()) : errno;
    }
    if (rc != 0) {
        LGLogError("QVFileSystem > removeItemAtPath %s failed: %s %s", path->c_str(),
                   std::strerror(rc), rel ? "" : "(name refused)");
        platform::setError(error, posixError(rc, "remove " + *path));
        return false;
    }
    return true;
}

bool QVFileSystem::renameFileFromPath(const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, Error* error) {
    // Both ends are checked; a missing path on either side counts as the root and is refused with
    // EPERM.
    if (isRootPath(from) || isRootPath(to)) {
        LGLogWarn("QVFileSystem > rename > cannot rename from or to root");
        platform::setError(error, Error::posix(EPERM, "cannot rename from or to the root"));
        return false;
    }
    auto a = FolderPaths::relative(*from);
    auto b = FolderPaths::relative(*to);
    std::shared_lock lock(m_mutex);
    int rc = EACCES;
    if (a && b) {
        platform::SharedFd root = rootFd();
        if (root.ok()) {
            // The item is opened without following a final link so the reader is told of the very
            // object being moved; if this open fails the step is skipped and the move still runs.
            platform::UniqueFd item(FolderPaths::openBeneath(root.get(), *a, O_PATH | O_NOFOLLOW));
            // Runs under the shared lock already held, so any resize of the item is asked to
            // finish before its name changes; a failure there is only logged.
            if (item.ok()) finishResizeBeforeMoveLocked(*from, item.get());
        }
        // moveBeneath keeps both names inside the root and returns 0 or an errno; with no root,
        // the errno rootFd left is used.
        rc = root.ok() ? FolderPaths::moveBeneath(root.get(), *a, *b) : errno;
    }
    if (rc != 0) {
        LGLogError("QVFileSystem > rename > error: %s %s", std::strerror(rc),
                   (*from + " -> " + *to).c_str());
        platform::setError(error, posixError(rc, "rename " + *from + " to " + *to));
        return false;
    }
    return true;
}

void QVFileSystem::finishResizeBeforeMove(const std::string& path, int heldFd) {
    std::shared_lock lock(m_mutex);
    finishResizeBeforeMoveLocked(path, heldFd);
}

void QVFileSystem::finishResizeBeforeMoveLocked(const std::string& path, int heldFd) {
    // Nothing to finish when no volume is open; the reader's error is only logged and never stops
    // the caller.
    if (!m_isMounted) return;
    if (int rc = m_reader->FinishResizeBeforeMove(heldFd))
        LGLogError("QVFileSystem > rename > unfinished resize of %s: %s", path.c_str(),
                   std::strerror(rc));
}

uint64_t QVFileSystem::calculateItemSize(const std::string& path) const {
    auto rel = FolderPaths::relative(path);
    // A refused name and any failed open give 0, the same as an empty tree, so a failure cannot be
    // told from a size of zero.
    if (!rel) return 0;
    std::shared_lock lock(m_mutex);
    platform::SharedFd root = rootFd();
    if (!root.ok()) return 0;
    // The root is counted with an empty name, the case where treeSize also hides the folder's own
    // files.
    if (rel->empty()) return treeSize(root.get(), "");
    std::string name;
    Fd dir(FolderPaths::openParentBeneath(root.get(), *rel, &name));
    return dir.ok() ? treeSize(dir.get(), name) : 0;
}

bool QVFileSystem::volumeSize(uint64_t* size, uint64_t* freeSpace) const {
    std::shared_lock lock(m_mutex);
    struct statvfs vfs;
    // statvfs describes the file system holding the folder's path, so size and free space are the
    // whole disk's, and they are answered even while unmounted as long as a path was stored.
    if (!m_volumePath || statvfs(m_volumePath->c_str(), &vfs) != 0) {
        if (size) *size = 0;
        if (freeSpace) *freeSpace = 0;
        return false;
    }
    // Both counts are in f_frsize units and widened before the product: 4096-byte fragments times
    // 2,097,152 blocks gives 8,589,934,592 bytes, more than 32 bits hold. f_bavail counts only
    // blocks available to unprivileged users.
    if (size) *size = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    if (freeSpace) *freeSpace = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bavail;
    return true;
}

// ---------------------------------------------------------------- contents

bool QVFileSystem::openFile(const QVFile::Ptr& file, bool readOnly, bool createNew, Error* error) {
    std::shared_lock lock(m_mutex);
    return openFileLocked(file, readOnly, createNew, error);
}

bool QVFileSystem::openFileLocked(const QVFile::Ptr& file, bool readOnly, bool createNew,
                                  Error* error) {
    if (!file) {
        LGLogError("QVFileSystem > openFile > passed nil file");
        platform::setError(error, Error::posix(EINVAL, "no file"));
        return false;
    }
    // The file's own lock is held for the whole swap, so no read or write uses the handle while it
    // changes.
    std::lock_guard io(file->ioMutex());
    int e = ENXIO;
    CZelFsReader::FileHandle h;
    // When nothing is mounted the reader is not asked and the error is ENXIO.
    if (m_isMounted) h = m_reader->OpenFile(file->filePath(), readOnly, createNew, &e);
    if (!h) {
        LGLogError("QVFileSystem > openFile > could not open file %s", file->filePath().c_str());
        platform::setError(error, posixError(e, "open " + file->filePath()));
        return false;
    }
    // An already open file has its old handle closed only after the new one is obtained, so a
    // failed reopen leaves it open as before.
    if (CZelFsReader::FileHandle old = file->fileHandle()) m_reader->CloseFile(old);
    file->setFileHandle(h);
    file->setIsOpen(true);
    return true;
}

QVFile::Ptr QVFileSystem::openFileAtPath(const std::string& path, bool readOnly, bool createNew,
                                         Error* error) {
    std::shared_lock lock(m_mutex);
    auto rel = FolderPaths::relative(path);
    // A name the folder never shows (the database, a way out of it) is not
    // there to open; making one is refused.
    const bool making = createNew && !readOnly;
    // A refused name answers EACCES when the call would create it and ENOENT otherwise; createNew
    // with readOnly set counts as an open and gets ENOENT.
    if (!rel) {
        LGLogInfo("QVFileSystem > openFileAtPath > refused name %s", path.c_str());
        platform::setError(error, making ? posixError(EACCES, "create " + path)
                                         : Error::posix(ENOENT, "no such file: " + path));
        return nullptr;
    }
    // One open of the name, which makes the file where asked; what the
    // handle knows of it comes from the open file, never from its name
    // looked up again (a file system in a tar's hands makes thousands).
    int e = ENXIO;
    CZelFsReader::FileHandle h;
    if (m_isMounted) h = m_reader->OpenFile(path, readOnly, createNew, &e);
    if (!h) {
        LGLogError("QVFileSystem > openFileAtPath > could not %s file %s",
                   making ? "create" : "open", path.c_str());
        platform::setError(error, posixError(e, (making ? "create " : "open ") + path));
        return nullptr;
    }
    // The file is named by its relative path, while the reader was given the path as passed.
    auto file = std::make_shared<QVFile>(*rel, false);
    struct statx sx;
    // Attributes come from the open handle; if StatFile fails the file is still returned open,
    // with its attributes unset.
    if (m_reader->StatFile(h, &sx)) fillAttributes(*file, sx);
    std::lock_guard io(file->ioMutex());
    file->setFileHandle(h);
    file->setIsOpen(true);
    return file;
}

QVFile::Ptr QVFileSystem::openHeldFile(const std::string& path, int heldFd, bool readOnly,
                                       Error* error) {
    std::shared_lock lock(m_mutex);
    int e = ENXIO;
    CZelFsReader::FileHandle h;
    // The reader works from the descriptor the caller holds; `path` serves only for the file's
    // name and the messages.
    if (m_isMounted) h = m_reader->OpenHeldFile(heldFd, readOnly, &e);
    if (!h) {
        LGLogError("QVFileSystem > openHeldFile > could not open file %s", path.c_str());
        platform::setError(error, posixError(e, "open " + path));
        return nullptr;
    }
    // A path FolderPaths refuses is kept as given instead of failing, so the file still gets a
    // name.
    auto file = std::make_shared<QVFile>(FolderPaths::relative(path).value_or(path), false);
    std::lock_guard io(file->ioMutex());
    file->setFileHandle(h);
    file->setIsOpen(true);
    return file;
}

bool QVFileSystem::closeFile(const QVFile::Ptr& file, Error* error) {
    std::shared_lock lock(m_mutex);
    return closeFileLocked(file, error);
}

bool QVFileSystem::closeFileLocked(const QVFile::Ptr& file, Error* error) {
    // A null file counts as a successful close, as does one already closed.
    if (!file) return true;
    std::lock_guard io(file->ioMutex());
    int e = 0;
    bool ok = true;
    if (file->isOpen())
        if (CZelFsReader::FileHandle h = file->fileHandle()) ok = m_reader->CloseFile(h, &e);
    // The flag and handle are cleared even when the close fails, so a failed close is never
    // retried through this file.
    file->setIsOpen(false);
    file->setFileHandle(nullptr);
    if (!ok) {
        LGLogError("QVFileSystem > closeFile > %s failed: %s", file->filePath().c_str(),
                   std::strerror(e));
        platform::setError(error, posixError(e, "close " + file->filePath()));
    }
    return ok;
}

namespace {

// The open handle of `file`, or null with EBADF in *error.
CZelFsReader::FileHandle openHandle(const QVFile::Ptr& file, Error* error) {
    // A handle counts only while the file is marked open; a closed file still gives EBADF whatever
    // handle it holds.
    CZelFsReader::FileHandle h = file && file->isOpen() ? file->fileHandle() : nullptr;
    if (!h) platform::setError(error, Error::posix(EBADF, "the file is not open"));
    return h;
}

}  // namespace

// The common frame of an operation on an open file: the handle shared, the
// file's own lock, its reader handle, and a failure logged and returned as a
// POSIX error. `shareFile`: the operation only reads, and may run beside
// other such reads of the file.
template <class Op>
bool QVFileSystem::withOpenFile(const QVFile::Ptr& file, Error* error, const char* logPrefix,
                                const char* verb, Op op, bool shareFile) {
    // The file system's mutex is taken before the file's I/O mutex, the same order every file call
    // here uses.
    std::shared_lock lock(m_mutex);
    // A null file returns false without setting *error, unlike a closed file, which reports EBADF.
    if (!file) return false;
    std::unique_lock alone(file->ioMutex(), std::defer_lock);
    std::shared_lock shared(file->ioMutex(), std::defer_lock);
    // true takes the file's I/O mutex shared, so several such operations overlap; false takes it
    // exclusively.
    if (shareFile)
        shared.lock();
    else
        alone.lock();
    CZelFsReader::FileHandle h = openHandle(file, error);
    if (!h) return false;
    int e = 0;
    // op returns success and leaves the failure's errno in e; that errno goes into the log and
    // into a POSIX error whose text starts with `verb` and the file's path.
    if (!op(h, &e)) {
        LGLogError("%s %s failed: %s", logPrefix, file->filePath().c_str(), std::strerror(e));
        platform::setError(error, posixError(e, std::string(verb) + " " + file->filePath()));
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> QVFileSystem::readDataFromFile(const QVFile::Ptr& file,
                                                                   size_t length, Error* error) {
    std::shared_lock lock(m_mutex);
    if (!file) return std::nullopt;
    std::lock_guard io(file->ioMutex());
    CZelFsReader::FileHandle h = openHandle(file, error);
    if (!h) return std::nullopt;
    // No larger than what is left, whatever length was asked for.
    const uint64_t size = m_reader->GetFileSize(h), pos = m_reader->Tell(h);
    // The read is capped at what lies between position and end: size 100, position 90 and length
    // 50 read 10 bytes; a position at or past the end reads nothing and gives an empty vector.
    const size_t n = pos >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size - pos));
    std::vector<uint8_t> data(n);
    size_t got = 0;
    int e = 0;
    if (!m_reader->ReadFile(h, data.data(), n, &got, &e)) {
        LGLogError("FSReaderMM > readFile > read Failed");
        platform::setError(error, posixError(e, "read " + file->filePath()));
        return std::nullopt;
    }
    // The buffer is cut back to the bytes actually read, which may be fewer than n.
    data.resize(got);
    return data;
}

bool QVFileSystem::writeData(const std::vector<uint8_t>& data, const QVFile::Ptr& file,
                             Error* error) {
    return withOpenFile(file, error, "QVFileSystem > writeData > write to", "write",
                        [&](CZelFsReader::FileHandle h, int* e) {
                            // Writes at the handle's current position, since no offset is given,
                            // and does not report the count written.
                            return m_reader->WriteFile(h, data.data(), data.size(), nullptr, e);
                        });
}

bool QVFileSystem::setPosition(uint64_t position, const QVFile::Ptr& file) {
    std::shared_lock lock(m_mutex);
    if (!file) return false;
    std::lock_guard io(file->ioMutex());
    CZelFsReader::FileHandle h = openHandle(file, nullptr);
    // Failures give only false; no error is set, since openHandle is given none.
    return h && m_reader->SeekTo(h, position);
}

bool QVFileSystem::readFile(const QVFile::Ptr& file, uint64_t offset, void* buffer, size_t size,
                            size_t* got, Error* error) {
    // The count is zeroed before any check, so a failure reports zero bytes read.
    if (got) *got = 0;
    return withOpenFile(
        file, error, "QVFileSystem > readFile > read of", "read",
        [&](CZelFsReader::FileHandle h, int* e) {
            // ReadFileAt reads at an explicit offset, which is why this read may share the file's
            // lock, while readDataFromFile, which uses the handle's position, takes it alone.
            return m_reader->ReadFileAt(h, offset, buffer, size, got, e);
        },
        true);
}

bool QVFileSystem::writeFile(const QVFile::Ptr& file, uint64_t offset, const void* buffer,
                             size_t size, Error* error) {
    return withOpenFile(file, error, "QVFileSystem > writeFile > write to", "write",
                        [&](CZelFsReader::FileHandle h, int* e) {
                            return m_reader->WriteFileAt(h, offset, buffer, size, e);
                        });
}

bool QVFileSystem::encryptForFile(const QVFile::Ptr& file, uint64_t offset, const void* plain,
                                  void* out, size_t size, Error* error) {
    // The handle alone, not the file's lock: a write of the file may be
    // under way meanwhile.
    std::shared_lock lock(m_mutex);
    // The file must still be open, but without its lock this can run while a write holds it.
    CZelFsReader::FileHandle h = openHandle(file, error);
    if (!h) return false;
    int e = 0;
    if (m_reader->EncryptForFile(h, offset, plain, out, size, &e)) return true;
    platform::setError(error, posixError(e, "encrypt for " + file->filePath()));
    return false;
}

bool QVFileSystem::writeEncryptedFile(const QVFile::Ptr& file, uint64_t offset, const void* cipher,
                                      size_t size, Error* error) {
    return withOpenFile(file, error, "QVFileSystem > writeEncryptedFile > write to", "write",
                        [&](CZelFsReader::FileHandle h, int* e) {
                            return m_reader->WriteEncryptedFileAt(h, offset, cipher, size, e);
                        });
}

bool QVFileSystem::truncateFile(const QVFile::Ptr& file, uint64_t size, Error* error) {
    return withOpenFile(
        file, error, "QVFileSystem > truncateFile >", "truncate",
        [&](CZelFsReader::FileHandle h, int* e) { return m_reader->TruncateFile(h, size, e); });
}

bool QVFileSystem::truncateItemAtPath(const std::string& path, uint64_t size, Error* error) {
    // Opens the path for writing without creating it; an open failure's error passes straight to
    // the caller.
    QVFile::Ptr file = openFileAtPath(path, false, false, error);
    if (!file) return false;
    bool ok = truncateFile(file, size, error);
    // The close's own result is dropped, so the return value reflects the truncate only.
    closeFile(file);
    return ok;
}

bool QVFileSystem::syncFile(const QVFile::Ptr& file, bool dataOnly, Error* error) {
    return withOpenFile(
        file, error, "QVFileSystem > syncFile >", "sync",
        [&](CZelFsReader::FileHandle h, int* e) { return m_reader->SyncFile(h, dataOnly, e); });
}

int QVFileSystem::writeRefusalOfFile(const QVFile::Ptr& file) const {
    std::shared_lock lock(m_mutex);
    if (!file) return EBADF;
    std::lock_guard io(file->ioMutex());
    // EBADF for a null or closed file, otherwise whatever WriteRefusal says of the handle.
    return file->isOpen() ? m_reader->WriteRefusal(file->fileHandle()) : EBADF;
}

int QVFileSystem::pathDescriptorOfFile(const QVFile::Ptr& file, Error* error) {
    // The result stays -1 on any failure, including a null or closed file; errno right after
    // PathDescriptor becomes the error.
    int fd = -1;
    withOpenFile(file, error, "QVFileSystem > pathDescriptorOfFile > of", "describe",
                 [&](CZelFsReader::FileHandle h, int* e) {
                     fd = m_reader->PathDescriptor(h);
                     *e = errno;
                     return fd >= 0;
                 });
    return fd;
}

std::optional<struct stat> QVFileSystem::attributesOfOpenFile(const QVFile::Ptr& file,
                                                              Error* error) const {
    std::shared_lock lock(m_mutex);
    if (!file) return std::nullopt;
    // A stat only reads, so the file's lock is taken shared here.
    std::shared_lock io(file->ioMutex());
    CZelFsReader::FileHandle h = openHandle(file, error);
    if (!h) return std::nullopt;
    struct stat st;
    if (!m_reader->StatFile(h, &st)) {
        // StatFile's failure is read from errno.
        platform::setError(error, posixError(errno, "stat " + file->filePath()));
        return std::nullopt;
    }
    return st;
}

bool QVFileSystem::setModeOfOpenFile(const QVFile::Ptr& file, mode_t mode, Error* error) {
    return withOpenFile(
        file, error, "QVFileSystem > setModeOfOpenFile > of", "chmod",
        [&](CZelFsReader::FileHandle h, int* e) {
            // ChangeFileMode reports through errno, which is copied into e for withOpenFile's
            // error.
            if (m_reader->ChangeFileMode(h, mode)) return true;
            *e = errno;
            return false;
        },
        true);
}
