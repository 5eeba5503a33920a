/*
 * Wraps the ".zel" offer so that its yes-or-no question appears as an alert on the window. All
 * other decisions stay with the offer overload that takes an asking function.
 */
#include "app/mainwindow/QVFolderExtensionAlert.h"

#include "platform/gui/Alert.h"
#include "platform/gui/StringTable.h"
#include "unlocking/QVFolderExtensionOffer.h"

namespace app {

void offerFolderExtension(std::vector<std::string> paths, platform::UserDefaults& defaults,
                          QWidget* window, std::function<void(std::vector<std::string>)> done) {
    auto ask = [window](std::function<void(bool)> answer) {
        platform::Alert alert;
        alert.messageText = platform::localizedString("appendFileExtensionAlertTitle");
        alert.informativeText = platform::localizedString("appendFileExtensionAlertMsg");
        alert.buttons = {platform::localizedString("appendFileExtensionAlertAppend"),
                         platform::localizedString("appendFileExtensionAlertCancel")};
        alert.escapeButton = 1;
        alert.open(window, [answer = std::move(answer)](int response, bool) {
            // Only the first button (Append) counts as yes. Cancel and Escape (escapeButton 1)
            // both answer no.
            answer(response == platform::Alert::kFirstButton);
        });
    };
    offerFolderExtension(std::move(paths), defaults, std::move(ask), std::move(done));
}

}  // namespace app
