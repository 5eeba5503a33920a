#pragma once
// The system-log sink: each message becomes one entry of the system log
// (/dev/log), its text as is, at a priority chosen by the message's flag.
// Entries go out on a non-blocking datagram socket of the sink's own: a
// system logger that stops reading costs a bounded wait, then entries are
// dropped and counted, and the next entry that gets through is preceded by
// one saying how many were lost.

#include <memory>

#include "Logging/LGAbstractLogger.h"

class LGASLLogger final : public LGAbstractLogger {
  public:
    // The one instance of the process.
    static const std::shared_ptr<LGASLLogger>& sharedInstance();
    // A further instance: nullptr once the shared one exists.
    static std::shared_ptr<LGASLLogger> make();

    // Flag 1 (error) → 2 (critical), 2 (warning) → 3 (error), 4 (info) → 4
    // (warning), anything else → 5 (notice).
    static int priorityForFlag(int flag);

    void logMessage(const LGLogMessagePtr& message) override;
    ~LGASLLogger() override;

  private:
    class Connection;

    LGASLLogger();

    std::unique_ptr<Connection> connection_;  // only on the sink's queue
};
