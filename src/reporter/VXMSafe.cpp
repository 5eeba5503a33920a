/*
 * Implements the reporter's shared helpers: a stderr formatter that neither allocates nor blocks,
 * reads of the process's own memory that fail instead of faulting, and text helpers for
 * hexadecimal, UTF-8 cutting, percent-escaping, hashing and UUIDs. Each memory read goes through
 * VXMReadMemory, which picks process_vm_readv or a pipe by a mode that VXMSafeReadInit sets at
 * start-up. In pipe mode, one shared pipe opened by VXMSafeReadSetMode serves reads, and a thread
 * that finds it busy uses a pipe of its own. VXMReadString and VXMSafeUUIDToString build on these
 * reads. The prefix-length helpers cut the texts that VXMDupString and VXMDupAndSwapString store,
 * so each stored text ends on a character or escape boundary.
 */
#include "reporter/VXMSafe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>  // the priorities
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/Identifiers.h"
#include "platform/core/NonBlockingOutput.h"
#include "platform/core/SystemLog.h"
#include "reporter/VXMContext.h"

namespace {

// Standard error as crash-time code may use it: never blocking, so that a
// full pipe, a stalled reader or a terminal whose output is stopped (Ctrl-S)
// cannot hang a crash (or anything else). What does not fit is dropped: the
// rest of a message once one write fell short.
class StderrSink {
  public:
    // EINTR retries; an error or a zero-byte write stops the loop, which could otherwise spin.
    // Example: 300 bytes, where writeSome takes 200 and then fails with EAGAIN, leaves 100 bytes
    // dropped.
    void write(const char* bytes, size_t length) {
        size_t done = 0;
        while (done < length && !dropped_) {
            struct iovec piece = {const_cast<char*>(bytes + done), length - done};
            ssize_t n = out_.writeSome(&piece, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                dropped_ = true;
            else
                done += static_cast<size_t>(n);
        }
    }

  private:
    platform::NonBlockingOutput out_{STDERR_FILENO};
    // Stays set for the sink's life, so no later part of the message is written after a gap; each
    // VXMSafeLogToStderr call builds a fresh sink.
    bool dropped_ = false;
};

// A small output buffer for the stderr logger: flushed when full.
struct LogBuffer {
    char bytes[256];  // no more than PIPE_BUF, so a flush is never torn
    size_t used = 0;
    StderrSink sink;
    void flush() {
        sink.write(bytes, used);
        used = 0;
    }
    void put(char c) {
        // A full buffer is flushed before the byte is stored, so a 300-character message leaves as
        // 256 bytes and then 44.
        if (used == sizeof(bytes)) flush();
        bytes[used++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
};

// Digits come out least significant first and are emitted in reverse; 24 places cover the 20
// decimal digits of 2^64-1. Example: 305 in base 10 fills "503" and prints "305". The base must be
// at most 16.
void putUnsigned(LogBuffer& out, unsigned long long value, unsigned base) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    while (n) out.put(digits[--n]);
}

}  // namespace

void VXMSafeLogToStderr(const char* format, ...) {
    LogBuffer out;
    if (!format) {
        out.put("(NULL)");
        out.flush();
        return;
    }
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        int longs = 0;
        bool size = false;
        // Any run of l and z is accepted; z wins, and two or more l's mean long long.
        while (*p == 'l' || *p == 'z') {
            if (*p == 'l') ++longs;
            if (*p == 'z') size = true;
            ++p;
        }
        // The modifiers pick the type va_arg reads, so they must match what the caller passed; the
        // printf format attribute lets the compiler check that.
        auto signedArg = [&]() -> long long {
            if (size) return va_arg(args, ssize_t);
            if (longs >= 2) return va_arg(args, long long);
            if (longs == 1) return va_arg(args, long);
            return va_arg(args, int);
        };
        auto unsignedArg = [&]() -> unsigned long long {
            if (size) return va_arg(args, size_t);
            if (longs >= 2) return va_arg(args, unsigned long long);
            if (longs == 1) return va_arg(args, unsigned long);
            return va_arg(args, unsigned);
        };
        switch (*p) {
            case 'd':
            case 'i': {
                long long v = signedArg();
                if (v < 0) {
                    out.put('-');
                    // The negation is done in unsigned arithmetic, so LLONG_MIN prints correctly;
                    // -5 gives '-' then "5".
                    putUnsigned(out, 0ULL - static_cast<unsigned long long>(v), 10);
                } else {
                    putUnsigned(out, static_cast<unsigned long long>(v), 10);
                }
                break;
            }
            case 'u':
                putUnsigned(out, unsignedArg(), 10);
                break;
            case 'x':
                putUnsigned(out, unsignedArg(), 16);
                break;
            case 'p':
                out.put("0x");
                // Lower-case hexadecimal with no padding, e.g. "0x7ffd1000".
                putUnsigned(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16);
                break;
            case 'c':
                out.put(static_cast<char>(va_arg(args, int)));
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                out.put(s ? s : "(null)");
                break;
            }
            case '%':
                out.put('%');
                break;
            // A '%' at the very end: stepping back lets the loop's ++p land on the terminator and
            // end, instead of running past it.
            case '\0':
                --p;
                break;
            // An unknown conversion is echoed and consumes no argument: "%q" prints "%q", and
            // "%lq" prints "%q".
            default:
                out.put('%');
                out.put(*p);
        }
    }
    va_end(args);
    out.flush();
}

