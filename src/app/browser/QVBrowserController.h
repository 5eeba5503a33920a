#pragma once
// The unlocked folder in the main window's browser page: a column browser
// over QVBrowserModel with a preview column, the notes bar and the status
// line. The main window hosts the widget and wires the copy presenter:
//
//   auto* browser = new QVBrowserController(handle, folderPath, page);
//   browser->setCopyPresenter(&progress);   // drops import, Export/double click export
//   browser->setStatusMenu(statusMenu);     // openInFinder, the open-in-file-manager note
//   browser->setFileSystem(otherHandle);    // on every folder selection
//
// Rows dragged out of the window to a file manager or the desktop are
// exported when the target asks for them (QVDragOut.h); export also goes
// through double click and the Export action of the context menu. Main
// thread only.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem/QVFileSystem.h"
#include "app/browser/QVBrowserModel.h"
#include "platform/core/Dispatch.h"

class QAbstractItemView;
class QAction;
class QColumnView;
class QLabel;
class QStackedWidget;
class QVCopyProgressPresenter;
class QVDragOut;
class QVPreviewController;
class QVStatusMenuInterface;

class QVBrowserController : public QWidget {
  public:
    static constexpr int kPreviewWidth = 300;
    static constexpr int kDefaultColumnWidth = 200;
    static constexpr int kNotesBarHeight = 30;
    static constexpr std::chrono::milliseconds kStatusDelay{100};
    // How long a change through the folder's volume waits before the rows and
    // the status line follow it; a stream of changes is read once per wait.
    static constexpr std::chrono::milliseconds kVolumeChangeDelay{250};
    enum Note { NTFSNote = 0, FuseNote = 1, OpenInFinderNote = 2 };

    QVBrowserController(std::shared_ptr<QVFileSystem> fileSystem, std::string folderRoot,
                        QWidget* parent = nullptr,
                        platform::Clock& clock = platform::systemClock());
    ~QVBrowserController() override;

    void setFileSystem(std::shared_ptr<QVFileSystem> fileSystem);
    const std::shared_ptr<QVFileSystem>& fileSystem() const { return model_.fileSystem(); }
    // Empties the cache, reads everything afresh, selects the same path
    // again; the status line follows 0.1 s later.
    void reload();
    std::vector<QVFile::Ptr> selectedFiles() const;
    QVFile::Ptr currentDirectory() const;
    bool selectItemWithPath(const std::string& path);
    void editSelectedItem();

    // Not owned; either may be null.
    void setCopyPresenter(QVCopyProgressPresenter* presenter);
    // The status menu often starts after the first folder is shown: its note
    // then comes with it.
    void setStatusMenu(QVStatusMenuInterface* statusMenu);
    // Whether the file-system extension is there; the notes depend on it.
    void setFuseInstalled(bool installed) { fuseInstalled_ = installed; }

    void openInFinder();
    void showFuseNote();
    void showOpenInFinderNote();
    // byUser: the bar's close button (sets the don't-show-again flag).
    void closeNote(bool byUser);
    bool isNotificationAreaVisible() const { return notesVisible_; }
    int currentNote() const;
    QWidget* notePage(Note note) const;

    // The browser's action: status line, remembered widths, preview width.
    void browserClicked(const QModelIndex& index);
    // A column was added, removed or resized (by the user's grip or by us):
    // the widths of the columns left of the last visible one are remembered,
    // except the preview column's. Runs once per turn of the event loop.
    void browserColumnConfigurationDidChange();
    const std::map<int, int>& rememberedColumnWidths() const { return columnWidthDict_; }
    int previewColumn() const { return previewColumn_; }
    // A file: choose a directory and export the selection into it.
    void browserDoubleClick(const QModelIndex& index);
    void exportSelection();
    // Sums the folder's size and free space anew, in the background.
    void updateStatusBar();
    // A program changed the folder through its volume (QVVolumeChanges):
    // within kVolumeChangeDelay the rows, the preview and the status line
    // show it.
    void folderDidChangeThroughVolume();
    // The selection changed: the counts now, with the sizes last summed.
    void selectionDidChange();

