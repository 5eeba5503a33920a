#pragma once
// The system log, without ever waiting on the system logger: syslog(3) sends
// on a blocking socket, so a logger that stops reading /dev/log (a stuck log
// collector) would hold up every program that logs. Entries go out instead
// on a non-blocking datagram socket of the process's own, with the header
// syslog(3) writes for a program that did not call openlog(3): facility user,
// the entry's priority, the time and the program's short name, so the system
// log shows them as it always did. A logger that stops reading costs one
// bounded wait (LineOutput's), then entries are dropped and counted, and the
// next entry that gets through is preceded by one saying how many were lost.
// Thread-safe; not for crash time (it locks and reads the local time zone).

#include <string_view>

namespace platform {

// One entry, its text as is, at a priority of <syslog.h> (LOG_NOTICE ...):
// false when it was lost.
bool systemLogText(int priority, std::string_view text);

}  // namespace platform
