/*
 * Formats and writes the lines of the single global log g_Trace. Each tag helper fills a stack
 * buffer with a tagged text and passes it to WriteLine, which always hands it to g_Trace. g_Trace
 * stamps the line from the installed stamp source or the real clock, formats it to at most
 * kMaxLine characters, and sends it to its owned file and, when echo is on, to non-blocking
 * standard output. The stamp source is one process-wide atomic that all threads read.
 */
#include "Crypto/TraceLog.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/core/NonBlockingOutput.h"

// constinit requires the constexpr constructor to run at compile time, so the log is already built
// when other static initializers trace.
constinit CTraceLog g_Trace("MOX", true);

namespace {

// Only the function pointer is exchanged, so relaxed ordering is enough; a null value selects the
// real clock and getpid().
std::atomic<CTraceLog::StampSource> g_stampSource{nullptr};

// Callers pass their full source path; only the file name reaches the line.
const char* baseName(const char* path) {
    if (!path) return "";
    const char* slash = strrchr(path, '/');
    if (!slash) return path;
    // A path ending in '/', such as "dir/", yields "/" rather than an empty name.
    return slash[1] ? slash + 1 : slash;
}

// Texts are formatted by the callers into buffers of this size.
constexpr size_t kTextBuffer = 1224;
// The text buffer is larger than the message buffer, so the "Msg" prefix and function name fit
// beside a full message; the finished line is still cut to kMaxLine.
constexpr size_t kMessageBuffer = 1024;

}  // namespace

// Runs at static destruction and closes the file that SetFile handed over.
CTraceLog::~CTraceLog() {
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
}

CTraceLog::Stamp CTraceLog::CurrentStamp() {
    // An installed source replaces the whole stamp, including the pid.
    if (StampSource source = g_stampSource.load(std::memory_order_relaxed)) return source();
    // One clock read per line, broken down with the thread-safe call, so the
    // seconds and the milliseconds always belong to the same instant.
    Stamp stamp{};
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &stamp.local);
    // For example, 123456789 ns becomes 123456 µs, which is printed as ".123".
    stamp.micros = now.tv_nsec / 1000;
    stamp.pid = getpid();
    return stamp;
}

size_t CTraceLog::FormatLine(char* out, const Stamp& stamp, const char* module, const char* text,
                             const char* sourceFile, int line) {
    char time[64];
    snprintf(time, sizeof time, "%02d.%02d.%04d %02d:%02d:%02d.%03d", stamp.local.tm_mday,
             stamp.local.tm_mon + 1, stamp.local.tm_year + 1900, stamp.local.tm_hour,
             stamp.local.tm_min, stamp.local.tm_sec, static_cast<int>(stamp.micros / 1000));
    // snprintf returns the untruncated length. A 600-character line stores 499 characters plus the
    // NUL, returns 600, and is clamped to 499 below, losing its newline.
    int n = snprintf(out, kMaxLine + 1, "%s %s [%4d] %s (%s : %d)\n", time, module ? module : "",
                     static_cast<int>(stamp.pid), text ? text : "", baseName(sourceFile), line);
    // A negative result is an encoding error, which leaves an empty line of length 0.
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n) > kMaxLine ? kMaxLine : static_cast<size_t>(n);
}

void CTraceLog::write(const char* text, const char* sourceFile, int line) {
    char buffer[kMaxLine + 1];
    size_t length = FormatLine(buffer, CurrentStamp(), m_module, text, sourceFile, line);
    if (m_file) fputs(buffer, m_file);
    if (m_echo) {
        // Never through stdio: standard output on a pipe nobody reads must not
        // hold up the core (an unlock, a volume request).
        struct iovec piece = {buffer, length};
        // The clamped length makes the iovec cover exactly the stored characters, without the NUL.
        platform::standardOutput().writeLine(&piece, 1);
    }
}

void CTraceLog::WriteLine(const char* text, const char* sourceFile, int line) {
    // Every static helper writes through the one global instance.
    g_Trace.write(text, sourceFile, line);
}

void CTraceLog::TraceEntry(const char* function, const char* detail, const char* sourceFile,
                           int line) {
    char text[kTextBuffer];
    if (detail)
        snprintf(text, sizeof text, "Entry        %s [%s]", function, detail);
    else
        snprintf(text, sizeof text, "Entry        %s", function);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TracePrintF(const char* function, const char* format, const char* sourceFile,
                            int line, ...) {
    char message[kMessageBuffer];
    va_list args;
    va_start(args, line);
    // vsnprintf cuts the formatted message at 1023 characters.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char text[kTextBuffer];
    snprintf(text, sizeof text, "Msg          %s: %s", function, message);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceCnstr(const char* className, const char* sourceFile, int line) {
    char text[kTextBuffer];
    snprintf(text, sizeof text, "Cnstr        %s", className);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceDestr(const char* className, const char* sourceFile, int line) {
    char text[kTextBuffer];
    snprintf(text, sizeof text, "Destr        %s", className);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceExit(const char* function, const char* detail, const char* sourceFile,
                          int line) {
    char text[kTextBuffer];
    if (detail)
        snprintf(text, sizeof text, "Exit         %s [%s]", function, detail);
    else
        snprintf(text, sizeof text, "Exit         %s", function);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceExitError(long error, const char* function, const char* message,
                               const char* sourceFile, int line) {
    char text[kTextBuffer];
    // %02ld pads the error to two digits, so 5 gives "Exit:05"; a wider number pushes the function
    // name right.
    if (message)
        snprintf(text, sizeof text, "Exit:%02ld      %s [%s]", error, function, message);
    else
        snprintf(text, sizeof text, "Exit:%02ld      %s", error, function);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceExitStatus(uint32_t status, const char* function, const char* sourceFile,
                                int line) {
    char text[kTextBuffer];
    // For example, 0x8028000E gives "Exit:8028000E Connect", which keeps the 13-character tag
    // width.
    snprintf(text, sizeof text, "Exit:%08X %s", status, function);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceMsgNumber(int number, const char* function, const char* message,
                               const char* sourceFile, int line) {
    char text[kTextBuffer];
    // The width of 8 keeps "Msg  " plus the number at 13 characters.
    snprintf(text, sizeof text, "Msg  %8d %s: %s", number, function, message);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::TraceCall(const char* function, const char* what, const char* sourceFile,
                          int line) {
    char text[kTextBuffer];
    snprintf(text, sizeof text, "Call         %s: %s", function, what);
    WriteLine(text, sourceFile, line);
}

void CTraceLog::SetFile(FILE* file) {
    // Passing the current file again keeps it open; any other value, including nullptr, closes the
    // old file first.
    if (g_Trace.m_file && g_Trace.m_file != file) fclose(g_Trace.m_file);
    g_Trace.m_file = file;
}

void CTraceLog::SetEcho(bool echo) {
    g_Trace.m_echo = echo;
}

void CTraceLog::SetStampSource(StampSource source) {
    g_stampSource.store(source, std::memory_order_relaxed);
}
