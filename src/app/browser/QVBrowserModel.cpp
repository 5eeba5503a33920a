/*
 * Lists the unlocked folder as a tree model for Qt views and carries out the renames, moves and
 * drops that views ask of it. Each row is a Node whose pointer sits in its QModelIndex; a
 * directory's children are read from the file system only when a view first asks for them, through
 * a listing cache that is flushed as a whole. reload throws the tree away in one model reset,
 * while folderDidChange re-reads only the directories already opened and signals just the rows
 * that changed. Drags carry their rows in draggingFiles_ rather than in the payload, and a drop of
 * those rows turns into a move run that can stop to ask about each name conflict through the
 * askConflict hook.
 */
#include "app/browser/QVBrowserModel.h"

#include <unistd.h>

#include <QApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "Logging/LGLogMacros.h"
#include "folder/FolderPaths.h"
#include "platform/core/PathPieces.h"
#include "platform/gui/Application.h"
#include "platform/gui/FileNames.h"
#include "platform/gui/StringTable.h"

// One row of the tree, or the tree's root when file is null. Indexes handed to views hold raw Node
// pointers, so a Node must stay alive until its rows are removed or the model is reset. row is its
// place in parent->children and is renumbered whenever siblings are inserted or removed.
struct QVBrowserModel::Node {
    QVFile::Ptr file;  // null for the root
    Node* parent = nullptr;
    int row = 0;
    bool isDirectory = true;
    bool populated = false;
    std::vector<QVFile::Ptr> listing;
    std::vector<std::unique_ptr<Node>> children;

    std::string path() const { return file ? file->filePath() : std::string(); }

    // Rebuilds every child from the listing with rows 0..n-1 and marks the node populated, even
    // for an empty listing, so it is not read again until a reset or re-read.
    void adopt(std::vector<QVFile::Ptr> files) {
        listing = std::move(files);
        children.clear();
        children.reserve(listing.size());
        for (size_t i = 0; i < listing.size(); ++i) {
            auto child = std::make_unique<Node>();
            child->file = listing[i];
            child->parent = this;
            child->row = static_cast<int>(i);
            child->isDirectory = listing[i]->isDirectory();
            children.push_back(std::move(child));
        }
        populated = true;
    }
};

// State of one moveItems call, kept in a shared_ptr so it outlives the wait for a conflict answer.
// next is the item about to be handled; skipAll and replaceAll come from an answer given with
// "apply to all".
struct QVBrowserModel::MoveRun {
    std::vector<QVFile::Ptr> items;
    std::string destinationDir;
    size_t next = 0;
    bool skipAll = false, replaceAll = false;
    std::function<void(bool)> done;
};