namespace {

// Kept as an int; processVM reads are used until VXMSafeReadInit or VXMSafeReadSetMode changes it.
std::atomic<int> safeReadMode{static_cast<int>(VXMSafeReadMode::ProcessVMRead)};
// The pipe of the fallback, opened at start-up, and who is using it.
std::atomic<int> readPipe[2] = {-1, -1};
// Set while a thread uses the shared pipe, so the bytes of two reads never mix in it.
std::atomic_flag readPipeBusy = ATOMIC_FLAG_INIT;

bool readWithProcessVM(uintptr_t address, void* destination, size_t length) {
    iovec local{destination, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A short count, as when the range runs into an unmapped page, counts as failure.
    return n == static_cast<ssize_t>(length);
}

// The kernel copies what write() is given and answers EFAULT, instead of
// faulting, for memory that cannot be read; reading the pipe back gives
// the bytes.
bool readThroughPipe(int in, int out, uintptr_t address, void* destination, size_t length) {
    auto* to = static_cast<uint8_t*>(destination);
    while (length) {
        const size_t chunk = length < 4096 ? length : 4096;  // well below the pipe's capacity
        ssize_t written;
        do {
            written = write(in, reinterpret_cast<const void*>(address), chunk);
        } while (written < 0 && errno == EINTR);
        // Whatever was written is drained even after a short write, so no stale bytes stay in the
        // pipe for the next read.
        size_t drained = 0;
        while (written > 0 && drained < static_cast<size_t>(written)) {
            ssize_t n = read(out, to + drained, static_cast<size_t>(written) - drained);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            drained += static_cast<size_t>(n);
        }
        if (written != static_cast<ssize_t>(chunk)) return false;  // a fault part way
        address += chunk;
        to += chunk;
        length -= chunk;
    }
    return true;
}

bool readWithPipe(uintptr_t address, void* destination, size_t length) {
    // test_and_set returns the previous value; false means this thread now holds the shared pipe.
    if (!readPipeBusy.test_and_set()) {
        const int in = readPipe[1].load(), out = readPipe[0].load();
        // The descriptors are still -1 when pipe mode was never set up; the read then fails.
        bool ok = in >= 0 && out >= 0 && readThroughPipe(in, out, address, destination, length);
        readPipeBusy.clear();
        return ok;
    }
    // Another thread holds the shared pipe (perhaps stopped inside it at
    // crash time): a pipe of our own for this one read.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    bool ok = readThroughPipe(fds[1], fds[0], address, destination, length);
    close(fds[0]);
    close(fds[1]);
    return ok;
}

}  // namespace

// The probe is a local whose value differs from the zeroed copy, so a call that reports success
// without copying is caught by the comparison.
VXMSafeReadMode VXMSafeReadInit() {
    uint64_t probe = 0x5AFE;
    uint64_t copy = 0;
    if (readWithProcessVM(reinterpret_cast<uintptr_t>(&probe), &copy, sizeof(copy)) &&
        copy == probe) {
        VXMSafeReadSetMode(VXMSafeReadMode::ProcessVMRead);
    } else {
        VXMDebugLog("[Vexmor] Safe memory reads denied (%s), falling back to a pipe",
                    strerror(errno));
        VXMSafeReadSetMode(VXMSafeReadMode::Pipe);
    }
    return VXMSafeReadGetMode();
}

void VXMSafeReadSetMode(VXMSafeReadMode mode) {
    // The shared pipe is made once. If pipe2 fails, the function returns before storing the mode,
    // so the old mode stays and VXMSafeReadInit reports it.
    if (mode == VXMSafeReadMode::Pipe && readPipe[0].load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        readPipe[0].store(fds[0]);
        readPipe[1].store(fds[1]);
    }
    safeReadMode.store(static_cast<int>(mode));
}

VXMSafeReadMode VXMSafeReadGetMode() {
    return static_cast<VXMSafeReadMode>(safeReadMode.load());
}

bool VXMReadMemory(uintptr_t address, void* destination, size_t length) {
    // An empty read succeeds even with a null destination.
    if (length == 0) return true;
    if (!destination) return false;
    if (safeReadMode.load(std::memory_order_relaxed) == static_cast<int>(VXMSafeReadMode::Pipe))
        return readWithPipe(address, destination, length);
    return readWithProcessVM(address, destination, length);
}

// Returns true both at a terminator and after `limit` bytes with none; `limit` 0 reads nothing.
// Example: at page offset 0xffe with limit 10, it reads 2 bytes and then 8 from the next page.
bool VXMReadString(uintptr_t address, const char** out, size_t limit) {
    if (!address) return false;
    // Read page by page so a string that ends just before an unmapped page
    // still counts as readable.
    const uintptr_t page = 4096;
    char chunk[256];
    size_t done = 0;
    while (done < limit) {
        uintptr_t at = address + done;
        size_t want = limit - done;
        size_t toPage = page - (at % page);
        if (want > toPage) want = toPage;
        if (want > sizeof(chunk)) want = sizeof(chunk);
        if (!VXMReadMemory(at, chunk, want)) return false;
        // A terminator anywhere in the chunk ends the scan; the chunk never crosses a page, so
        // every byte read was on a page that held the string.
        if (memchr(chunk, 0, want)) break;
        done += want;
    }
    if (out) *out = reinterpret_cast<const char*>(address);
    return true;
}

// Example: {0xAB, 0x01} gives "ab01".
void VXMSafeHexToString(const uint8_t* bytes, size_t length, char* out) {
    if (!out) return;
    if (!bytes) length = 0;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * length] = '\0';
}

