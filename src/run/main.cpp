/*
 * Readies the standard descriptors and broken-pipe handling, then returns run::runMain's result as
 * the exit status.
 */
#include "platform/core/StdDescriptors.h"
#include "run/RunTool.h"

int main(int argc, char** argv) {
    platform::ensureStandardDescriptors();
    platform::ignoreBrokenPipes();
    return run::runMain(argc, argv);
}