namespace {

// An empty dir is the folder's root: joinPath("", "x") gives "x", and joinPath("d", "x") gives
// "d/x".
std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

QVBrowserModel::QVBrowserModel(platform::Clock& clock, QObject* parent)
    : QAbstractItemModel(parent), clock_(clock), root_(std::make_unique<Node>()) {}

QVBrowserModel::~QVBrowserModel() = default;

void QVBrowserModel::setFileSystem(std::shared_ptr<QVFileSystem> fileSystem) {
    fs_ = std::move(fileSystem);
    reload();
}

// The cache expires as a whole: once kCacheLifetime has passed since the last flush, every entry
// goes, not only the stale one. A hit is returned before the unlock check.
std::vector<QVFile::Ptr> QVBrowserModel::visibleContentsOfDirAtPath(const std::string& path) {
    auto now = clock_.now();
    if (now - lastFlushed_ > kCacheLifetime) {
        cache_.clear();
        lastFlushed_ = now;
    }
    if (auto hit = cache_.find(path); hit != cache_.end()) return hit->second;
    if (!isUnlocked()) return {};
    auto listing = fs_->contentsOfDirectoryAtPath(path, false);
    // A failed read gives no rows and leaves nothing cached, so the next call reads the disk
    // again.
    if (!listing) {
        cache_.erase(path);
        return {};
    }
    cache_[path] = *listing;
    return std::move(*listing);
}

// Every Node is freed, so each index issued earlier is dead after endResetModel. Clearing
// draggingFiles_ makes canDropMimeData refuse a row drag that started before the reset.
void QVBrowserModel::reload() {
    beginResetModel();
    cache_.clear();
    lastFlushed_ = clock_.now();
    root_ = std::make_unique<Node>();
    draggingFiles_.clear();
    endResetModel();
}

// Only a directory a view has already opened is re-read; an equal listing sends no signals, and
// any difference replaces all its rows.
void QVBrowserModel::refresh(const QModelIndex& directory) {
    Node* node = nodeFor(directory);
    if (!node->isDirectory || !node->populated) return;
    auto listing = visibleContentsOfDirAtPath(node->path());
    if (listing == node->listing) return;
    replaceRows(node, directory, std::move(listing));
}

// The cache is dropped first so that every populated directory below is read from disk, not from
// listings made before the change.
void QVBrowserModel::folderDidChange() {
    cache_.clear();
    lastFlushed_ = clock_.now();
    readAgain(root_.get(), {});
}

// Rows are matched by (name, is-directory). Old [a,b,c] and fresh [a,c,d] keep their order (a→0,
// c→1), so b alone is removed and d inserted at row 2. Old [a,b] and fresh [b,a] give a→1 then
// b→0<1, so every row is replaced. A name that turns from file to directory counts as removed and
// added.
void QVBrowserModel::readAgain(Node* node, const QModelIndex& index) {
    if (!node->isDirectory || !node->populated) return;
    std::vector<QVFile::Ptr> fresh = visibleContentsOfDirAtPath(node->path());
    using Key = std::pair<std::string, bool>;
    auto key = [](const QVFile::Ptr& f) { return Key{f->fileName(), f->isDirectory()}; };
    std::map<Key, size_t> freshAt;
    for (size_t i = 0; i < fresh.size(); ++i) freshAt.emplace(key(fresh[i]), i);
    // The rows that stay must keep their order in the new listing, else
    // every row is made anew.
    size_t last = 0;
    bool inOrder = true;
    for (const auto& child : node->children) {
        auto it = freshAt.find(key(child->file));
        if (it == freshAt.end()) continue;
        if (it->second < last) inOrder = false;
        last = it->second;
    }
    if (!inOrder) return replaceRows(node, index, std::move(fresh));

    // Going from the last row back leaves the row numbers of rows still to check unchanged; the
    // rows after a removed one are renumbered before endRemoveRows so views read consistent rows.
    for (int row = static_cast<int>(node->children.size()) - 1; row >= 0; --row) {
        if (freshAt.count(key(node->children[static_cast<size_t>(row)]->file))) continue;
        beginRemoveRows(index, row, row);
        node->children.erase(node->children.begin() + row);
        for (size_t i = static_cast<size_t>(row); i < node->children.size(); ++i)
            node->children[i]->row = static_cast<int>(i);
        endRemoveRows();
    }
    // After the removals the survivors are in the same relative order as in fresh, so each fresh
    // entry either matches children[at] or is new and is inserted at at.
    size_t at = 0;
    for (const QVFile::Ptr& file : fresh) {
        if (at < node->children.size() && key(node->children[at]->file) == key(file)) {
            Node* kept = node->children[at].get();
            // The file object is swapped for the fresh one either way; only a change of size or
            // modification date is signalled.
            const bool differs = kept->file->fileSize() != file->fileSize() ||
                                 kept->file->modificationDate() != file->modificationDate();
            kept->file = file;
            if (differs) {
                const QModelIndex i = createIndex(kept->row, 0, kept);
                emit dataChanged(i, i);
            }
            ++at;
            continue;
        }
        const int row = static_cast<int>(at);
        beginInsertRows(index, row, row);
        auto child = std::make_unique<Node>();
        child->file = file;
        child->parent = node;
        // A new child starts unpopulated; its row is set by the renumbering loop below.
        child->isDirectory = file->isDirectory();
        node->children.insert(node->children.begin() + row, std::move(child));
        for (size_t i = at; i < node->children.size(); ++i)
            node->children[i]->row = static_cast<int>(i);
        endInsertRows();
        ++at;
    }
    // Recursion reaches every child, but only populated directories do any work, because of the
    // early return above.
    node->listing = std::move(fresh);
    for (const auto& child : node->children)
        readAgain(child.get(), createIndex(child->row, 0, child.get()));
}

// Two signals cover the whole directory: all old rows go, then all new rows come, so persistent
// indexes into the old rows are invalidated.
void QVBrowserModel::replaceRows(Node* node, const QModelIndex& directory,
                                 std::vector<QVFile::Ptr> listing) {
    if (!node->children.empty()) {
        beginRemoveRows(directory, 0, static_cast<int>(node->children.size()) - 1);
        node->children.clear();
        node->listing.clear();
        endRemoveRows();
    }
    if (listing.empty()) {
        node->listing.clear();
        return;
    }
    beginInsertRows(directory, 0, static_cast<int>(listing.size()) - 1);
    node->adopt(std::move(listing));
    endInsertRows();
}

// An invalid index stands for the root; any other index must have been created by this model since
// its last reset.
QVBrowserModel::Node* QVBrowserModel::nodeFor(const QModelIndex& index) const {
    if (!index.isValid()) return root_.get();
    return static_cast<Node*>(index.internalPointer());
}

// Called from the const QAbstractItemModel accessors, so the cached read goes through a
// const_cast.
void QVBrowserModel::populate(Node* node) const {
    if (node->populated || !node->isDirectory) return;
    // Rows appear on first access of their directory, before any view has
    // seen a count of them, so no insert signals are due.
    node->adopt(const_cast<QVBrowserModel*>(this)->visibleContentsOfDirAtPath(node->path()));
}

// Gives null for the root and for an index of another model.
QVFile::Ptr QVBrowserModel::fileForIndex(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    return nodeFor(index)->file;
}

// Walks the folder-relative path one name at a time, opening each level as it goes: "docs/a.txt"
// matches the child whose filePath is "docs", then its child "docs/a.txt". The root itself, a path
// outside the folder, and any missing step give an invalid index.
QModelIndex QVBrowserModel::indexForPath(const std::string& path) {
    auto rel = FolderPaths::relative(path);
    if (!rel || rel->empty()) return {};
    QModelIndex at;
    size_t start = 0;
    std::string sofar;
    while (start <= rel->size()) {
        auto slash = rel->find('/', start);
        std::string name = rel->substr(start, slash == std::string::npos ? slash : slash - start);
        sofar = joinPath(sofar, name);
        Node* node = nodeFor(at);
        populate(node);
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const auto& c) { return c->file->filePath() == sofar; });
        if (it == node->children.end()) return {};
        at = createIndex((*it)->row, 0, it->get());
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return at;
}

