/*
 * Implements the sidebar: a QListWidget subclass and an item delegate draw each folder row as a
 * name cell plus an eject button, while the controller holds the ordered paths, the bookmark data
 * per path and the selected path. Adds, ejects and drag reorders first edit paths_ and bookmarks_,
 * then reloadTable rebuilds every item and saveBookmarks writes the bookmarks back in list order.
 * The table forwards hover, eject clicks, internal moves, outside drops and focus to the
 * controller, which passes additions, selection changes, ejections and drops on to its delegate.
 * reloading_ is true while items are rebuilt, so the selection signal does not report the passing
 * selections made by clear() and setCurrentRow.
 */
#include "app/mainwindow/QVSourceListController.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QIcon>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QUrl>
#include <algorithm>

#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "app/QVAppDelegate.h"
#include "app/browser/QVBrowserCells.h"
#include "app/mainwindow/QVDropView.h"
#include "platform/core/PathPieces.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/Application.h"
#include "platform/gui/FileNames.h"

namespace {

// Holds an array of bookmark data in paths_ order; saveBookmarks writes it and awakeFromNib reads
// it.
constexpr const char* kSavedBookmarksKey = "sidebarSavedBookmarks";
// Each item keeps its full path under this role, so the selection is read back as a path and not
// as the shown name.
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kEjectSize = 16;

// The eject button, centred in its column at the row's right end.
QRect ejectRect(const QRect& row) {
    // For a row at top 48, 200 wide and 24 high: right() is 199, so x = 199 - 16 - 6 = 177 and y =
    // 48 + (24 - 16) / 2 = 52, a 16 px square inside the 36 px column that starts at x 164.
    return QRect(row.right() - kEjectSize - 6, row.top() + (row.height() - kEjectSize) / 2,
                 kEjectSize, kEjectSize);
}

// The eject glyph: a triangle over a bar.
void paintEject(QPainter* p, const QRect& r, const QColor& colour) {
    // save and restore keep the antialiasing hint, pen and brush from leaking into whatever the
    // delegate paints later.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(colour);
    // Apex at the horizontal centre 2 px down, base 10 px down; the bar below runs from 12 to 14.5
    // px.
    const QPointF tri[3] = {QPointF(r.center().x() + 0.5, r.top() + 2),
                            QPointF(r.right() - 1, r.top() + 10),
                            QPointF(r.left() + 2, r.top() + 10)};
    p->drawPolygon(tri, 3);
    p->drawRect(QRectF(r.left() + 2, r.top() + 12, r.width() - 3, 2.5));
    p->restore();
}

// The "Name" column through the sidebar cell, then the eject button on the
// row under the mouse.
class SidebarDelegate : public QVSourceImageAndTextCell {
  public:
    // Keeps the controller so that paint can ask which row is hovered.
    SidebarDelegate(QVSourceListController& c, QObject* parent)
        : QVSourceImageAndTextCell(parent), c_(c) {}
    // Measures the name in the narrowed rect, then widens by the eject column and enforces the row
    // height: a 150 x 18 cell becomes 186 x 24.
    QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& i) const override {
        QStyleOptionViewItem name = o;
        name.rect = QVSourceListController::nameRect(o.rect);
        const QSize s = QVSourceImageAndTextCell::sizeHint(name, i);
        return {s.width() + QVSourceListController::kEjectColumnWidth,
                std::max(s.height(), QVSourceListController::kRowHeight)};
    }
    void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
        // The selection spans both columns.
        QStyleOptionViewItem row = o;
        // The style draws only the background and selection over the full row; text and icon are
        // cleared because the cell draws them in the name rect.
        initStyleOption(&row, i);
        row.text.clear();
        row.icon = QIcon();
        const QWidget* view = o.widget;
        // Falls back to the application style when the option names no widget.
        QStyle* style = view ? view->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &row, p, view);
        QStyleOptionViewItem name = o;
        name.rect = QVSourceListController::nameRect(o.rect);
        QVSourceImageAndTextCell::paint(p, name, i);
        // Every row has its eject button; the one under the mouse is drawn
        // hovered.
        const bool selected = o.state & QStyle::State_Selected;
        QColor colour = o.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        // Only the hovered row's button gets full opacity; every other row is drawn at 45 %.
        if (i.row() != c_.rowWithMouse()) colour.setAlphaF(0.45);
        paintEject(p, ejectRect(o.rect), colour);
    }
    // The editor is placed in the name rect, so it never covers the eject button.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& o,
                              const QModelIndex& i) const override {
        QStyleOptionViewItem name = o;
        name.rect = QVSourceListController::nameRect(o.rect);
        QVSourceImageAndTextCell::updateEditorGeometry(editor, name, i);
    }

  private:
    QVSourceListController& c_;
};

