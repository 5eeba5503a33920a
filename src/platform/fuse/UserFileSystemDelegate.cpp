/*
 * Gives every delegate callback its default body. Most fail through notImplemented with ENOSYS and
 * answer false, nullopt or -1, so a delegate overrides only what it serves. The held-item
 * callbacks fall back to their by-name counterparts with a null userData and hold no anchor, so
 * nodes of a delegate that overrides none of them go by their names alone. entriesOfDirectory
 * builds a listing from contentsOfDirectory plus attributesOfItem per name, and the lifecycle and
 * flush hooks succeed without doing anything.
 */
#include "platform/fuse/UserFileSystem.h"

namespace platform {

// ---- delegate defaults: everything unimplemented answers ENOSYS ------------

namespace {
// Sets ENOSYS in the POSIX domain on `error` and hands `answer` back unchanged. Callers spell out
// T where the answer is nullopt or -1, since those arguments alone would deduce std::nullopt_t or
// int rather than the callback's return type.
template <typename T>
T notImplemented(Error* error, T answer) {
    setError(error, Error::posix(ENOSYS));
    return answer;
}
}  // namespace

bool UserFileSystemDelegate::moveItem(const std::string&, const std::string&, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::removeDirectory(const std::string&, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::removeItem(const std::string&, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::createDirectory(const std::string&, const ItemAttributes&, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::createFile(const std::string&, const ItemAttributes&, FileUserData*,
                                        Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::createSpecialItem(const std::string&, mode_t, dev_t, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::linkItem(const std::string&, const std::string&, Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::createSymbolicLink(const std::string&, const std::string&, Error* e) {
    return notImplemented(e, false);
}
std::optional<std::string> UserFileSystemDelegate::destinationOfSymbolicLink(const std::string&,
                                                                             Error* e) {
    return notImplemented<std::optional<std::string>>(e, std::nullopt);
}
bool UserFileSystemDelegate::openFile(const std::string&, int, FileUserData*, Error* e) {
    return notImplemented(e, false);
}
std::optional<struct stat> UserFileSystemDelegate::holdItem(const std::string& path,
                                                            const FileUserData& userData,
                                                            ItemAnchor* anchor, Error* error) {
    // Clears any anchor the caller passed in, so a node of a default delegate holds nothing and
    // goes by its name; a null anchor pointer is skipped.
    if (anchor) anchor->reset();
    return attributesOfItem(path, userData, error);
}
std::optional<struct stat> UserFileSystemDelegate::attributesOfHeldItem(const std::string& path,
                                                                        const ItemAnchor&,
                                                                        Error* error) {
    // The anchor is ignored and userData is null, so this is a plain by-name request: for "" or a
    // name that has passed to another item, the answer is whatever attributesOfItem makes of that
    // name.
    return attributesOfItem(path, nullptr, error);
}
bool UserFileSystemDelegate::openHeldItem(const std::string& path, const ItemAnchor&, int mode,
                                          FileUserData* userData, Error* error) {
    // Opens by the last known name, so after a rename over it this reaches whatever item now has
    // that name, not the held one.
    return openFile(path, mode, userData, error);
}
bool UserFileSystemDelegate::setAttributesOfHeldItem(const ItemAttributes& attributes,
                                                     const std::string& path, const ItemAnchor&,
                                                     Error* error) {
    // An empty path means every name of the item is gone; with no name and the anchor unused, the
    // default can only answer ESTALE.
    if (path.empty()) {
        setError(error, Error::posix(ESTALE));
        return false;
    }
    return setAttributes(attributes, path, nullptr, error);
}
std::optional<std::vector<std::string>> UserFileSystemDelegate::extendedAttributesOfHeldItem(
    const std::string& path, const ItemAnchor&, Error* error) {
    // Lists by the last known name; an empty path reaches extendedAttributes as "".
    return extendedAttributes(path, error);
}
// Nothing to release; the userData copy taken by value is destroyed on return.
void UserFileSystemDelegate::releaseFile(const std::string&, FileUserData) {}
int64_t UserFileSystemDelegate::readFile(const std::string&, const FileUserData&, char*, size_t,
                                         off_t, Error* e) {
    return notImplemented<int64_t>(e, -1);
}
int64_t UserFileSystemDelegate::writeFile(const std::string&, const FileUserData&, const char*,
                                          size_t, off_t, Error* e) {
    return notImplemented<int64_t>(e, -1);
}
bool UserFileSystemDelegate::exchangeData(const std::string&, const std::string&, Error* e) {
    return notImplemented(e, false);
}
std::optional<std::vector<std::string>> UserFileSystemDelegate::contentsOfDirectory(
    const std::string&, Error* e) {
    return notImplemented<std::optional<std::vector<std::string>>>(e, std::nullopt);
}
std::optional<std::vector<DirectoryEntry>> UserFileSystemDelegate::entriesOfDirectory(
    const std::string& path, Error* error) {
    // A failed contentsOfDirectory ends the listing here, its error already in `error`.
    auto names = contentsOfDirectory(path, error);
    if (!names) return std::nullopt;
    std::vector<DirectoryEntry> entries;
    for (auto& n : *names) {
        // Joins child paths without doubling the slash: "/" and "a" give "/a", "/d" and "a" give
        // "/d/a".
        std::string item = path == "/" ? path + n : path + "/" + n;
        // Each item's failure goes to a local Error and leaves that entry's attributes nullopt, so
        // one unreadable item does not fail the listing and `error` keeps only what
        // contentsOfDirectory left.
        Error ignored;
        auto st = attributesOfItem(item, nullptr, &ignored);
        // Names are moved out of `names`, which is not read again after the loop.
        entries.push_back({std::move(n), st});
    }
    return entries;
}
std::optional<struct stat> UserFileSystemDelegate::attributesOfItem(const std::string&,
                                                                    const FileUserData&, Error* e) {
    return notImplemented<std::optional<struct stat>>(e, std::nullopt);
}
std::optional<struct statvfs> UserFileSystemDelegate::attributesOfFileSystem(const std::string&,
                                                                             Error* e) {
    return notImplemented<std::optional<struct statvfs>>(e, std::nullopt);
}
bool UserFileSystemDelegate::setAttributes(const ItemAttributes&, const std::string&,
                                           const FileUserData&, Error* e) {
    return notImplemented(e, false);
}
std::optional<std::vector<std::string>> UserFileSystemDelegate::extendedAttributes(
    const std::string&, Error* e) {
    return notImplemented<std::optional<std::vector<std::string>>>(e, std::nullopt);
}
std::optional<std::vector<uint8_t>> UserFileSystemDelegate::valueOfExtendedAttribute(
    const std::string&, const std::string&, off_t, Error* e) {
    return notImplemented<std::optional<std::vector<uint8_t>>>(e, std::nullopt);
}
bool UserFileSystemDelegate::setExtendedAttribute(const std::string&, const std::string&,
                                                  const std::vector<uint8_t>&, off_t, int,
                                                  Error* e) {
    return notImplemented(e, false);
}
bool UserFileSystemDelegate::removeExtendedAttribute(const std::string&, const std::string&,
                                                     Error* e) {
    return notImplemented(e, false);
}
void UserFileSystemDelegate::willMount() {}
bool UserFileSystemDelegate::isReadOnlyVolume() const {
    return false;
}
// The flush and sync defaults succeed without touching `error`: a delegate that buffers nothing
// has nothing to push.
bool UserFileSystemDelegate::flushFile(const std::string&, const FileUserData&, Error*) {
    return true;
}
bool UserFileSystemDelegate::synchronizeFile(const std::string&, const FileUserData&, bool,
                                             Error*) {
    return true;
}
// With true, every close of a write-only file still reaches flushFile, which by default succeeds
// at once.
bool UserFileSystemDelegate::flushesWriteOnlyFiles() const {
    return true;
}

}  // namespace platform
