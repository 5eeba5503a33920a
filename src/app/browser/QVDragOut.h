#pragma once
// Rows dragged out of the browser to a file manager or the desktop. Linux
// drop targets take files as file URLs (text/uri-list) and ask for them
// once the user drops; the files are exported then, by the Export command's
// copy (its progress sheet, questions and Stop), into a private folder of
// the session's runtime directory, and offered from there:
//
//   $XDG_RUNTIME_DIR/Tessaro/drag/drag-<pid>-XXXXXX/<the dragged items>
//
// Each drag has its own folder (0700). It goes once the target has read
// every file in it (and opened none for a moment), at once when the drag
// ended without a drop or the export was stopped, and at the latest when the
// application quits; a folder left by a process that died goes at the next
// drag. While the pointer is over this application's own windows the drag
// offers no URLs: a drop inside the window is a move of rows, never an
// export. Main thread only.

#include <QMimeData>
#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileSystem/QVFile.h"

class QSocketNotifier;
class QTimer;
class QVCopyProgressPresenter;

// The runtime folders of the drags of this process.
class QVDragOutFolders {
  public:
    static QVDragOutFolders& shared();
    ~QVDragOutFolders();

    // $XDG_RUNTIME_DIR/Tessaro/drag (else under /tmp/Tessaro-<uid>), made
    // 0700 where missing; empty when it is not a private folder of ours.
    static std::string root();
    // A new empty folder for one drag; empty on failure (logged).
    std::string makeFolder();
    // Removes a folder of ours with everything in it.
    void discard(const std::string& folder);
    // Removes it once every regular file in it has been opened and closed
    // (or moved or deleted) by the target and nothing was opened again for
    // the settle time.
    void discardWhenTaken(const std::string& folder);
    void discardAll();
    // The folders still kept.
    std::vector<std::string> folders() const;

    // How long a taken folder waits for further opens (a target that looks
    // into a file before it copies it).
    void setSettleTime(std::chrono::milliseconds t) { settle_ = t; }

  private:
    QVDragOutFolders() = default;
    struct Watch;
    void onEvents(Watch& w);
    void removeStale(const std::string& root);

    std::set<std::string> folders_;
    std::map<std::string, std::unique_ptr<Watch>> watches_;
    std::chrono::milliseconds settle_{3000};
    std::set<std::string> staleChecked_;  // roots looked through once
};

// The data of a drag out of the browser: the rows, and their files as URLs,
// exported when a target first asks for them.
class QVDragOutMimeData : public QMimeData {
  public:
    static constexpr const char* kUriList = "text/uri-list";
    explicit QVDragOutMimeData(std::function<QByteArray()> urlsOnDemand)
        : urlsOnDemand_(std::move(urlsOnDemand)) {}
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

  private:
    std::function<QByteArray()> urlsOnDemand_;
};

// One drag's export and its folder.
class QVDragOut : public QObject, public std::enable_shared_from_this<QVDragOut> {
  public:
    // `presenter` answers the browser's copy presenter at the time of the
    // export, null once there is none (the browser gone).
    QVDragOut(std::vector<QVFile::Ptr> items, std::function<QVCopyProgressPresenter*()> presenter);
    ~QVDragOut() override;

    // The drag data; the caller hands it to its QDrag.
    QVDragOutMimeData* makeMimeData(const QByteArray& rowPayload, const char* rowType);
    // Watches where the pointer is until ended().
    void begin();
    // QDrag::exec returned: `dropped` when a target accepted the drop (it
    // may still ask for the files afterwards).
    void ended(bool dropped);

    // The URL list a target gets: the items exported whole, or nothing
    // (the pointer over our own windows, the export stopped or failed).
    QByteArray urlsForTarget();
    const std::string& folder() const { return folder_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class State { Idle, Exporting, Done, Failed };
    void settle();

    std::vector<QVFile::Ptr> items_;
    std::function<QVCopyProgressPresenter*()> presenter_;
    std::string folder_;
    QByteArray urls_;
    State state_ = State::Idle;
    bool inside_ = true;  // the drag starts over the browser
    bool watching_ = false;
    bool ended_ = false, dropped_ = false;
};