// "sidebarFolder16" and its selected form "sidebarFolder16_selected": the
// style's folder at 16 x 16; the cell dims it on unselected rows.
QIcon sidebarFolderIcon(const QStyle* style) {
    // The same pixmap is given for the Selected mode too, so Qt does not derive a tinted selected
    // form from the Normal one.
    const QPixmap folder = style->standardIcon(QStyle::SP_DirIcon).pixmap(browsercell::kIconSize);
    QIcon icon;
    icon.addPixmap(folder, QIcon::Normal);
    icon.addPixmap(folder, QIcon::Selected);
    return icon;
}

// The list: hover tracking for the eject buttons, reordering by dragging
// rows, and folders dropped from outside.
class SidebarTable : public QListWidget {
  public:
    SidebarTable(QVSourceListController& c, QWidget* parent) : QListWidget(parent), c_(c) {
        setObjectName("sourceTableView");
        // Needed so mouseMoveEvent arrives with no button pressed, which drives the hover row.
        setMouseTracking(true);
        setDragEnabled(true);
        setAcceptDrops(true);
        setDropIndicatorShown(true);
        // Internal drags are moves, but dropEvent reorders through the controller instead of
        // letting Qt move items.
        setDragDropMode(QAbstractItemView::DragDrop);
        setDefaultDropAction(Qt::MoveAction);
        setSelectionMode(QAbstractItemView::SingleSelection);
        // The table is the delegate's parent, so Qt deletes the delegate together with the table.
        setItemDelegate(new SidebarDelegate(c, this));
        setFrameShape(QFrame::NoFrame);
        setTextElideMode(Qt::ElideMiddle);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    // A row is as wide as its longest neighbour's name; it ends at the
    // visible edge instead, so that every eject button stays in sight and
    // the name is elided before it.
    QRect visualRect(const QModelIndex& i) const override {
        QRect r = QListWidget::visualRect(i);
        // With a viewport 180 wide, a row reaching x 250 is cut to end at 179; an invalid rect (no
        // such index) is left alone.
        if (r.isValid()) r.setRight(std::min(r.right(), viewport()->width() - 1));
        return r;
    }

  protected:
    void updateGeometries() override {
        QListWidget::updateGeometries();
        // Keeps the range empty even when a long name widens the contents.
        horizontalScrollBar()->setRange(0, 0);  // nor may a wheel scroll it sideways
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        platform::runGuarded("Sidebar > mouseMove", [&] {
            const QModelIndex i = indexAt(e->position().toPoint());
            // -1 when the pointer is over empty space below the last row; setRowWithMouse repaints
            // only on a change.
            c_.setRowWithMouse(i.isValid() ? i.row() : -1);
            QListWidget::mouseMoveEvent(e);
        });
    }
    // The list keeps no keyboard, however it came (a click on the selected
    // row, a focused widget next to it disabled or gone): typing would find
    // and select another folder. After a press's own handling (a new
    // selection hands it on there).
    void focusInEvent(QFocusEvent* e) override {
        QListWidget::focusInEvent(e);
        // Queued, and focus is checked again when it runs, because focus may already have moved on
        // by then.
        QMetaObject::invokeMethod(
            this,
            [this] {
                platform::runGuarded("Sidebar > focus", [this] {
                    if (hasFocus()) c_.resignKeyboard();
                });
            },
            Qt::QueuedConnection);
    }
    void leaveEvent(QEvent* e) override {
        platform::runGuarded("Sidebar > leave", [&] {
            // Leaving the list drops the hover, so no button stays drawn hovered.
            c_.setRowWithMouse(-1);
            QListWidget::leaveEvent(e);
        });
    }
    void mousePressEvent(QMouseEvent* e) override {
        platform::runGuarded("Sidebar > mousePress", [&] {
            const QPoint pos = e->position().toPoint();
            const QModelIndex i = indexAt(pos);
            // A click on the eject button ejects without selecting the row.
            if (i.isValid() && e->button() == Qt::LeftButton &&
                ejectRect(visualRect(i)).adjusted(-3, -3, 3, 3).contains(pos)) {
                // eject resets the hover to -1 after removing the row, because the rows below
                // shift under the mouse.
                c_.setRowWithMouse(i.row());
                c_.eject(i.row());
                return;
            }
            QListWidget::mousePressEvent(e);
        });
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        platform::runGuarded("Sidebar > dragEnter", [&] {
            // Own drags take the proposed move, outside drags with URLs are offered as a copy,
            // anything else is refused.
            if (e->source() == this)
                e->acceptProposedAction();
            else if (e->mimeData()->hasUrls())
                app::acceptAsCopy(e);
            else
                e->ignore();
        });
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        platform::runGuarded("Sidebar > dragMove", [&] {
            // The base call runs first so that dropIndicatorPosition reflects this position; its
            // accept or ignore is then overridden.
            QListWidget::dragMoveEvent(e);
            // Drops go between rows, never onto one.
            if (dropIndicatorPosition() == QAbstractItemView::OnItem)
                e->ignore();
            else if (e->source() == this)
                e->accept();
            else if (e->mimeData()->hasUrls())
                app::acceptAsCopy(e);
            else
                e->ignore();
        });
    }
    void dropEvent(QDropEvent* e) override {
        platform::runGuarded("Sidebar > drop", [&] {
            // The gap index for this point, as computed by dropRow below.
            const int row = dropRow(e->position().toPoint());
            if (e->source() == this) {
                std::vector<int> rows;
                // With single selection this holds at most one row.
                for (const QModelIndex& i : selectedIndexes()) rows.push_back(i.row());
                c_.moveRows(rows, row);
                // The rows are moved already: Qt must not remove the sources.
                e->setDropAction(Qt::IgnoreAction);
                e->accept();
                return;
            }
            // A drop from outside needs a copy action and at least one folder that the controller
            // and its delegate accept; otherwise it is ignored.
            if (!(e->possibleActions() & Qt::CopyAction) ||
                !c_.dropFolders(app::droppedPaths(e->mimeData())))
                e->ignore();
            else
                app::acceptAsCopy(e);
        });
    }

  private:
    // Row 2 spanning y 48 to 71 has centre 59: a drop at y 65 gives 3, the gap after it, and at y
    // 50 gives 2; below all rows gives count(), the end.
    int dropRow(const QPoint& pos) const {
        const QModelIndex i = indexAt(pos);
        if (!i.isValid()) return count();
        return pos.y() > visualRect(i).center().y() ? i.row() + 1 : i.row();
    }
    QVSourceListController& c_;
};

}  // namespace

