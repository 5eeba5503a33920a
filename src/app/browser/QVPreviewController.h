#pragma once
// The browser's preview column: one item's icon, name, plaintext size,
// dates and kind. The kind comes from the name's extension alone: the bytes
// on disk are ciphertext. The dates are the stored file's: no desktop-wide
// last-used record exists here.

#include <time.h>

#include <QWidget>
#include <optional>
#include <string>

#include "FileSystem/QVFile.h"

class QLabel;

class QVPreviewController : public QWidget {
  public:
    explicit QVPreviewController(QWidget* parent = nullptr);

    void setCurrentItem(QVFile::Ptr item);  // shown at once
    const QVFile::Ptr& currentItem() const { return item_; }
    void setFileSystemVolumePath(std::optional<std::string> path);
    void updatePreview();

    // The dates of the item stored at `diskPath`, none when it cannot be read.
    // Created: its birth time, unless that is later than its modification
    // (an import, which keeps the source's times: the birth is the import's),
    // then the modification date. Last opened: its access time where that is
    // later than the modification (a read since, Tessaro's export included),
    // else the modification date.
    struct Dates {
        timespec created{}, modified{}, lastOpened{};
    };
    static std::optional<Dates> datesOfDiskItem(const std::string& diskPath);
    static std::string kindForName(const std::string& name, bool isDirectory);

    QLabel* imageLabel = nullptr;
    QLabel* nameLabel = nullptr;
    QLabel* sizeLabel = nullptr;
    QLabel* createdLabel = nullptr;
    QLabel* modifiedLabel = nullptr;
    QLabel* lastOpenedLabel = nullptr;
    QLabel* kindLabel = nullptr;

  private:
    QVFile::Ptr item_;
    std::optional<std::string> volumePath_;
};