// Besides ".", ".." and names with "/" or NUL, names that FolderPaths::isHiddenEntry reports for
// this directory are refused; a dir that has no folder-relative form is checked as the root.
bool QVBrowserModel::isValidItemName(const std::string& dir, const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos &&
           !FolderPaths::isHiddenEntry(FolderPaths::relative(dir).value_or(""), name);
}

// Every path lies within "", the folder's root, so the root as ancestor always matches.
bool QVBrowserModel::isSameOrInside(const std::string& path, const std::string& ancestor) {
    return ancestor.empty() || platform::liesWithin(path, ancestor);  // "" is the folder's root
}

// Returns false whenever nothing was renamed, including an unchanged name; alerts appear only when
// the showAlert hook is set. An error code of 0 or EEXIST gets the "exists" alert, any other error
// is only logged.
bool QVBrowserModel::renameItem(const QVFile::Ptr& item, const std::string& newName) {
    if (!item || !isUnlocked() || newName == item->fileName()) return false;
    auto alert = [&](const char* title, const char* format) {
        platform::Alert a;
        a.messageText = platform::localizedString(title);
        a.informativeText = platform::formatText(platform::localizedString(format), {newName});
        a.buttons = {platform::localizedString("alertOK")};
        if (showAlert) showAlert(a);
    };
    // A "/" or ".." would carry the item out of its directory, a database
    // name in the root would put it over the folder's configuration.
    const std::string dir(platform::parentPath(item->filePath()));
    if (!isValidItemName(dir, newName)) {
        alert("alertRenameFileInvalidHeading", "alertRenameFileInvalidTextFormat");
        return false;
    }
    std::string target = joinPath(dir, newName);
    // The rename itself never replaces (EEXIST), and on a disk that ignores
    // letter case a new name of the same letters is the item's own.
    platform::Error error;
    if (!fs_->renameFileFromPath(item->filePath(), target, &error)) {
        if (error.code == 0 || error.code == EEXIST)
            alert("alertRenameFileExistsHeading", "alertRenameFileExistsTextFormat");
        else
            LGLogWarn("BrowserController > rename of %s failed: %s", item->filePath().c_str(),
                      error.description.c_str());
        return false;
    }
    // After the editor has closed: the reload replaces every row.
    QTimer::singleShot(0, this, [this, target] {
        platform::runGuarded("browser reload", [&] {
            if (didReload)
                didReload();
            else
                reload();
            if (didRename) didRename(target);
        });
    });
    return true;
}

