#pragma once
// A system log of the test's own: a datagram socket, bound in a temporary
// folder, that stands in for /dev/log inside a private mount namespace, so
// that what a program sends to the system log reaches the test and never the
// machine's logger.
//
//   testsupport::PrivateSystemLog log;
//   // in the process that logs (a fresh one, or a child before exec):
//   if (!log.enter()) ... skip: no private mount namespace here
//   ...
//   auto entries = log.entries();
//
// allowed() asks first, in a child of its own, where a test that cannot
// spare the process it runs in must skip before it starts one.

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// One entry as the system logger reads it: "<priority>Mmm dd hh:mm:ss
// program: text". An entry without that header keeps priority -1 and its
// bytes as the text.
struct SystemLogEntry {
    int priority = -1;  // facility and priority, as sent: 13 is user.notice
    std::string program, text;
};

class PrivateSystemLog {
  public:
    // Whether this machine lets a process have a private mount namespace.
    static bool allowed();

    PrivateSystemLog();
    ~PrivateSystemLog();
    PrivateSystemLog(const PrivateSystemLog&) = delete;
    PrivateSystemLog& operator=(const PrivateSystemLog&) = delete;

    // Makes the socket the /dev/log of this process and of what it starts: a
    // mount namespace of its own whose /dev is an empty tmpfs but for null
    // and log. Only system calls, so a child may call it between fork and
    // exec; false (errno saying why) where no private namespace is allowed.
    // In a process with threads, only the calling thread moves.
    bool enter() const;
    // Fills the socket's queue without reading it: a writer then finds no
    // room, as with a system logger that has stopped reading.
    void fill();
    // Every entry waiting, oldest first; the queue is empty afterwards.
    std::vector<SystemLogEntry> entries();

  private:
    TempDir dir_{"tessaro-syslog"};
    std::string path_;
    int fd_ = -1;
};

}  // namespace testsupport