QVSourceListController::QVSourceListController(platform::UserDefaults& defaults, QWidget* parent)
    : QObject(parent), defaults_(defaults), table_(new SidebarTable(*this, parent)) {
    QObject::connect(table_, &QListWidget::itemSelectionChanged, this, [this] {
        platform::runGuarded("Sidebar > selection", [this] {
            // Selection changes made inside reloadTable are not reported; callers report them
            // through selectRow or tableViewSelectionDidChange.
            if (!reloading_) tableViewSelectionDidChange();
        });
    });
}

QVSourceListController::~QVSourceListController() = default;

QRect QVSourceListController::nameRect(const QRect& row) {
    // A 200 px row leaves a 164 px name rect.
    return row.adjusted(0, 0, -kEjectColumnWidth, 0);
}

std::string QVSourceListController::displayName(const std::string& path) {
    std::string name(platform::lastComponent(path));
    // After an erase the same position is checked again without advancing: "Photos.ZEL" gives
    // "Photos" and "a.zel.zel" gives "a".
    for (size_t at = 0; at + 4 <= name.size();) {
        if (strncasecmp(name.c_str() + at, ".zel", 4) == 0)
            name.erase(at, 4);
        else
            ++at;
    }
    return name;
}

void QVSourceListController::awakeFromNib() {
    const platform::Value saved = defaults_.objectForKey(kSavedBookmarksKey);
    const platform::Value::Array* list = saved.ifArray();
    // A missing key or a non-array value restores nothing.
    if (!list) return;
    for (const platform::Value& element : *list) {
        std::optional<platform::BookmarkData> data = platform::bookmarkDataFromValue(element);
        std::optional<std::string> path =
            data ? platform::resolveBookmarkData(*data) : std::optional<std::string>();
        // Entries that can't be resolved, or that resolve to a path already listed, are skipped;
        // nothing is saved here, so they stay stored until the next add, eject or reorder rewrites
        // the list.
        if (!path || std::find(paths_.begin(), paths_.end(), *path) != paths_.end()) {
            LGLogInfo("SourceListController > awakeFromNib > could not restore item");
            continue;
        }
        paths_.push_back(*path);
        // The stored data is kept as it was, so saveBookmarks writes back the same bookmark.
        bookmarks_[*path] = *data;
        reloadTable();
        // Called for each restored item; row 0 stays the first path, and selectRow returns early
        // once it already holds selected_.
        selectRow(0);
        if (delegate_) delegate_->sourceListDidAddNewItemWithPath(*path);
    }
}