void VXMSafeUUIDToString(const uint8_t* bytes, char* out) {
    uint8_t copy[16];
    // The bytes are copied through the fault-free read, so a bad pointer yields text instead of a
    // fault; the 10 bytes include the terminator.
    if (!bytes || !VXMReadMemory(reinterpret_cast<uintptr_t>(bytes), copy, sizeof(copy))) {
        memcpy(out, "(invalid)", 10);
        return;
    }
    VXMSafeHexToString(copy, sizeof(copy), out);
}

std::string VXMUUIDToNSString(const uint8_t* bytes) {
    // 32 hexadecimal characters plus the terminator.
    char text[33];
    VXMSafeUUIDToString(bytes, text);
    return text;
}

// The lead byte sets how many continuation bytes follow and its payload bits. Example: E2 82 AC
// builds 0x2, then 0x82, then 0x20AC, which is at least 0x800 and so is accepted. Bytes 0x80-0xBF
// and 0xF8 and above are refused as leads.
bool VXMIsValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is refused.
            if (i + k >= s.size()) return false;
            auto d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by the continuation count; C0 80 decodes to 0, below 0x80, and is refused as
        // overlong.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

size_t VXMUTF8PrefixLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

size_t VXMEscapedPrefixLength(const char* text, size_t length, size_t limit) {
    size_t cut = VXMUTF8PrefixLength(text, length, limit);
    if (cut == length) return cut;
    // Never leave half of a %XX escape at the end.
    for (size_t back = 1; back <= 2 && back <= cut; ++back)
        if (text[cut - back] == '%') return cut - back;
    return cut;
}

