#include "platform/gui/FilePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <algorithm>

#include "platform/core/XdgPaths.h"
#include "platform/gui/Application.h"
#include "platform/gui/FileNames.h"

namespace platform {

namespace {

// Qt's dialog chooses files or folders, not both; an encrypted folder is a
// folder that the user picks like a file. Where both may be chosen,
// confirming chooses the folders selected, whatever their names (one
// without the extension may still be an encrypted folder); a double click
// enters a folder. Folders of an allowed type are packages: neither panel
// ever enters one (a save panel inside one would put the new item into it),
// and a save panel hands one back as its answer, for the caller to refuse
// or ask about; it never replaces anything itself.
class PanelDialog : public QFileDialog {
  public:
    PanelDialog(QWidget* parent, bool chooseFolders, bool save, QStringList folderSuffixes)
        : QFileDialog(parent),
          chooseFolders_(chooseFolders),
          save_(save),
          folderSuffixes_(std::move(folderSuffixes)) {}

    // Once the dialog's own widgets exist: every road into a folder (a
    // double click, a typed path, the history) changes its model's root.
    void watchPackages() {
        if (folderSuffixes_.isEmpty() || !(save_ || chooseFolders_)) return;
        auto* model = findChild<QFileSystemModel*>();
        if (!model) return;
        connect(model, &QFileSystemModel::rootPathChanged, this, [this](const QString& dir) {
            // Not from within the dialog's own change of directory.
            QMetaObject::invokeMethod(
                this, [this, dir] { leavePackage(dir); }, Qt::QueuedConnection);
        });
    }

    void accept() override {
        const QStringList files = selectedFiles();
        // A folder's path typed into the name field is gone to, as in any
        // panel; names chosen in the list never hold a "/".
        auto* name = findChild<QLineEdit*>("fileNameEdit");
        const bool typedPath = name && name->text().contains('/');
        auto choosable = [&](const QString& f) {
            QFileInfo info(f);
            if (save_ || isPackage(info)) return isPackage(info);
            return info.exists() && !(typedPath && info.isDir());
        };
        const bool allChoosable = (chooseFolders_ || save_) && !files.isEmpty() &&
                                  std::all_of(files.begin(), files.end(), choosable);
        if (allChoosable) {
            QDialog::accept();
        } else {
            QFileDialog::accept();
        }
    }

  private:
    bool isPackage(const QFileInfo& info) const {
        return !folderSuffixes_.isEmpty() && info.isDir() &&
               folderSuffixes_.contains(info.suffix(), Qt::CaseInsensitive);
    }

    // Entered a package, or a folder inside one: back to the folder that
    // holds the outermost package, with the package chosen.
    void leavePackage(const QString& entered) {
        const QString here = QDir::cleanPath(QDir(entered).absolutePath());
        if (QDir::cleanPath(directory().absolutePath()) != here) return;  // moved on meanwhile
        QString outermost;
        for (QString p = here;;) {
            if (isPackage(QFileInfo(p))) outermost = p;
            const QString up = QFileInfo(p).absolutePath();
            if (up == p) break;
            p = up;
        }
        if (outermost.isEmpty()) return;
        const QFileInfo package(outermost);
        setDirectory(package.absolutePath());
        selectFile(package.fileName());
    }

    bool chooseFolders_;
    bool save_;
    QStringList folderSuffixes_;
};

}  // namespace

QFileDialog* FilePanel::open(QWidget* window, Completion completion) const {
    QStringList suffixes;
    for (const auto& t : allowedFileTypes) suffixes << QString::fromStdString(t);
    const bool mixed = !save && canChooseFiles && canChooseDirectories;
    auto* dialog = new PanelDialog(window, mixed, save, suffixes);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Closing it is never the user closing the last window.
    dialog->setAttribute(Qt::WA_QuitOnClose, false);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // Qt's own dialog: a choice of files and folders in one panel, which
    // the desktop's dialogs do not offer.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->watchPackages();
    dialog->setDirectory(QString::fromStdString(directory.empty() ? homeDirectory() : directory));
    if (!title.empty()) dialog->setWindowTitle(QString::fromStdString(title));
    if (!prompt.empty()) dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
    if (!message.empty()) {
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            auto* label = new QLabel(QString::fromStdString(message), dialog);
            label->setWordWrap(true);
            grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    if (save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::ReadOnly, !canCreateDirectories);
        // An existing name is answered to the caller, which knows whether
        // it may be replaced.
        dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!nameFieldValue.empty()) dialog->selectFile(QString::fromStdString(nameFieldValue));
        if (allowedFileTypes.size() == 1) {
            dialog->setDefaultSuffix(QString::fromStdString(allowedFileTypes.front()));
        }
    } else if (canChooseDirectories && !canChooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                    : QFileDialog::ExistingFile);
    }
    if (!allowedFileTypes.empty()) {
        QStringList patterns;
        for (const auto& t : allowedFileTypes) patterns << "*." + QString::fromStdString(t);
        dialog->setNameFilter(patterns.join(' '));
    }
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
        std::vector<std::string> paths;
        if (result == QDialog::Accepted) {
            // Through the local encoding, or the entry the dialog showed:
            // a folder name that is not UTF-8 still names its folder.
            for (const QString& f : dialog->selectedFiles()) paths.push_back(localPathForDialog(f));
        }
        if (completion) {
            runGuarded("FilePanel > completion", [&] {
                completion(result == QDialog::Accepted ? kOK : kCancel, std::move(paths));
            });
        }
    });
    dialog->open();
    return dialog;
}

}  // namespace platform
