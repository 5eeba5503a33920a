/*
 * Pure rules for the main window: which toolbar and menu actions are enabled for a given set of
 * flags, a free path for a new folder, and whether a folder refuses writes. The enable rules read
 * only the flags passed in, and newFolderPath asks the caller's exists callback about each
 * candidate name.
 */
#include "app/logic/QVMainWindowRules.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "Logging/LGLog.h"
#include "Logging/LGLogMacros.h"
#include "platform/gui/StringTable.h"

// Toolbar items also need P, and Eject and Info need F as well, so a menu item can be enabled
// while its toolbar button is off. Actions with no case of their own are always enabled.
bool toolbarItemEnabled(QVWindowAction action, const QVValidationState& s) {
    switch (action) {
        case QVWindowAction::Delete:
            return s.W && s.P && s.M && s.S;
        case QVWindowAction::NewFolder:
            return s.W && s.M && s.P;
        case QVWindowAction::Eject:
        case QVWindowAction::Info:
            return s.P && s.F;
        default:
            return true;
    }
}

bool menuItemEnabled(QVWindowAction action, const QVValidationState& s) {
    switch (action) {
        case QVWindowAction::Delete:
            return s.W && s.M && s.S;
        case QVWindowAction::NewFolder:
            return s.M && s.W;
        case QVWindowAction::Eject:
        case QVWindowAction::Info:
            return s.M;
        default:
            return true;
    }
}

std::string newFolderPath(const std::string& directory, const std::string& baseName,
                          const std::function<bool(const std::string&)>& exists) {
    std::string dir = directory;
    if (dir.empty() || dir.back() != '/') dir += '/';
    std::string candidate = dir + baseName;
    // If every name is taken, the loop tries " 1" up to " 48" and then stops after building " 49",
    // which it returns without testing.
    for (long n = 1; exists(candidate); ++n) {
        candidate = dir + baseName + platform::formatText(" %ld", {std::to_string(n)});
        if (n == 49) {
            LGLogError("Browser > createNewFolder > broke infinite loop for name creation");
            break;
        }
    }
    return candidate;
}

bool folderIsReadOnly(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return true;
    // A failed statvfs falls through to the access test, and a missing path (ENOENT) counts as
    // writable.
    return ::access(path.c_str(), W_OK) != 0 && errno != ENOENT;
}