// For to "d/x" the old item is first renamed to something like "d/.tessaro-<pid>-move-1"; the
// process id and the per-model counter keep the aside names of successive replaces apart. If the
// move fails, the aside item is renamed back to to.
bool QVBrowserModel::replaceItem(const std::string& from, const std::string& to) {
    // The old item goes aside first and is removed only once the move is done,
    // so a failed move leaves both in place.
    std::string aside = joinPath(
        std::string(platform::parentPath(to)),
        ".tessaro-" + std::to_string(::getpid()) + "-move-" + std::to_string(++asideCounter_));
    if (!fs_->renameFileFromPath(to, aside)) return false;
    if (!fs_->renameFileFromPath(from, to)) {
        fs_->renameFileFromPath(aside, to);
        return false;
    }
    fs_->removeItemAtPath(aside);
    return true;
}

// Items are handled in order and done is called once, when the run ends; a run can span several
// event-loop turns when it stops to ask about conflicts.
void QVBrowserModel::moveItems(std::vector<QVFile::Ptr> items, const std::string& destinationDir,
                               std::function<void(bool)> done) {
    auto run = std::make_shared<MoveRun>();
    run->items = std::move(items);
    run->destinationDir = destinationDir;
    run->done = std::move(done);
    continueMove(run);
}

// The loop runs without pausing until a conflict needs an answer; there it reloads, so the moves
// made so far are shown, asks, and returns, and the answer's callback resumes at the next item.
// The run also ends if the folder locks midway. finish clears the drag, reloads and reports.
void QVBrowserModel::continueMove(const std::shared_ptr<MoveRun>& run) {
    auto finish = [this, run](bool result) {
        draggingFiles_.clear();
        if (didReload)
            didReload();
        else
            reload();
        if (run->done) run->done(result);
    };
    while (run->next < run->items.size() && isUnlocked()) {
        const QVFile::Ptr& item = run->items[run->next];
        const std::string& from = item->filePath();
        std::string to = joinPath(run->destinationDir, item->fileName());
        // An item dropped on its own directory ends the whole run with false.
        if (to == from) return finish(false);
        // Into itself, or onto a directory that holds it: a Replace would
        // delete the item being moved.
        if (isSameOrInside(run->destinationDir, from) || isSameOrInside(from, to)) {
            LGLogInfo("BrowserController > move of %s into %s refused", from.c_str(), to.c_str());
            ++run->next;
            continue;
        }
        if (!fs_->fileExistsAtPath(to)) {
            fs_->renameFileFromPath(from, to);
            ++run->next;
            continue;
        }
        if (run->skipAll) {
            ++run->next;
            continue;
        }
        if (run->replaceAll) {
            replaceItem(from, to);
            ++run->next;
            continue;
        }
        // With no askConflict hook the run stops at the first conflict and still reports true.
        if (!askConflict) return finish(true);
        if (didReload)
            didReload();
        else
            reload();
        // Stop ends the run; Replace moves over the existing item; any other answer skips this
        // item. applyToAll carries the choice over to later conflicts of the same run.
        askConflict(QVImportExportController::conflictQuestion(item->fileName()),
                    [this, run, finish, from, to](QVConflictAnswer answer, bool applyToAll) {
                        if (answer == QVConflictAnswer::Stop) return finish(true);
                        if (answer == QVConflictAnswer::Replace) {
                            replaceItem(from, to);
                            run->replaceAll = applyToAll;
                        } else {
                            run->skipAll = applyToAll;
                        }
                        ++run->next;
                        continueMove(run);
                    });
        return;
    }
    finish(true);
}