const char* VXMDupString(const char* text) {
    if (!text) return nullptr;
    // The copy is cut to VXMStringLimit on a character boundary; null input or a failed allocation
    // gives null.
    size_t length = VXMUTF8PrefixLength(text, strlen(text), VXMStringLimit);
    auto* copy = static_cast<char*>(
        VXMAllocatorSafeAllocate(vxmContext.allocator, length + 1, VXMAllocationReadOnly));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

const char* VXMDupNSString(const std::string& text) {
    return VXMDupString(text.c_str());
}

std::string VXMNSDataToNSString(const std::vector<uint8_t>& data) {
    std::string out(data.size() * 2 + 1, '\0');
    VXMSafeHexToString(data.data(), data.size(), out.data());
    // The buffer's extra byte takes the terminator that VXMSafeHexToString writes and is then
    // dropped; empty data gives "".
    out.resize(data.size() * 2);
    return out;
}

std::string VXMHashBytes(const void* bytes, size_t length) {
    return platform::sha1Hex(std::string_view(static_cast<const char*>(bytes), length));
}

std::string VXMHashNSString(const std::string& text) {
    return VXMHashBytes(text.data(), text.size());
}

std::string VXMHashSaltedNSString(const std::string& text, const std::string& salt) {
    // Hashes the salt followed by the text, as one byte string.
    return VXMHashNSString(salt + text);
}

std::string VXMGenerateUUID() {
    return platform::newUUIDString();
}

std::string VXMNormalizeUUID(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void VXMLookupFunctionPointer(const void* address,
                              const std::function<void(const char*, const char*)>& block) {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0) {
        block(nullptr, nullptr);
        return;
    }
    // A symbol name that dladdr could not find is passed on as null; an empty image path becomes
    // "unknown".
    block(info.dli_sname, info.dli_fname && *info.dli_fname ? info.dli_fname : "unknown");
}

namespace {

// The escaped form of one byte into `out` (at least 3 bytes); its length.
size_t percentEscapeByte(unsigned char c, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    // Letters, digits and "-._~" pass unchanged; any other byte becomes upper-case %XX, so a space
    // is "%20" and "é" (C3 A9) is "%C3%A9".
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '%';
    out[1] = digits[c >> 4];
    out[2] = digits[c & 15];
    return 3;
}

}  // namespace

std::string VXMPercentEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char piece[3];
    for (unsigned char c : text) out.append(piece, percentEscapeByte(c, piece));
    return out;
}

void VXMPercentEscapeInto(const char* text, char* out, size_t capacity) {
    if (!capacity) return;
    size_t used = 0;
    char piece[3];
    for (const char* p = text; *p; ++p) {
        const size_t n = percentEscapeByte(static_cast<unsigned char>(*p), piece);
        // The `>=` keeps one byte for the terminator, and an escape that does not fit whole ends
        // the copy. Example: capacity 4 with "a b" gives "a". `text` is read to its terminator, so
        // it must not be null.
        if (used + n >= capacity) break;
        memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = '\0';
}

std::optional<std::string> VXMPercentUnescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters, so "%4" at the end is malformed.
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // The decoded bytes are checked as a whole, so "%FF" alone is refused.
    if (!VXMIsValidUTF8(out)) return std::nullopt;
    return out;
}

void VXMDupAndSwapString(std::atomic<char*>* slot, const std::optional<std::string>& text,
                         bool escape) {
    if (!slot) return;
    std::string value = !text ? std::string("(null)") : escape ? VXMPercentEscape(*text) : *text;
    // Escaped text is cut with the escape-aware length so that no %XX is split.
    value.resize(escape ? VXMEscapedPrefixLength(value.data(), value.size(), VXMStringLimit)
                        : VXMUTF8PrefixLength(value.data(), value.size(), VXMStringLimit));
    char* copy = strdup(value.c_str());
    // The exchange publishes the new copy before the old one is freed.
    char* old = slot->exchange(copy);
    free(old);
}

namespace {
std::atomic<bool> debugMode{false};
}

void VXMSetDebugMode(bool on) {
    debugMode.store(on);
}
bool VXMDebugMode() {
    return debugMode.load();
}

void VXMDebugLog(const char* format, ...) {
    // Nothing is formatted when debug mode is off.
    if (!debugMode.load() || !format) return;
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = VXMFormat(format, args);
    va_end(args);
    if (text) platform::systemLogText(LOG_NOTICE, *text);
}

std::optional<std::string> VXMFormat(const char* format, va_list arguments) {
    if (!format) return std::nullopt;
    va_list copy;
    va_copy(copy, arguments);
    // The first pass measures on a copy because vsnprintf consumes the va_list. Example: "%d" with
    // 42 gives size 2, a 3-byte buffer for the terminator, and then "42".
    int size = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size < 0) return std::nullopt;
    std::string text(static_cast<size_t>(size) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(size));
    return text;
}
