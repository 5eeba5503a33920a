#pragma once
// Step hooks that end a test's child process inside a change of length, so
// that what it leaves can be looked at.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <functional>
#include <string>

#include "folder/SectorIO.h"

namespace stepkills {

// The step to end the process before (steps count from 1 in each call).
inline int g_killAt = 0;
inline void killAtStep(int step) {
    if (step == g_killAt) raise(SIGKILL);
}

// A raw descriptor of the file, its length before a shrink, and the stored
// bytes of the sector the shrink rewrites (at g_tornAt to that length).
inline int g_tornFd = -1;
inline uint64_t g_tornSize = 0, g_tornAt = 0;
inline std::string g_tornSector;
// Ends the process once the shrink has rewritten its new last sector and not
// yet cut the file: the file is torn.
inline void killOnceTorn(int) {
    std::string now(g_tornSector.size(), '\0');
    struct stat st;
    if (fstat(g_tornFd, &st) == 0 && static_cast<uint64_t>(st.st_size) == g_tornSize &&
        pread(g_tornFd, now.data(), now.size(), static_cast<off_t>(g_tornAt)) ==
            static_cast<ssize_t>(now.size()) &&
        now != g_tornSector)
        raise(SIGKILL);
}

// Runs `change` in a child process that is ended before step `step`: true
// when the child ran to its end instead (the change takes fewer steps). Call
// it where no other thread of the process holds a lock the change takes.
inline bool runsPastStep(int step, const std::function<bool()>& change) {
    const pid_t child = fork();
    if (child == 0) {
        g_killAt = step;
        sector_io::setStepHook(killAtStep);
        _exit(change() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
}

}  // namespace stepkills
