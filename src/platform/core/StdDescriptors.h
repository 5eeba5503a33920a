#pragma once
// Daemon hygiene for programs that may be started with standard descriptors
// closed (by a launcher, a service manager, `prog 2>&-`): otherwise the first
// file or socket opened takes descriptor 2 and everything meant for the
// terminal lands in it.

namespace platform {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed. Call it
// first thing in main, before anything opens a file. False when /dev/null
// could not be opened; the descriptors that could be filled are filled.
bool ensureStandardDescriptors();

// A reader that has gone (stderr's pipe closed, a log collector that ended)
// must not end the process: SIGPIPE is caught by a handler that does
// nothing, so a write to it fails with EPIPE, which the log outputs count as
// a lost line. Caught rather than ignored: a program started from here gets
// the default back on exec, as it expects. Call it first thing in main.
void ignoreBrokenPipes();

}  // namespace platform
