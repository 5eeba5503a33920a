#include "app/browser/QVBrowserController.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QColumnView>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "Logging/LGLogMacros.h"
#include "app/QVAppDelegate.h"
#include "app/browser/QVBrowserCells.h"
#include "app/browser/QVDragOut.h"
#include "app/browser/QVPreviewController.h"
#include "app/logic/QVCopyProgressPresenter.h"
#include "app/logic/QVMainWindowRules.h"
#include "app/mainwindow/QVDropView.h"
#include "app/statusmenu/QVStatusMenuInterface.h"
#include "mounting/QVVolumeChanges.h"
#include "platform/core/PathPieces.h"
#include "platform/gui/Application.h"
#include "platform/gui/FilePanel.h"
#include "platform/gui/StringTable.h"

namespace {

// Two spellings of one folder path ("a/b/" and "a/b").
bool sameFolder(const std::string& a, const std::string& b) {
    auto clean = [](const std::string& p) {
        auto n = std::filesystem::path(p).lexically_normal();
        return n.has_filename() ? n : n.parent_path();
    };
    return clean(a) == clean(b);
}

bool isRowDrag(const QDropEvent* e) {
    return e->mimeData() &&
           e->mimeData()->hasFormat(QString::fromLatin1(QVBrowserModel::kRowDragType));
}

// A column of the browser: rows dragged inside it move as the user chooses,
// items dragged in from another program are only ever copied; rows dragged
// out are exported for the target (startDrag).
class BrowserColumn : public QListView {
  public:
    BrowserColumn(QWidget* parent, std::function<void(QAbstractItemView*, Qt::DropActions)> drag)
        : QListView(parent), drag_(std::move(drag)) {}

  protected:
    // The column view hands its columns a new selection model once its scroll
    // has ended, with the same current row; Qt ends an open edit on any
    // current change, which would take New Folder's name editor away.
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
        if (current == previous && state() == EditingState) return;
        QListView::currentChanged(current, previous);
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        handle(e, [&] { QListView::dragEnterEvent(e); });
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        handle(e, [&] { QListView::dragMoveEvent(e); });
    }
    void dropEvent(QDropEvent* e) override {
        handle(e, [&] { QListView::dropEvent(e); });
    }
    void startDrag(Qt::DropActions supportedActions) override {
        if (drag_) platform::runGuarded("browser drag", [&] { drag_(this, supportedActions); });
    }

    // The columns take no focus: the column view holds the keyboard. An
    // editor closing in a column would leave it nowhere.
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override {
        const bool hadKeyboard = editor && editor->hasFocus();
        QListView::closeEditor(editor, hint);
        if (hadKeyboard && parentWidget())
            if (auto* view = qobject_cast<QAbstractItemView*>(parentWidget()->parentWidget()))
                view->setFocus();
    }

  public:
    bool editHere(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
        return QListView::edit(index, trigger, event);
    }

  private:
    std::function<void(QAbstractItemView*, Qt::DropActions)> drag_;

    // The view judges an outside drag as the copy it will be (Qt may answer
    // the proposed action again), and the source hears Copy.
    template <typename F>
    void handle(QDropEvent* e, F base) {
        if (isRowDrag(e)) return base();
        if (!(e->possibleActions() & Qt::CopyAction)) return e->ignore();
        e->setDropAction(Qt::CopyAction);
        base();
        if (e->isAccepted()) app::acceptAsCopy(e);
    }
};

class BrowserColumnView : public QColumnView {
  public:
    using QColumnView::QColumnView;
    std::function<void(QAbstractItemView*, Qt::DropActions)> startDrag;

    // The visible column that lists the children of `parent`: the preview
    // column and columns closed but not yet deleted share its root.
    BrowserColumn* columnListing(const QModelIndex& parent) const {
        for (auto* column : viewport()->findChildren<BrowserColumn*>(Qt::FindDirectChildrenOnly))
            if (!column->isHidden() && column->rootIndex() == parent) return column;
        return nullptr;
    }