void QVSourceListController::reloadTable() {
    reloading_ = true;
    // Every item is rebuilt from paths_; all edits go through paths_ and never touch items
    // directly.
    table_->clear();
    const QIcon folderIcon = sidebarFolderIcon(table_->style());
    for (const std::string& path : paths_) {
        auto* item = new QListWidgetItem(platform::displayFileName(displayName(path)), table_);
        // The path as bytes: a text would not give back a name that is not UTF-8.
        item->setData(kPathRole, QByteArray::fromStdString(path));
        // The tooltip shows the full path, while the text shows only the last component without
        // ".zel".
        item->setToolTip(platform::displayFileName(path));
        item->setIcon(folderIcon);
    }
    // The selection stays with its folder.
    int row = -1;
    // If the selected path is no longer listed, no row is made current and selected_ is left for
    // the caller to clear.
    if (selected_) {
        auto it = std::find(paths_.begin(), paths_.end(), *selected_);
        if (it != paths_.end()) row = static_cast<int>(it - paths_.begin());
    }
    if (row >= 0) table_->setCurrentRow(row);
    reloading_ = false;
}

void QVSourceListController::selectRow(int row) {
    // Any row out of range, -1 included, clears the table; the selection is reported only while a
    // path is still recorded, so an empty selection is not reported twice.
    if (row < 0 || row >= static_cast<int>(paths_.size())) {
        table_->clearSelection();
        table_->setCurrentRow(-1);
        if (selected_) tableViewSelectionDidChange();
        return;
    }
    // Nothing to do when this row is current, selected and already recorded.
    if (table_->currentRow() == row && table_->item(row)->isSelected() && selected_ == paths_[row])
        return;
    // The resulting selection signal runs tableViewSelectionDidChange, which updates selected_ and
    // the delegate.
    table_->setCurrentRow(row);
    table_->item(row)->setSelected(true);
}

void QVSourceListController::tableViewSelectionDidChange() {
    const QList<QListWidgetItem*> items = table_->selectedItems();
    // Single selection, so only the first item counts; none gives nullopt to the delegate.
    if (items.isEmpty())
        selected_.reset();
    else
        selected_ = items.first()->data(kPathRole).toByteArray().toStdString();
    if (delegate_)
        delegate_->sourceListDidChangeSelectedItemPath(selected_);
    else
        LGLogInfo("# QVSourceListController > has no delegate");
    // A new selection hands the keyboard on, so typing does not jump to another folder.
    if (table_->hasFocus()) resignKeyboard();
}

void QVSourceListController::resignKeyboard() {
    // The delegate's page is told before the table drops focus.
    if (delegate_) delegate_->sourceListDidResignKeyboard();
    if (table_->hasFocus()) table_->clearFocus();
}

void QVSourceListController::addItemWithPath(const std::string& path) {
    auto it = std::find(paths_.begin(), paths_.end(), path);
    // A path already listed is selected rather than added twice.
    if (it != paths_.end()) {
        LGLogInfo("SourceListController > addItem > already open > ignore");
        selectRow(static_cast<int>(it - paths_.begin()));
        return;
    }
    paths_.push_back(path);
    reloadTable();
    // The new path goes to the end; it is selected only when nothing else is.
    if (!selected_) selectRow(0);
    platform::Error error;
    // When no bookmark can be made, the path stays listed for this session but saveBookmarks
    // leaves it out.
    if (auto data = platform::bookmarkDataForPath(path, &error))
        bookmarks_[path] = std::move(*data);
    else
        LGLogError("sourcelistController > addItemWithPath %s > could not add %s %s", path.c_str(),
                   error.description.c_str(), "");
    saveBookmarks();
    if (delegate_) delegate_->sourceListDidAddNewItemWithPath(path);
}

