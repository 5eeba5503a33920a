/*
 * Checks that every text key the startup screens look up resolves to a non-empty string, covering
 * plain keys, generated tour-step keys and whole-sentence keys from the "MoveApplication" table.
 * It also checks that the outdated-FUSE message places its two formatting arguments in order.
 */
#include <gtest/gtest.h>

#include "platform/gui/StringTable.h"

namespace {

TEST(StartupTexts, TheStringTableHoldsEveryKeyTheStartupControllersUse) {
    const char* mainKeys[] = {"fuseOutdatedAlertTitle",
                              "fuseOutdatedAlertMsg",
                              "fuseOutdatedAlertUpdate",
                              "fuseOutdatedAlertLater",
                              "installWaiting",
                              "installComplete",
                              "installUseFinder",
                              "installFailed",
                              "installRestart",
                              "installRetry",
                              "installNoPackageManager",
                              "installAlreadyWorks",
                              "installRelaunchTitle",
                              "installRelaunchMsg",
                              "installRelaunchLater",
                              "installRelaunchNow",
                              "OK",
                              "Cancel",
                              "next",
                              "previous",
                              "skip",
                              "done",
                              "tourWindowTitle",
                              "updateMenuItemTitle",
                              "updateCheckPackageManagerTitle",
                              "updateCheckPackageManagerMsg",
                              "updateCheckSourceTitle",
                              "updateCheckSourceMsg",
                              "updateCheckAppImageTitle",
                              "updateCheckAppImageMsg"};
    // Streaming `key` into each expectation makes a failure name the missing key instead of just
    // reporting an empty string.
    for (const char* key : mainKeys) EXPECT_NE(platform::localizedString(key), "") << key;
    // The tour keys are built rather than listed: step 3 gives "tourStep3Title" and
    // "tourStep3Text", so steps 1 to 6 check twelve keys.
    for (int step = 1; step <= 6; ++step) {
        for (const char* part : {"Title", "Text"}) {
            const auto key = "tourStep" + std::to_string(step) + part;
            EXPECT_NE(platform::localizedString(key), "") << key;
        }
    }
    // These keys are full English sentences, looked up in the separate "MoveApplication" table
    // named by the second argument below.
    const char* moveKeys[] = {"Move to Applications folder in your Home folder?",
                              "Move to Applications folder?",
                              "I can move myself to the Applications folder if you'd like.",
                              "Note that this will require an administrator password.",
                              "This will keep your Downloads folder uncluttered.",
                              "Move to Applications Folder",
                              "Do Not Move",
                              "Could not move to Applications folder"};
    for (const char* key : moveKeys)
        EXPECT_NE(platform::localizedString(key, "MoveApplication"), "") << key;
    // The outdated message names both versions.
    const auto message =
        platform::formatText(platform::localizedString("fuseOutdatedAlertMsg"), {"2.7.3", "2.7.4"});
    // An absent "2.7.3" makes its find return npos, the largest size_t, so this check fails.
    // Otherwise it passes only when the first argument is written before the second.
    EXPECT_LT(message.find("2.7.3"), message.find("2.7.4")) << message;
}

}  // namespace