  protected:
    // A name is edited in the column that shows it (F2 comes to the column
    // view, which holds the keyboard): an editor of the view's own would lie
    // in the viewport under the columns, unseen.
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
        BrowserColumn* column = columnListing(index.parent());
        return column && column->editHere(index, trigger, event);
    }

    QAbstractItemView* createColumn(const QModelIndex& index) override {
        auto* column = new BrowserColumn(viewport(), startDrag);
        initializeColumn(column);
        column->setRootIndex(index);
        return column;
    }
};

}  // namespace

QVBrowserController::QVBrowserController(std::shared_ptr<QVFileSystem> fileSystem,
                                         std::string folderRoot, QWidget* parent,
                                         platform::Clock& clock)
    : QWidget(parent), clock_(clock), folderRoot_(std::move(folderRoot)), model_(clock) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    notes_ = new QStackedWidget(this);
    notes_->setFixedHeight(kNotesBarHeight);
    // A note: its text, an optional action button, the close button.
    auto addNote = [&](const QString& text, bool dontShowAgain, const QString& action = {},
                       void(QVBrowserController::*act)() = nullptr) {
        auto* page = new QWidget(notes_);
        auto* row = new QHBoxLayout(page);
        row->setContentsMargins(8, 0, 8, 0);
        row->addWidget(new QLabel(text, page), 1);
        if (act) {
            auto* button = new QPushButton(action, page);
            button->setObjectName("noteAction");
            connect(button, &QPushButton::clicked, this, [this, act] {
                platform::runGuarded("browser note action", [&] { (this->*act)(); });
            });
            row->addWidget(button);
        }
        auto* close = new QPushButton(QStringLiteral("×"), page);
        close->setFlat(true);
        connect(close, &QPushButton::clicked, this, [this, dontShowAgain] {
            platform::runGuarded("browser note close", [&] { closeNote(dontShowAgain); });
        });
        row->addWidget(close);
        notes_->addWidget(page);
    };
    addNote(QString::fromStdString(platform::localizedString("readOnlyFolderNote")), false);
    addNote(QStringLiteral("FUSE is not installed: the folder can be browsed here but not opened "
                           "in the file manager."),
            true);
    addNote(QStringLiteral("Open the folder in the file manager to work with its files."), false,
            QStringLiteral("Open in File Manager"), &QVBrowserController::openInFinder);
    notes_->hide();
    layout->addWidget(notes_);

    auto* columns = new BrowserColumnView(this);
    columns->startDrag = [this](QAbstractItemView* column, Qt::DropActions actions) {
        startDrag(column, actions);
    };
    view_ = columns;
    view_->setModel(&model_);
    view_->setItemDelegate(new QVFileSystemBrowserCell(view_));
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    view_->setDragEnabled(true);
    view_->setAcceptDrops(true);
    view_->setDropIndicatorShown(true);
    view_->setDragDropMode(QAbstractItemView::DragDrop);
    view_->setDefaultDropAction(Qt::MoveAction);
    preview_ = new QVPreviewController;
    view_->setPreviewWidget(preview_);
    // The columns are the viewport's children; their sizes, arrivals and
    // departures are the browser's column configuration.
    view_->viewport()->installEventFilter(this);
    for (QObject* column : view_->viewport()->children()) column->installEventFilter(this);
    layout->addWidget(view_, 1);

    ownStatus_ = new QLabel(this);
    ownStatus_->setAlignment(Qt::AlignCenter);
    layout->addWidget(ownStatus_);

    exportAction_ = new QAction(QString::fromStdString(platform::localizedString("Export")), this);
    connect(exportAction_, &QAction::triggered, this,
            [this] { platform::runGuarded("browser export", [&] { exportSelection(); }); });
    view_->addAction(exportAction_);
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(view_, &QColumnView::clicked, this, [this](const QModelIndex& i) {
        platform::runGuarded("browser click", [&] { browserClicked(i); });
    });
    // Every change of the selection, by the mouse, the keyboard (arrows,
    // Ctrl+A) or the program, is the status line's.
    auto selectionChanged = [this] {
        platform::runGuarded("browser selection", [&] { selectionDidChange(); });
    };
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            selectionChanged);
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this, selectionChanged);
    connect(view_, &QColumnView::doubleClicked, this, [this](const QModelIndex& i) {
        platform::runGuarded("browser double click", [&] { browserDoubleClick(i); });
    });
    connect(view_, &QColumnView::updatePreviewWidget, this, [this](const QModelIndex& i) {
        platform::runGuarded("browser preview", [&] {
            auto fs = model_.fileSystem();
            preview_->setFileSystemVolumePath(fs ? fs->volumePath() : std::nullopt);
            preview_->setCurrentItem(model_.fileForIndex(i));
        });
    });

    model_.showAlert = [this](const platform::Alert& a) { showAlert(a); };
    model_.didReload = [this] { reload(); };
    // The renamed item stays where the user is, selected.
    model_.didRename = [this](const std::string& path) {
        QModelIndex renamed = model_.indexForPath(path);
        if (renamed.isValid()) keepingKeyboard([&] { selectOnly(renamed); });
    };

    statusTimer_ = platform::DispatchTimer::create(platform::mainQueue(), clock_);
    statusTimer_->setHandler([this] { updateStatusBar(); });
    volumeChangeTimer_ = platform::DispatchTimer::create(platform::mainQueue(), clock_);
    volumeChangeTimer_->setHandler([this] {
        platform::runGuarded("browser volume change", [this] {
            volumeChangeWaiting_ = false;
            folderDidChangeThroughVolume();
        });
    });
    volumeWatch_ = QVVolumeChanges::observe([this](const std::string& folder) {
        auto fs = model_.fileSystem();
        if (volumeChangeWaiting_ || !fs || !fs->isMounted() || !fs->volumePath() ||
            !sameFolder(*fs->volumePath(), folder))
            return;
        volumeChangeWaiting_ = true;
        volumeChangeTimer_->scheduleAfter(kVolumeChangeDelay);
    });

    setFileSystem(std::move(fileSystem));
}