void QVSourceListController::saveBookmarks() {
    platform::Value::Array list;
    // Paths without bookmark data are skipped; an empty list stores an empty array.
    for (const std::string& path : paths_) {
        auto it = bookmarks_.find(path);
        if (it != bookmarks_.end()) list.emplace_back(it->second);
    }
    defaults_.setObject(kSavedBookmarksKey, platform::Value(std::move(list)));
}

void QVSourceListController::setSelectedItemPath(const std::string& path) {
    auto it = std::find(paths_.begin(), paths_.end(), path);
    if (it != paths_.end()) selectRow(static_cast<int>(it - paths_.begin()));
}

void QVSourceListController::setRowWithMouse(int row) {
    // Moves within the same row cause no repaint.
    if (row == rowWithMouse_) return;
    rowWithMouse_ = row;
    table_->viewport()->update();
}

void QVSourceListController::ejectSelected() {
    if (!selected_) {
        LGLogWarn("QVSourceListController > ejectSelected > nothing selected");
        return;
    }
    auto it = std::find(paths_.begin(), paths_.end(), *selected_);
    // Goes through removeRow, so the delegate can still refuse.
    if (it != paths_.end()) removeRow(static_cast<int>(it - paths_.begin()));
}

void QVSourceListController::eject(int row) {
    if (row < 0 || row >= static_cast<int>(paths_.size())) {
        LGLogWarn("QVSourceListController > eject > tried to eject row %d", row);
        return;
    }
    removeRow(row);
    // The hover is cleared even when the delegate refused the eject.
    rowWithMouse_ = -1;
    table_->viewport()->update();
}

void QVSourceListController::removeRow(int row) {
    // Copied, because the erase below would leave a reference to the element dangling.
    const std::string path = paths_[row];
    // A refusal returns before anything changes, so nothing is saved.
    if (delegate_ && !delegate_->sourceListShallEjectItemWithPath(path)) return;
    const bool wasSelected = selected_ == path;
    paths_.erase(paths_.begin() + row);
    bookmarks_.erase(path);
    if (wasSelected) {
        // The same row again, or the one before when it was the last.
        selected_.reset();
        reloadTable();
        // Of three rows, removing the selected last one (2) selects 1; removing the only row gives
        // -1.
        int next = std::min(row, static_cast<int>(paths_.size()) - 1);
        if (next >= 0)
            selectRow(next);
        else
            selectRow(-1);
        // selectRow(-1) reports nothing once selected_ is empty, so the delegate is told directly.
        if (next < 0 && delegate_) delegate_->sourceListDidChangeSelectedItemPath(std::nullopt);
    } else {
        reloadTable();
    }
    saveBookmarks();
}

void QVSourceListController::moveRows(std::vector<int> rows, int dropRow) {
    std::sort(rows.begin(), rows.end());
    // Duplicate rows are dropped, so each path moves once.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<std::string> moved;
    for (int r : rows)
        if (r >= 0 && r < static_cast<int>(paths_.size())) moved.push_back(paths_[r]);
    if (moved.empty()) return;
    // Each moved row above the gap moves the gap up: for [A,B,C,D], rows {0} and dropRow 3 give
    // insertAt 2, and erasing A then inserting gives [B,C,A,D].
    int insertAt = dropRow;
    for (int r : rows)
        if (r < dropRow) --insertAt;
    // Erasing from the highest index keeps the lower indices valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it >= 0 && *it < static_cast<int>(paths_.size())) paths_.erase(paths_.begin() + *it);
    // Clamped, so a dropRow past the end appends.
    insertAt = std::clamp(insertAt, 0, static_cast<int>(paths_.size()));
    paths_.insert(paths_.begin() + insertAt, moved.begin(), moved.end());
    // The selection follows its path through reloadTable, not its old row.
    reloadTable();
    saveBookmarks();
}

bool QVSourceListController::dropFolders(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    // Only paths that QVAppDelegate::fileIsEncryptedFolder accepts reach the delegate.
    for (const std::string& p : paths)
        if (QVAppDelegate::fileIsEncryptedFolder(p)) folders.push_back(p);
    // false makes dropEvent ignore the drop.
    if (folders.empty() || !delegate_) return false;
    return delegate_->sourceListDidReceiveFolders(folders);
}
