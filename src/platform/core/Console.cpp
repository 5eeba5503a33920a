/*
 * Formats printf-style text and writes it, newline added when missing, as one writeLine call on
 * the LineOutput of standard error or standard output.
 */
#include "platform/core/Console.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/core/NonBlockingOutput.h"

namespace platform {

namespace {

void writeText(LineOutput& out, std::string_view text) {
    struct iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                             {const_cast<char*>("\n"), 1}};
    // Empty text still gets a newline, giving a blank line.
    bool newline = text.empty() || text.back() != '\n';
    out.writeLine(parts, newline ? 2 : 1);
}

[[gnu::format(printf, 2, 0)]] void writeFormatted(LineOutput& out, const char* format,
                                                  va_list args) {
    if (!format) return;
    char stackBuf[1024];
    // The first try consumes the copy, leaving args intact for a second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    // An encoding error drops the line silently.
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof stackBuf) {
        writeText(out, std::string_view(stackBuf, static_cast<std::size_t>(n)));
        return;
    }
    // Example: a 1500-character result gives n 1500, so 1501 bytes hold it with the terminator,
    // which resize then drops.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<std::size_t>(n));
    writeText(out, big);
}

}  // namespace

void consoleLogText(std::string_view text) {
    writeText(standardError(), text);
}

void consoleLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    writeFormatted(standardError(), format, ap);
    va_end(ap);
}

void outputLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    writeFormatted(standardOutput(), format, ap);
    va_end(ap);
}

}  // namespace platform