QVBrowserController::~QVBrowserController() {
    volumeWatch_.reset();
    volumeChangeTimer_->cancel();
    statusTimer_->cancel();
    ++*statusGeneration_;
}

void QVBrowserController::setCopyPresenter(QVCopyProgressPresenter* presenter) {
    presenter_ = presenter;
    if (!presenter_) {
        model_.askConflict = nullptr;
        model_.importFiles = nullptr;
        return;
    }
    presenter_->setFileSystem(fileSystem());
    model_.askConflict = [this](const QVImportExportMessage& q,
                                QVImportExportDelegate::ConflictReply reply) {
        presenter_->askConflict(q, std::move(reply));
    };
    model_.importFiles = [this](const std::vector<std::string>& paths, const std::string& dir) {
        presenter_->importFiles(paths, dir);
        reload();
    };
    presenter_->onImportFinished = [this](const std::string& path) {
        reload();
        selectItemWithPath(path);
        if (onContentsChanged) onContentsChanged();
    };
}

void QVBrowserController::setStatusTextField(QLabel* field) {
    ++*statusGeneration_;
    field_ = field;
    ownStatus_->setVisible(!field);
}

QLabel* QVBrowserController::statusLabel() const {
    return field_ ? field_.data() : ownStatus_;
}

void QVBrowserController::setFileSystem(std::shared_ptr<QVFileSystem> fileSystem) {
    ++*statusGeneration_;  // a line of the folder shown before is stale
    if (!fileSystem) preview_->setCurrentItem(nullptr);
    if (fileSystem && fileSystem->volumePath()) folderRoot_ = *fileSystem->volumePath();
    previewColumn_ = -1;
    model_.setFileSystem(fileSystem);
    if (presenter_) presenter_->setFileSystem(fileSystem);
    model_.setReadOnly(false);
    readOnlyAskedFor_.reset();
    reload();
    if (fileSystem) {
        if (!fuseInstalled_)
            showFuseNote();
        else if (statusMenu_)
            showOpenInFinderNote();
    }
    if (onContentsChanged) onContentsChanged();
}

