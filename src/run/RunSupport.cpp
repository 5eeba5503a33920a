/*
 * Supplies the upload tool's logging, exit and cleanup, text parsing and checks, its own
 * information and the build settings read from the environment. Log text is formatted printf-style
 * into a string, then written to both the system log and standard error. Paths registered with
 * removeOnExit are removed by exitTool, or by the signal handler on SIGTERM, SIGINT or SIGHUP. The
 * list only changes while those signals are blocked. The UTF-8 helpers share one decoder,
 * nextCodePoint, which rejects overlong forms, surrogates and values above U+10FFFF.
 */
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>  // the priorities
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/core/Console.h"
#include "platform/core/Identifiers.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UrlHost.h"
#include "platform/core/XdgPaths.h"
#include "reporter/web/VXMWebClientTransaction.h"
#include "run/RunInfo.h"
#include "run/RunTool.h"

extern char** environ;

namespace run {
namespace {

// Set from the "-debug" argument or the stored default, and read through debugEnabled.
bool gDebug = false;

// A function-local static, so the list exists on first use. The signal handler walks the same
// list.
std::vector<std::string>& cleanupPaths() {
    static std::vector<std::string> paths;
    return paths;
}

// A termination signal ends the tool as its failures do, without its
// leftovers (a dSYM zip of the upload under way): the paths are removed with
// async-signal-safe calls only (a file, or an emptied directory), then the
// signal ends the process as it would have.
volatile sig_atomic_t gCleaning = 0;

// gCleaning stops a second signal, arriving during cleanup, from walking the list again. unlink
// fails on a directory, so rmdir is tried next, and that succeeds only for an empty one. The
// default action is then restored and the signal raised again, so the process ends as that signal
// would end it.
void removeOnSignal(int sig) {
    if (!gCleaning) {
        gCleaning = 1;
        for (const auto& path : cleanupPaths()) {
            if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The signals blocked while the list changes, so the handler never sees it
// half updated.
struct SignalsBlocked {
    // The mask before blocking; the destructor restores it, so signals the caller had already
    // blocked stay blocked.
    sigset_t old{};
    SignalsBlocked() {
        // The handler is installed on the first registration or exit. Until then the three signals
        // keep their default action.
        static std::once_flag installed;
        std::call_once(installed, [] {
            struct sigaction action {};
            action.sa_handler = removeOnSignal;
            sigemptyset(&action.sa_mask);
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
        });
        sigset_t all;
        sigemptyset(&all);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&all, sig);
        // Blocks the signals on this thread only. A signal that arrives meanwhile stays pending
        // until the old mask is restored.
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// vsnprintf consumes a va_list, so a copy is used for measuring and args for the real write. The
// buffer gets one extra byte for the terminator vsnprintf writes, then is trimmed back to n.
// Example: "%d" with 42 gives n 2, a 3-byte buffer and "42". A formatting error returns the format
// text itself.
[[gnu::format(printf, 1, 0)]] std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return format;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// The C locale's white-space set, fixed regardless of the current locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string digestHex(const EVP_MD* md, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty string is returned when the digest fails.
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr)) return {};
    return platform::hexString(digest, length);
}

// Decodes one UTF-8 sequence at `i`; false for an invalid one.
bool nextCodePoint(std::string_view text, size_t* i, uint32_t* cp) {
    unsigned char c = static_cast<unsigned char>(text[*i]);
    // The lead byte gives the number of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
    // three. A lone continuation byte, or 0xF8 and above, gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Every continuation byte must lie inside the text. For a single byte the bound reduces to i <
    // size. Example: a two-byte lead at index 4 of a 5-byte text needs index 5, and 4 + 1 >= 5
    // rejects it.
    if (extra < 0 || *i + static_cast<size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0))
        return false;
    // 0x3F >> extra keeps the lead byte's 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes.
    uint32_t v = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char n = static_cast<unsigned char>(text[*i + static_cast<size_t>(k)]);
        if ((n & 0xC0) != 0x80) return false;
        v = (v << 6) | (n & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. Example: C0 80 decodes
    // to 0, below the two-byte minimum 0x80, so it is invalid.
    if (v < kMinimum[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *i += static_cast<size_t>(extra) + 1;
    *cp = v;
    return true;
}

// The system log, and standard error too; neither waits on its reader.
void systemLog(const std::string& text) {
    platform::systemLogText(LOG_NOTICE, text);
    platform::consoleLogText(text);
}

}  // namespace

// The prefix is added after formatting, so it is never read as a directive.
void VXMLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    systemLog("\n\nVexmor: " + text);
}

void plainLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    systemLog(text);
}

void failWithTitleAndReason(const std::string& title, const std::string& reason) {
    VXMLog("%s\n\n%s", title.c_str(), reason.c_str());
    exitTool(1);
}

void exitTool(int status) {
    // exit does not run this destructor, so the signals stay blocked until the process ends and no
    // handler can run over the list being removed. remove_all takes files and whole folders, and
    // its errors are ignored.
    SignalsBlocked blocked;
    for (const auto& path : cleanupPaths()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    cleanupPaths().clear();
    std::fflush(nullptr);
    std::exit(status);
}

// A path may be registered more than once; keepOnExit erases every copy.
void removeOnExit(const std::string& path) {
    SignalsBlocked blocked;
    cleanupPaths().push_back(path);
}

void keepOnExit(const std::string& path) {
    SignalsBlocked blocked;
    auto& paths = cleanupPaths();
    std::erase(paths, path);
}

bool debugEnabled() {
    return gDebug;
}
void setDebugEnabled(bool enabled) {
    gDebug = enabled;
}

int64_t integerValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Overflow is checked before each step. For a positive value the next digit would pass
        // INT64_MAX when value > (INT64_MAX - digit) / 10, so the result clamps; the negative test
        // mirrors it. Example: " -12abc" gives -12, and empty or sign-only text gives 0.
        if (!negative && value > (INT64_MAX - digit) / 10) return INT64_MAX;
        if (negative && value < (INT64_MIN + digit) / 10) return INT64_MIN;
        value = negative ? value * 10 - digit : value * 10 + digit;
    }
    return value;
}

// Examples: "YES" and "true" are true, and "007" is true because the zeros are skipped before the
// 7. "0", "-0", "" and "NO" are false.
bool boolValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Code points from U+10000 take two units, as a surrogate pair, and any invalid sequence makes the
// result nullopt. Example: "a€😀" counts 1 + 1 + 2 = 4.
std::optional<size_t> utf16Length(std::string_view text) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        if (!nextCodePoint(text, &i, &cp)) return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool isPropertyListText(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        if (!nextCodePoint(text, &i, &cp)) return false;
        // Tab and newline are rejected too, since they fall below 0x20.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
    }
    return true;
}