// --- QAbstractItemModel

QModelIndex QVBrowserModel::index(int row, int column, const QModelIndex& parent) const {
    // Only column 0 exists. The parent's listing is read here on first use, so a view asking for a
    // row also opens its directory.
    if (column != 0 || row < 0 || parent.column() > 0) return {};
    Node* node = nodeFor(parent);
    if (!isUnlocked()) return {};
    populate(node);
    if (row >= static_cast<int>(node->children.size())) {
        LGLogWarn("browser child of item %s at index %d out of range", node->path().c_str(), row);
        return {};
    }
    return createIndex(row, 0, node->children[static_cast<size_t>(row)].get());
}

// Rows at the top level have the invalid index as parent, as Qt expects for children of the root.
QModelIndex QVBrowserModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    Node* p = nodeFor(child)->parent;
    if (!p || p == root_.get()) return {};
    return createIndex(p->row, 0, p);
}

// Files have no rows, and a locked folder shows none at all.
int QVBrowserModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0 || !isUnlocked()) return 0;
    Node* node = nodeFor(parent);
    if (!node->isDirectory) return 0;
    populate(node);
    return static_cast<int>(node->children.size());
}

int QVBrowserModel::columnCount(const QModelIndex& parent) const {
    return parent.column() > 0 ? 0 : 1;
}

// Any directory reports children, even an empty one, without its listing being read.
bool QVBrowserModel::hasChildren(const QModelIndex& parent) const {
    if (parent.column() > 0 || !isUnlocked()) return false;
    return nodeFor(parent)->isDirectory;
}

// The icon depends on the MIME type guessed from the name's extension alone, and is cached per
// type in statics shared by every model. It falls back from the theme's icon to the generic one to
// the style's standard icon.
QIcon QVBrowserModel::iconFor(const QVFile& file) {
    static const QMimeDatabase mimeDb_;
    static std::map<QString, QIcon> iconCache_;
    QString key = file.isDirectory() ? QStringLiteral("inode/directory")
                                     : mimeDb_
                                           .mimeTypeForFile(QString::fromStdString(file.fileName()),
                                                            QMimeDatabase::MatchExtension)
                                           .name();
    if (auto it = iconCache_.find(key); it != iconCache_.end()) return it->second;
    QIcon icon;
    QStyle* style = QApplication::style();
    if (file.isDirectory()) {
        icon = QIcon::fromTheme(QStringLiteral("folder"),
                                style ? style->standardIcon(QStyle::SP_DirIcon) : QIcon());
    } else {
        QMimeType mime = mimeDb_.mimeTypeForName(key);
        icon = QIcon::fromTheme(
            mime.iconName(),
            QIcon::fromTheme(mime.genericIconName(),
                             style ? style->standardIcon(QStyle::SP_FileIcon) : QIcon()));
    }
    iconCache_.emplace(key, icon);
    return icon;
}

// Display, edit and tooltip text are all the name in display form; PathRole is the full path in
// the same form.
QVariant QVBrowserModel::data(const QModelIndex& index, int role) const {
    QVFile::Ptr file = fileForIndex(index);
    if (!file) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case Qt::ToolTipRole:
            return platform::displayFileName(file->fileName());
        case Qt::DecorationRole:
            return iconFor(*file);
        case PathRole:
            return platform::displayFileName(file->filePath());
        default:
            return {};
    }
}