void QVBrowserController::askWhetherReadOnly() {
    auto fs = fileSystem();
    if (!fs || !fs->isMounted() || !fs->volumePath() || readOnlyAskedFor_.lock() == fs) return;
    readOnlyAskedFor_ = fs;
    // A read-only disk says so in the notes bar, where a refused drop finds
    // its reason; asked off the main thread.
    std::weak_ptr<QVFileSystem> shown = fs;
    QPointer<QVBrowserController> self(this);
    platform::globalQueue()->async([self, shown, path = *fs->volumePath()] {
        const bool readOnly = folderIsReadOnly(path);
        platform::mainQueue()->async([self, shown, readOnly] {
            if (!self || !readOnly || shown.lock() != self->fileSystem()) return;
            self->model_.setReadOnly(true);
            self->notes_->setCurrentIndex(NTFSNote);
            self->setNotificationAreaVisible(true);
        });
    });
}

void QVBrowserController::addContextActions(const std::vector<QAction*>& actions,
                                            std::function<void()> validate) {
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    view_->addAction(separator);
    for (QAction* a : actions) view_->addAction(a);
    validateContextActions_ = std::move(validate);
}

void QVBrowserController::reload() {
    askWhetherReadOnly();  // the folder is unlocked by now, or anew
    std::string selected;
    if (auto file = model_.fileForIndex(view_->currentIndex())) selected = file->filePath();
    keepingKeyboard([&] {
        model_.reload();
        QModelIndex again = selected.empty() ? QModelIndex() : model_.indexForPath(selected);
        if (again.isValid()) selectOnly(again);
    });
    statusTimer_->scheduleAfter(kStatusDelay);
}

void QVBrowserController::keepingKeyboard(const std::function<void()>& change) {
    // Columns closed by the change pass the keyboard to whatever comes next
    // in the window (the sidebar, whose typing finds folders).
    auto inColumns = [this] {
        QWidget* focus = QApplication::focusWidget();
        return focus && (focus == view_ || view_->isAncestorOf(focus));
    };
    const bool had = inColumns();
    change();
    if (had && !inColumns()) setFocus(Qt::OtherFocusReason);
}

void QVBrowserController::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    // To the column of the current row, where F2 edits. Not through the
    // column view: it passes the keyboard on to the column it last showed,
    // which may be closed by now (a reload after a rename), and then keeps it.
    auto* columns = static_cast<BrowserColumnView*>(view_);
    QWidget* column = columns->columnListing(view_->currentIndex().parent());
    if (!column) column = columns->columnListing({});
    platform::runGuarded("browser focus",
                         [&] { (column ? column : view_)->setFocus(e->reason()); });
}

void QVBrowserController::selectOnly(const QModelIndex& index) {
    // Not through the view: it reads the keys held down, and the Ctrl of
    // Ctrl+N would add the row to the selection instead of replacing it.
    view_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

int QVBrowserController::columnOf(const QModelIndex& index) const {
    int column = 0;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent()) ++column;
    return column;
}

QModelIndexList QVBrowserController::selectedInColumn(const QModelIndex& current) const {
    QModelIndexList rows;
    if (!view_->selectionModel()) return rows;
    QModelIndex parent = current.isValid() ? current.parent() : QModelIndex();
    for (const QModelIndex& i : view_->selectionModel()->selectedIndexes())
        if (i.parent() == parent) rows.push_back(i);
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    return rows;
}

