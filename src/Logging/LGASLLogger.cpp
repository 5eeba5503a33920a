/*
 * Writes each message to the system log at a priority chosen from its flag, using the formatter's
 * text when one is set and the message's own text otherwise. One shared instance is built on first
 * use and deliberately never destroyed.
 */
#include "Logging/LGASLLogger.h"

#include <syslog.h>

#include <atomic>

#include "platform/core/SystemLog.h"

namespace {

std::atomic<bool> sharedMade{false};

}  // namespace

LGASLLogger::LGASLLogger() : LGAbstractLogger("tessaro.logging.aslLogger") {}

LGASLLogger::~LGASLLogger() = default;

const std::shared_ptr<LGASLLogger>& LGASLLogger::sharedInstance() {
    static auto* instance = [] {
        sharedMade = true;
        return new std::shared_ptr<LGASLLogger>(new LGASLLogger);
    }();
    return *instance;
}

std::shared_ptr<LGASLLogger> LGASLLogger::make() {
    // The first call to make() builds and returns the shared instance itself; every later call
    // returns nullptr.
    if (sharedMade) return nullptr;
    return sharedInstance();
}

int LGASLLogger::priorityForFlag(int flag) {
    switch (flag) {
        case 1:
            return LOG_CRIT;
        case 2:
            return LOG_ERR;
        case 4:
            return LOG_WARNING;
        default:
            return LOG_NOTICE;
    }
}

void LGASLLogger::logMessage(const LGLogMessagePtr& message) {
    LGText text =
        formatter_ ? formatter_->formatLogMessage(message) : LGLogMessage::textOf(message);
    // No entry is written when the text comes back false.
    if (text) platform::systemLogText(priorityForFlag(message->logFlag()), *text);
}
