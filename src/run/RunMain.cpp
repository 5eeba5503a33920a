/*
 * Drives one run of the upload tool. It checks the API key argument and the configured origin,
 * reads the build settings, and can write the key to an artifact file. It then either uploads the
 * dSYM itself or hands the build over to the desktop app. Each failed check goes through
 * failWithTitleAndReason, which exits, so later steps run only with a valid key and a configured
 * origin.
 */
#include <string>

#include "run/RunTool.h"
#include "run/VXMMachOBinary.h"

namespace run {

int runMain(int argc, const char* const* argv) {
    plainLog("Vexmor.framework/run %s", toolShortVersion().c_str());
    // argv[1] is the key and argv[2] the optional build secret. Without a key the run ends here,
    // before argv[1] is read.
    if (argc < 2) {
        failWithTitleAndReason(
            "Configuration Issue",
            "Vexmor API key not set. Your Vexmor run script build phase should contain your API "
            "key:\n./Vexmor.framework/run YOUR_API_KEY YOUR_BUILD_SECRET\n\n" +
                originUsage());
    }
    // A "-debug" argument takes precedence over the stored "debug" default.
    setDebugEnabled(debugFromUserDefaults(argc, argv, toolUserDefaults()));
    std::string apiKey = argv[1];
    if (!isValidAPIKey(apiKey)) {
        failWithTitleAndReason(
            "Configuration Issue",
            "Vexmor API key not valid. Your Vexmor run script build phase should contain your "
            "API key:\n./Vexmor.framework/run YOUR_API_KEY YOUR_BUILD_SECRET\n\n");
    }

    Environment environment = readEnvironment();
    // The key and the symbols go to the origin: with none configured, nothing
    // is read, zipped or sent.
    if (!originIsConfigured(environment))
        failWithTitleAndReason("Configuration Issue",
                               "No upload origin configured: " + defaultAPIOrigin(environment) +
                                   " is a placeholder that leads nowhere.\n" + originUsage());
    // This runs before any request, so the limit applies to every upload of this run. It can only
    // shorten the web client's limit.
    applyAnswerTimeLimit(environment);
    std::string apiEndpoint = endpoint(environment);
    // A missing or malformed secret becomes empty text; it never ends the run.
    std::string buildSecret = buildSecretFromArgument(argc > 2 ? argv[2] : nullptr);

    verifyEnvironmentIsValid(environment);
    computePathToFramework(environment);
    // Per its declaration, this is null when the executable cannot be opened, and it is passed on
    // unchanged.
    std::shared_ptr<VXMMachOBinary> binary = checkDeploymentTarget(environment);

    // The setting is read with boolValue, so an unset setting reads as false.
    if (boolValue(setting(environment, "VEXMOR_CREATE_ARTIFACT")
                      ? *setting(environment, "VEXMOR_CREATE_ARTIFACT")
                      : "")) {
        const std::string* chosen = setting(environment, "VEXMOR_ARTIFACT_PATH");
        std::string path =
            chosen ? *chosen
                   : joinPath(*setting(environment, "BUILT_PRODUCTS_DIR"), "vexmor.plist");
        // A failed write is only logged; the run goes on.
        if (!writeArtifact(path, apiKey))
            VXMLog("Failed to write data to artifact path %s\n\n", path.c_str());
    }

    // The tool uploads itself under the bots daemon, or when the desktop app is not installed and
    // Xcode is not an ancestor process. Otherwise the build is handed over.
    bool upload =
        isBotsDaemonInProcessHierarchy() || (!isVexmorInstalled() && !isXcodeInProcessHierarchy());
    if (upload) {
        buildConfigure(environment, apiKey, buildSecret, true, true);
        // The first attempt stays quiet on failure and only the retry prints one. The || skips the
        // retry when the first attempt succeeds.
        bool uploaded = uploadDSYM(environment, binary.get(), apiKey, false) ||
                        uploadDSYM(environment, binary.get(), apiKey, true);
        // exitTool does not return, so handOver runs only when this run does not upload.
        exitTool(uploaded ? 0 : 1);
    }
    handOver(environment, apiKey, apiEndpoint);
    return 0;
}

}  // namespace run