std::vector<QVFile::Ptr> QVBrowserController::selectedFiles() const {
    std::vector<QVFile::Ptr> files;
    if (!fileSystem()) return files;
    for (const QModelIndex& i : selectedInColumn(view_->currentIndex())) {
        auto file = model_.fileForIndex(i);
        if (!file) break;
        files.push_back(file);
    }
    return files;
}

QVFile::Ptr QVBrowserController::currentDirectory() const {
    if (!fileSystem()) return nullptr;
    QModelIndex current = view_->currentIndex();
    QModelIndexList rows = selectedInColumn(current);
    if (rows.size() == 1) {
        auto file = model_.fileForIndex(rows.front());
        if (file && file->isDirectory()) return file;
    }
    if (auto parent = model_.fileForIndex(current.parent())) return parent;
    return fileSystem()->rootFile();
}

bool QVBrowserController::selectItemWithPath(const std::string& path) {
    auto dir = currentDirectory();
    if (!dir) return false;
    QModelIndex index = model_.indexForPath(path);
    auto file = model_.fileForIndex(index);
    std::string expectedParent = dir->filePath();
    if (!file || platform::parentPath(file->filePath()) != expectedParent) {
        LGLogInfo("BrowserController > selectItemWIthpath > path outside visible cols");
        return false;
    }
    selectOnly(index);
    return true;
}

void QVBrowserController::editSelectedItem() {
    QModelIndexList rows = selectedInColumn(view_->currentIndex());
    if (rows.size() != 1) return;
    view_->edit(rows.front());
}

void QVBrowserController::browserClicked(const QModelIndex& index) {
    updateStatusBar();
    if (index.isValid()) model_.refresh(index);
    QList<int> widths = view_->columnWidths();
    for (const auto& [column, width] : columnWidthDict_)
        if (column < widths.size()) widths[column] = std::max(kDefaultColumnWidth, width);
    QModelIndexList rows = selectedInColumn(index);
    auto file = rows.size() == 1 ? model_.fileForIndex(rows.front()) : nullptr;
    if (file && !file->isDirectory()) {
        int column = columnOf(rows.front()) + 1;
        while (widths.size() <= column) widths.push_back(kDefaultColumnWidth);
        if (column != previewColumn_) {
            previewColumn_ = column;
            columnWidthDict_[column] = widths[column];
        }
        widths[column] = kPreviewWidth;
    }
    view_->setColumnWidths(widths);
}

bool QVBrowserController::eventFilter(QObject* watched, QEvent* event) {
    platform::runGuarded("browser columns", [&] {
        const bool onViewport = watched == view_->viewport();
        switch (event->type()) {
            case QEvent::ChildAdded:
                if (!onViewport) return;
                static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
                break;
            case QEvent::ChildRemoved:
                if (!onViewport) return;
                break;
            case QEvent::ContextMenu:
                if (validateContextActions_) validateContextActions_();
                return;
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                if (onViewport) return;
                break;
            default:
                return;
        }
        // Many events arrive for one change (setColumnWidths resizes every
        // column): one look once they are all in.
        if (configurationChangePending_) return;
        configurationChangePending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                platform::runGuarded("browser column configuration", [this] {
                    configurationChangePending_ = false;
                    browserColumnConfigurationDidChange();
                });
            },
            Qt::QueuedConnection);
    });
    return QWidget::eventFilter(watched, event);
}

int QVBrowserController::lastVisibleColumn() const {
    const QList<int> widths = view_->columnWidths();
    const int right = view_->viewport()->width();
    int x = -view_->horizontalScrollBar()->value(), last = -1;
    for (int i = 0; i < widths.size(); x += widths[i], ++i)
        if (x < right && x + widths[i] > 0) last = i;
    return last;
}

void QVBrowserController::browserColumnConfigurationDidChange() {
    const int last = lastVisibleColumn();
    if (last < 1) return;
    const QList<int> widths = view_->columnWidths();
    for (int column = 0; column < last; ++column)
        if (column != previewColumn_) columnWidthDict_[column] = widths[column];
}