    // "n of m items selected, ..." / "m items, ...".
    static std::string statusText(int64_t selected, int64_t items, uint64_t folderSize,
                                  uint64_t freeSpace);

    // A drag of the rows selected in `column`, in and out of the window.
    void startDrag(QAbstractItemView* column, Qt::DropActions supportedActions);
    // The export-on-demand of a drag of `items` out of the window.
    std::shared_ptr<QVDragOut> makeDragOut(const std::vector<QVFile::Ptr>& items);

    QColumnView* columnView() const { return view_; }
    QVBrowserModel& model() { return model_; }
    QVPreviewController* preview() const { return preview_; }
    // Where the status line goes: the host's field (the window's bottom
    // bar), or the browser's own line under the columns when null.
    void setStatusTextField(QLabel* field);
    QLabel* statusLabel() const;
    QAction* exportAction() const { return exportAction_; }
    // Further commands of the context menu, after Export; `validate` runs as
    // the menu opens.
    void addContextActions(const std::vector<QAction*>& actions, std::function<void()> validate);
    // The folder's contents may have changed size: an import ended, another
    // handle is shown.
    std::function<void()> onContentsChanged;
    // Export hook for tests and hosts without a presenter: items and the
    // chosen directory.
    std::function<void(const std::vector<QVFile::Ptr>&, const std::string&)> onExport;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The browser given the keyboard hands it to the column of the current row.
    void focusInEvent(QFocusEvent* e) override;

  private:
    // The row alone becomes the selection and the current row.
    void selectOnly(const QModelIndex& index);
    // Runs `change`; a keyboard the columns had before stays with them.
    void keepingKeyboard(const std::function<void()>& change);
    int lastVisibleColumn() const;
    // (selected, items) as the status line counts them.
    std::pair<int64_t, int64_t> statusCounts() const;
    int columnOf(const QModelIndex& index) const;
    QModelIndexList selectedInColumn(const QModelIndex& current) const;
    void setNotificationAreaVisible(bool visible);
    // Once per unlocked handle: whether its folder's disk takes writes.
    void askWhetherReadOnly();
    void showAlert(const platform::Alert& alert);

    platform::Clock& clock_;
    std::string folderRoot_;
    QVBrowserModel model_;
    QColumnView* view_ = nullptr;
    QVPreviewController* preview_ = nullptr;
    QStackedWidget* notes_ = nullptr;
    QLabel* ownStatus_ = nullptr;
    QPointer<QLabel> field_;  // the host's: it may go before the browser
    QAction* exportAction_ = nullptr;
    QVCopyProgressPresenter* presenter_ = nullptr;
    QVStatusMenuInterface* statusMenu_ = nullptr;
    bool fuseInstalled_ = true;
    bool notesVisible_ = false, fuseNoteDontShowAgain_ = false;
    int previewColumn_ = -1;
    bool configurationChangePending_ = false;
    std::map<int, int> columnWidthDict_;
    std::function<void()> validateContextActions_;
    platform::DispatchTimerPtr statusTimer_;
    platform::DispatchTimerPtr volumeChangeTimer_;
    bool volumeChangeWaiting_ = false;
    std::shared_ptr<void> volumeWatch_;
    std::weak_ptr<QVFileSystem> readOnlyAskedFor_;
    std::shared_ptr<uint64_t> statusGeneration_ = std::make_shared<uint64_t>(0);
    // Size walks started and not yet landed (main thread).
    std::shared_ptr<int> sizesInFlight_ = std::make_shared<int>(0);
    struct Sizes {
        std::weak_ptr<QVFileSystem> fs;
        uint64_t folderSize = 0, freeSpace = 0;
    } lastSizes_;
};
