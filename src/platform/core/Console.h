#pragma once
// The console: one line to standard error, written in one call and never
// through the logging framework, so that the framework itself and code that
// runs before or beneath it can report problems. A reader that stalls delays
// a line by a bounded time at most, then lines are dropped and counted
// (platform/core/NonBlockingOutput.h).

#include <string_view>

#include "platform/core/FullIO.h"  // writeFully, which includers of this header use

namespace platform {

// printf-style; a newline is added unless the text ends in one.
[[gnu::format(printf, 1, 2)]] void consoleLog(const char* format, ...);
void consoleLogText(std::string_view text);
// The same line to standard output, where the encryption core's diagnostics
// go (with its trace log), instead of through stdio, which blocks.
[[gnu::format(printf, 1, 2)]] void outputLog(const char* format, ...);

}  // namespace platform