void QVBrowserController::browserDoubleClick(const QModelIndex& index) {
    auto file = model_.fileForIndex(index);
    if (!file || file->isDirectory()) return;
    exportSelection();
}

void QVBrowserController::exportSelection() {
    auto items = selectedFiles();
    if (items.empty()) return;
    platform::FilePanel panel;
    panel.canChooseFiles = false;
    panel.canChooseDirectories = true;
    panel.prompt = platform::localizedString("Export");
    panel.message = platform::localizedString("doubleClickOpenPanelMsg");
    panel.title = platform::localizedString("exportPanelTitle");
    panel.open(window(), [this, items](int result, std::vector<std::string> paths) {
        if (result != platform::FilePanel::kOK || paths.empty()) return;
        if (onExport)
            onExport(items, paths.front());
        else if (presenter_)
            presenter_->exportFiles(items, paths.front());
    });
}

std::shared_ptr<QVDragOut> QVBrowserController::makeDragOut(const std::vector<QVFile::Ptr>& items) {
    QPointer<QVBrowserController> self(this);
    return std::make_shared<QVDragOut>(
        items, [self]() -> QVCopyProgressPresenter* { return self ? self->presenter_ : nullptr; });
}

void QVBrowserController::startDrag(QAbstractItemView* column, Qt::DropActions supportedActions) {
    QModelIndexList rows;
    for (const QModelIndex& i : column->selectionModel()->selectedIndexes())
        if (model_.flags(i) & Qt::ItemIsDragEnabled) rows.push_back(i);
    if (rows.isEmpty()) return;
    // The model records the dragged rows for a drop inside the browser.
    std::unique_ptr<QMimeData> rowData(model_.mimeData(rows));
    const auto items = model_.draggingFiles();
    if (items.empty()) return;
    auto out = makeDragOut(items);
    auto* drag = new QDrag(column);
    drag->setMimeData(
        out->makeMimeData(rowData->data(QString::fromLatin1(QVBrowserModel::kRowDragType)),
                          QVBrowserModel::kRowDragType));
    drag->setPixmap(QVBrowserModel::iconFor(*items.front()).pixmap(32, 32));
    out->begin();
    // Inside the window rows move (the model decides on the drop); another
    // program gets copies, exported when it asks for them.
    const Qt::DropAction result = drag->exec(supportedActions, view_->defaultDropAction());
    out->ended(result != Qt::IgnoreAction);
}

void QVBrowserController::setStatusMenu(QVStatusMenuInterface* statusMenu) {
    statusMenu_ = statusMenu;
    if (statusMenu_ && fuseInstalled_ && fileSystem()) showOpenInFinderNote();
}

void QVBrowserController::openInFinder() {
    if (!statusMenu_ || !fileSystem() || !fileSystem()->volumePath()) return;
    // Unlocked here: its remembered password mounts it without asking.
    statusMenu_->mountUnlockedFolderAtUrl(
        *fileSystem()->volumePath(),
        fileSystem()->isMounted() ? fileSystem()->username().value_or("") : "");
}

void QVBrowserController::setNotificationAreaVisible(bool visible) {
    if (visible == notesVisible_) return;
    notesVisible_ = visible;
    notes_->setVisible(visible);
}

void QVBrowserController::showFuseNote() {
    notes_->setCurrentIndex(FuseNote);
    if (!fuseNoteDontShowAgain_) setNotificationAreaVisible(true);
}

void QVBrowserController::showOpenInFinderNote() {
    notes_->setCurrentIndex(OpenInFinderNote);
    setNotificationAreaVisible(true);
}

void QVBrowserController::closeNote(bool byUser) {
    if (notes_->currentIndex() == FuseNote) fuseNoteDontShowAgain_ = byUser;
    setNotificationAreaVisible(false);
}

int QVBrowserController::currentNote() const {
    return notes_->currentIndex();
}

QWidget* QVBrowserController::notePage(Note note) const {
    return notes_->widget(note);
}