std::string printableText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        uint32_t cp = 0;
        bool valid = nextCodePoint(text, &i, &cp);
        // An invalid sequence leaves i unchanged, so only its first byte is stepped over and
        // becomes "?". Decoding then resumes at the next byte.
        if (!valid) ++i;
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        if (!valid || control)
            out += '?';
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

bool containsControlCharacters(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        if (!nextCodePoint(text, &i, &cp)) {
            // Raw bytes: judge each by itself.
            unsigned char c = static_cast<unsigned char>(text[i++]);
            // In raw bytes only C0 bytes and DEL count; bytes from 0x80 are not flagged.
            if (c < 0x20 || c == 0x7F) return true;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
    }
    return false;
}

std::string joinPath(const std::string& a, const std::string& b) {
    // Always inserts one "/", whatever a ends with or b starts with.
    return a + "/" + b;
}

std::string md5Hex(std::string_view bytes) {
    return digestHex(EVP_md5(), bytes);
}

const platform::Value& toolInfo() {
    // Parsed once, on first use. A list that does not parse gives a default Value rather than an
    // error.
    static const platform::Value info =
        platform::Value::fromPlist(std::string_view(kToolInfoPlist)).value_or(platform::Value());
    return info;
}

std::string toolShortVersion() {
    return toolInfo()["CFBundleShortVersionString"].stringValue();
}
std::string toolBuildVersion() {
    return toolInfo()["CFBundleVersion"].stringValue();
}