bool QVBrowserModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole) return false;
    auto file = fileForIndex(index);
    // Only a name shown exactly is edited, so the text is its bytes; an
    // unchanged edit renames nothing.
    if (!file || !platform::isExactlyShown(file->fileName())) return false;
    return renameItem(file, value.toString().toStdString());
}

// An invalid index, a column's empty space, takes drops only while unlocked. Names are never
// editable on an NTFS volume; directories take drops, and files are marked as never having
// children.
Qt::ItemFlags QVBrowserModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return isUnlocked() ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    // A name that the text cannot hold exactly is not edited: the edit would
    // rename the item to what the text shows.
    if (!fs_->isNTFSVolume() && platform::isExactlyShown(nodeFor(index)->file->fileName()))
        f |= Qt::ItemIsEditable;
    if (nodeFor(index)->isDirectory)
        f |= Qt::ItemIsDropEnabled;
    else
        f |= Qt::ItemNeverHasChildren;
    return f;
}

QStringList QVBrowserModel::mimeTypes() const {
    return {QString::fromLatin1(kRowDragType), QStringLiteral("text/uri-list")};
}

// The dragged files stay in draggingFiles_ (a member the const method can change); the payload
// only carries kRowDragType so that a drop can tell a row drag of this model. The list is kept
// until the next drag, a reset or the end of a move.
QMimeData* QVBrowserModel::mimeData(const QModelIndexList& indexes) const {
    draggingFiles_.clear();
    for (const QModelIndex& i : indexes)
        if (auto f = fileForIndex(i)) draggingFiles_.push_back(f);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kRowDragType), QByteArray(kRowDragPlaceholder));
    return data;
}

Qt::DropActions QVBrowserModel::supportedDropActions() const {
    return Qt::CopyAction | Qt::MoveAction;
}

Qt::DropActions QVBrowserModel::supportedDragActions() const {
    return Qt::CopyAction | Qt::MoveAction;
}

// Drops are refused while locked, on an NTFS volume and when read-only. Every URL must be a local
// path; trailing slashes are trimmed ("/a/b/" becomes "/a/b", "/" stays), and a path that overlaps
// the folder's volume path in either direction refuses the whole drop.
bool QVBrowserModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                     const QModelIndex&) const {
    if (!data || !isUnlocked() || fs_->isNTFSVolume() || readOnly_) return false;
    if (data->hasFormat(QString::fromLatin1(kRowDragType))) return !draggingFiles_.empty();
    if (!data->hasUrls()) return false;
    std::string folder = fs_->volumePath().value_or(std::string());
    for (const QUrl& url : data->urls()) {
        auto local = platform::localPathForUrl(url);
        if (!local) return false;
        std::string path = *local;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // The folder's own directory, or one that holds it, cannot go into it.
        if (!folder.empty() && (isSameOrInside(folder, path) || isSameOrInside(path, folder)))
            return false;
    }
    return true;
}

// An invalid index is the root, whose path is "".
std::string QVBrowserModel::destinationFor(const QModelIndex& parent) const {
    // A drop on a file lands in the file's directory.
    Node* node = nodeFor(parent);
    if (!node->isDirectory && node->parent) node = node->parent;
    return node->path();
}

// row and column do not matter: the target is the parent directory, or a file's directory. A row
// drag always moves, whatever the drop action; the move waits one turn of the event loop and works
// on a copy of the list.
bool QVBrowserModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                  const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    std::string destination = destinationFor(parent);
    if (data->hasFormat(QString::fromLatin1(kRowDragType))) {
        auto items = draggingFiles_;
        // The drag has not ended yet: move once the view is done with it.
        QTimer::singleShot(0, this, [this, items, destination] {
            platform::runGuarded("browser move", [&] { moveItems(items, destination); });
        });
        return true;
    }
    // Non-local URLs are passed over here; canDropMimeData has already refused any drop that holds
    // one. The drop counts as accepted even when no importFiles hook is set.
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls())
        if (auto path = platform::localPathForUrl(url)) paths.push_back(std::move(*path));
    if (importFiles) importFiles(paths, destination);
    return true;
}