std::string QVBrowserController::statusText(int64_t selected, int64_t items, uint64_t folderSize,
                                            uint64_t freeSpace) {
    std::string size = QVAppDelegate::siUnitStringForBytes(static_cast<int64_t>(folderSize));
    std::string free = QVAppDelegate::siUnitStringForBytes(static_cast<int64_t>(freeSpace));
    // "1 item", as English counts; the plural texts where the table lacks
    // the singular ones.
    auto text = [&](const char* many, const char* one) {
        std::string format = platform::localizedString(many);
        return items == 1 ? platform::localizedString(one, platform::kMainStringTable, format)
                          : format;
    };
    if (selected > 0)
        return platform::formatText(text("statusItemsSelectedFormat", "statusItemSelectedFormat"),
                                    {std::to_string(selected), std::to_string(items), size, free});
    return platform::formatText(text("statusItemsAvailableFormat", "statusItemAvailableFormat"),
                                {std::to_string(items), size, free});
}

std::pair<int64_t, int64_t> QVBrowserController::statusCounts() const {
    QModelIndex current = view_->currentIndex();
    int64_t items = 0, selected = 0;
    auto file = model_.fileForIndex(current);
    if (file && file->isDirectory() && selectedInColumn(current).size() == 1) {
        items = model_.rowCount(current);
    } else {
        items = model_.rowCount(current.parent());
        selected = selectedInColumn(current).size();
    }
    return {selected, items};
}

void QVBrowserController::updateStatusBar() {
    auto fs = fileSystem();
    if (!fs || !fs->isMounted()) return;
    // The counts are read here, on the main thread; only the sizes are
    // computed in the background.
    const auto [selected, items] = statusCounts();
    uint64_t generation = ++*statusGeneration_;
    std::weak_ptr<uint64_t> alive = statusGeneration_;
    std::shared_ptr<int> inFlight = sizesInFlight_;
    ++*inFlight;
    platform::globalQueue(platform::QueuePriority::Background)
        ->async([=, self = this, selected = selected, items = items] {
            uint64_t total = 0, free = 0;
            fs->volumeSize(&total, &free);
            uint64_t size = fs->calculateItemSize("");
            std::string text = statusText(selected, items, size, free);
            platform::mainQueue()->async([=] {
                --*inFlight;
                // Locked meanwhile: the line is the window's again. The line is
                // looked up now: the host's field may be gone.
                auto still = alive.lock();
                if (!still || *still != generation || !fs->isMounted()) return;
                self->lastSizes_ = {fs, size, free};
                self->statusLabel()->setText(QString::fromStdString(text));
            });
        });
}

void QVBrowserController::folderDidChangeThroughVolume() {
    auto fs = fileSystem();
    if (!fs || !fs->isMounted()) return;
    model_.folderDidChange();
    // The preview shows the item's new size and dates.
    preview_->setCurrentItem(model_.fileForIndex(view_->currentIndex()));
    // One walk of the folder's sizes at a time, however long a program
    // writes: while one runs, look again after it.
    if (*sizesInFlight_ > 0) {
        volumeChangeWaiting_ = true;
        volumeChangeTimer_->scheduleAfter(kVolumeChangeDelay);
        return;
    }
    updateStatusBar();
}

void QVBrowserController::selectionDidChange() {
    auto fs = fileSystem();
    if (!fs || !fs->isMounted()) return;
    // A new selection changes the counts, not the sizes: the line follows
    // at once (arrow keys held down walk nothing) with the sizes last summed.
    if (lastSizes_.fs.lock() != fs) {
        updateStatusBar();
        return;
    }
    const auto [selected, items] = statusCounts();
    ++*statusGeneration_;  // a line still being computed is older
    statusLabel()->setText(QString::fromStdString(
        statusText(selected, items, lastSizes_.folderSize, lastSizes_.freeSpace)));
}

void QVBrowserController::showAlert(const platform::Alert& alert) {
    alert.open(window());
}