std::string toolBundlePath() {
    std::error_code ec;
    // /proc/self/exe resolves to the running program's file. When it cannot be read, the current
    // directory is returned instead.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

std::string defaultAPIOrigin(const Environment& environment) {
    if (hasSetting(environment, "VEXMOR_API_ORIGIN")) {
        std::string origin = *setting(environment, "VEXMOR_API_ORIGIN");
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        return origin;
    }
    return kDefaultAPIOrigin;
}

bool originIsConfigured(const Environment& environment) {
    return !platform::urlIsPlaceholder(defaultAPIOrigin(environment));
}

std::string originUsage() {
    return "The API key and the zipped dSYM go to the origin in VEXMOR_API_ORIGIN, e.g.\n"
           "VEXMOR_API_ORIGIN=https://symbols.example.com ./Vexmor.framework/run YOUR_API_KEY\n"
           "or, at build time, cmake -DTESSARO_RUN_API_ORIGIN=https://symbols.example.com.\n\n";
}

void applyAnswerTimeLimit(const Environment& environment) {
    const std::string* text = setting(environment, "VEXMOR_ANSWER_TIME_LIMIT");
    if (!text) return;
    // Text without digits gives 0 and "-5" gives -5; the check below ignores both.
    const int64_t seconds = integerValue(*text);
    // Shortened only: no setting keeps a request waiting longer.
    if (seconds > 0 && std::chrono::seconds(seconds) < VXMWebClientTransaction::answerLimit())
        VXMWebClientTransaction::setAnswerLimit(std::chrono::seconds(seconds));
}

// The length is counted in UTF-16 units, and invalid UTF-8 gives nullopt, which never equals 40.
bool isValidAPIKey(std::string_view key) {
    // Control characters would end up in request headers and URLs.
    return utf16Length(key) == 40u && !containsControlCharacters(key);
}

// Unlike the key, the secret is measured in bytes. A wrong length or a control character yields an
// empty secret rather than ending the run.
std::string buildSecretFromArgument(const char* argument) {
    if (!argument) return {};
    std::string_view secret(argument);
    if (secret.size() != 64 || containsControlCharacters(secret)) return {};
    return std::string(secret);
}

namespace {

// The argument domain: "-debug <value>"; the last one wins.
std::optional<bool> debugArgument(int argc, const char* const* argv) {
    std::optional<bool> debug;
    // i + 1 < argc means a trailing "-debug" without a value is never read; argv[0] is skipped.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-debug") debug = boolValue(argv[i + 1]);
    return debug;
}

}  // namespace

bool debugFromArguments(int argc, const char* const* argv) {
    return debugArgument(argc, argv).value_or(false);
}

bool debugFromUserDefaults(int argc, const char* const* argv,
                           const platform::UserDefaults& stored) {
    // Any argument found is returned as it is, so "-debug NO" overrides a stored YES.
    if (auto argument = debugArgument(argc, argv)) return *argument;
    platform::Value value = stored.objectForKey("debug");
    // A text such as "YES" counts as the platform's strings do.
    if (const std::string* text = value.ifString()) return boolValue(*text);
    return value.boolValue(false);
}

const platform::UserDefaults& toolUserDefaults() {
    static const platform::UserDefaults defaults(platform::xdgConfigHome() + "/" +
                                                 kToolBundleIdentifier + "/defaults.json");
    return defaults;
}

Environment readEnvironment() {
    Environment environment;
    // Entries without "=" are skipped. Only the first "=" splits, so a value may itself hold "=",
    // and emplace keeps the first of duplicate names.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        environment.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return environment;
}

// The pointer refers into the map and stays valid while environment lives unchanged.
const std::string* setting(const Environment& environment, const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : &it->second;
}

bool hasSetting(const Environment& environment, const std::string& name) {
    const std::string* value = setting(environment, name);
    return value && !value->empty();
}

}  // namespace run
