/*
 * Keeps the session log as a fixed-size ring file on disk, and keeps the session's user fields and
 * custom attributes in the crash context, then writes them all into the record. Log calls format
 * their text, prefix it with the milliseconds since VXMLoggingDataInit, and append it under the
 * context queue through VXMLoggingAppendLine, which shrinks the ring when the settings ask for a
 * smaller limit. Attributes go through VXMLoggingAddAttribute, which updates a key in place or
 * fills slots up to a limit and then reuses them in turn. At crash time VXMLoggingSafeWriteData
 * writes the user, log and attribute sections and moves the ring file to the crash log path.
 */
#include "reporter/VXMLogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>  // the priorities
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/FullIO.h"
#include "platform/core/SystemLog.h"
#include "reporter/VXMContext.h"
#include "reporter/VXMFile.h"
#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"

namespace {

std::atomic<VXMLoggingSettingsSource> settingsSource{nullptr};

// Without a registered source, a default-constructed VXMLoggingSettings is used.
VXMLoggingSettings currentSettings() {
    VXMLoggingSettingsSource source = settingsSource.load();
    return source ? source() : VXMLoggingSettings{};
}

uint64_t monotonicNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

void writeAt(int fd, const char* bytes, size_t length, uint64_t offset) {
    (void)platform::pwriteFully(fd, bytes, length, offset);  // ring write errors are ignored
}

// Appends to `out` rather than replacing it; false only when the file cannot be opened, and then
// `out` is untouched, so shrinkRing sees an empty ring.
bool readWhole(const char* path, std::string* out) {
    FILE* f = fopen(path, "rbe");
    if (!f) return false;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out->append(chunk, n);
    fclose(f);
    return true;
}

// Opens without truncating, so the ring reopened after shrinkRing keeps the bytes just written.
int openRing(const char* path) {
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC, VXMPrivateFileMode);
}

// Keeps the newest `limit` bytes of the ring in chronological order.
void shrinkRing(VXMLoggingData* data, uint64_t limit) {
    std::string content;
    if (data->fd >= 0) close(data->fd);
    data->fd = -1;
    readWhole(data->sessionLogPath, &content);
    // Clamped to the bytes actually read, so a short or unreadable file cannot make substr run
    // past its end.
    const uint64_t position = std::min<uint64_t>(data->position.load(), content.size());
    std::optional<std::string> kept;
    // Example: 1000 bytes, position 800, limit 300: the 300 bytes just before the position,
    // content[500..800], are the newest ones.
    if (position >= limit) {
        kept = content.substr(position - limit, limit);
    } else if (data->wrapped) {
        // Wrapped, with size 1000, position 100 and limit 300: tail is 200, so kept is
        // content[800..1000] followed by content[0..100], oldest first.
        uint64_t tail = std::min<uint64_t>(limit - position, content.size() - position);
        kept = content.substr(content.size() - tail) + content.substr(0, position);
    }
    if (kept) {
        // Written to a temporary file and renamed over the ring, so the ring file is replaced
        // whole rather than rewritten in place.
        std::string temporary = std::string(data->sessionLogPath) + ".tmp";
        int fd =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, VXMPrivateFileMode);
        if (fd >= 0) {
            writeAt(fd, kept->data(), kept->size(), 0);
            close(fd);
            rename(temporary.c_str(), data->sessionLogPath);
        }
        // The kept bytes fill the smaller ring: the next line overwrites the
        // oldest ones.
        data->position.store(kept->size() >= limit ? 0 : kept->size());
        data->wrapped = kept->size() >= limit;
    }
    // An unwrapped ring shorter than the new limit stays as it is, position
    // included: resetting it would overwrite the oldest lines out of order.
    data->ringLimit = limit;
    data->defaultLimit = false;
    // Reopened in every case, because the descriptor was closed before the read.
    data->fd = openRing(data->sessionLogPath);
}

}  // namespace

void VXMLoggingSetSettingsSource(VXMLoggingSettingsSource source) {
    settingsSource.store(source);
}

void VXMLoggingDataInit(VXMLoggingData* data) {
    data->ringLimit = VXMLogDefaultLimit;
    data->defaultLimit = false;
    data->wrapped = false;
    data->position.store(0);
    data->startNanoseconds = monotonicNanoseconds();
    if (data->sessionLogPath) {
        data->fd = openRing(data->sessionLogPath);
        if (data->fd >= 0 && ftruncate(data->fd, 0) != 0) {
            // An old ring that cannot be emptied is overwritten from the start.
        }
    }
    // Each string is swapped to null before it is freed, so a later load sees null rather than
    // freed memory.
    for (std::atomic<char*>* slot : {&data->userIdentifier, &data->userName, &data->userEmail})
        free(slot->exchange(nullptr));
    for (VXMAttribute& a : data->attributes) {
        free(a.key.exchange(nullptr));
        free(a.value.exchange(nullptr));
    }
    data->attributeCount.store(0);
    data->attributeRingIndex = 0;
    data->preSettingsAttributeLimit = VXMAttributeDefaultLimit;
}

void VXMLoggingAppendLine(VXMLoggingData* data, const std::string& message,
                          const VXMLoggingSettings& settings) {
    const uint64_t requested = settings.logBufferSize;
    // A limit of 0 leaves no room for new lines; the ring keeps what it has.
    if (requested != 0 && requested < data->ringLimit && (settings.loaded || data->defaultLimit))
        shrinkRing(data, requested);
    // A loaded setting takes effect at once. Without one the current limit holds, and defaultLimit
    // records that, so a later smaller size shrinks the ring even when it arrives unloaded.
    uint64_t limit = data->ringLimit;
    if (settings.loaded) {
        limit = requested;
    } else {
        data->defaultLimit = true;
    }
    if (limit == 0 || data->fd < 0) return;  // no room for any line

    // A line never takes more than the whole ring, its newline included.
    size_t length = VXMUTF8PrefixLength(message.data(), message.size(), limit - 1);
    std::string line = message.substr(0, length) + "\n";
    // Clamped so that a position left by a larger limit makes the line wrap at the new end.
    uint64_t position = std::min<uint64_t>(data->position.load(), limit);
    // The test uses length, not line.size(), so a line ending exactly at the limit is written
    // whole and leaves position equal to limit. The next line then wraps with first = 0, all of it
    // written at 0.
    if (position + length < limit) {
        writeAt(data->fd, line.data(), line.size(), position);
        position += line.size();
    } else {
        // Example: limit 100, position 90, a 20-byte line: 10 bytes go at 90, the other 10 go at
        // 0, and position becomes 10.
        size_t first = static_cast<size_t>(limit - position);
        writeAt(data->fd, line.data(), first, position);
        writeAt(data->fd, line.data() + first, line.size() - first, 0);
        position = line.size() - first;
        data->wrapped = true;
    }
    data->position.store(position);
}

namespace {

void appendToRing(const std::string& message) {
    if (!VXMContextIsInitialized()) return;
    VXMLoggingData* data = &vxmContext.writable->logging;
    VXMContextQueueSync([&] {
        // Milliseconds since VXMLoggingDataInit; a message 1500 ms in becomes "1500 $ text".
        uint64_t elapsed = (monotonicNanoseconds() - data->startNanoseconds) / 1000000ULL;
        VXMLoggingAppendLine(data, std::to_string(elapsed) + " $ " + message, currentSettings());
    });
}

}  // namespace

void VXMLogv(const char* format, va_list arguments) {
    // A message that fails to format is dropped.
    if (std::optional<std::string> message = VXMFormat(format, arguments)) appendToRing(*message);
}

void VXMLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    VXMLogv(format, arguments);
    va_end(arguments);
}

void VXMNSLogv(const char* format, va_list arguments) {
    std::optional<std::string> message = VXMFormat(format, arguments);
    if (!message) return;
    // Also sent to the system log at notice priority, before it goes to the ring.
    platform::systemLogText(LOG_NOTICE, *message);
    appendToRing(*message);
}

void VXMNSLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    VXMNSLogv(format, arguments);
    va_end(arguments);
}

void VXMUpdateAttributeValue(VXMAttribute* item, const char* value) {
    // The value is cut to VXMAttributeValueLimit escaped bytes, and the new copy is published
    // before the old one is freed.
    size_t length = VXMEscapedPrefixLength(value, strlen(value), VXMAttributeValueLimit);
    char* copy = strndup(value, length);
    free(item->value.exchange(copy));
}

void VXMLoggingAddAttribute(VXMLoggingData* data, const char* key, const char* value,
                            const VXMLoggingSettings& settings) {
    if (!key || !value) return;
    // Before settings load, preSettingsAttributeLimit applies. Either way the limit never exceeds
    // VXMAttributeCapacity, and a limit of 0 drops the attribute.
    uint32_t limit = settings.loaded ? settings.attributesCount : data->preSettingsAttributeLimit;
    limit = std::min(limit, VXMAttributeCapacity);
    if (limit == 0) return;
    const uint32_t count = data->attributeCount.load();
    // A key already present keeps its slot and only its value changes, so an update never evicts
    // another attribute.
    for (uint32_t i = 0; i < count; ++i) {
        const char* existing = data->attributes[i].key.load();
        if (existing && strcmp(existing, key) == 0) {
            VXMUpdateAttributeValue(&data->attributes[i], value);
            return;
        }
    }
    // The stored key is cut to VXMStringLimit bytes on a UTF-8 boundary.
    size_t keyLength = VXMUTF8PrefixLength(key, strlen(key), VXMStringLimit);
    if (count < limit) {
        VXMAttribute& slot = data->attributes[count];
        free(slot.key.exchange(strndup(key, keyLength)));
        VXMUpdateAttributeValue(&slot, value);
        data->attributeCount.store(count + 1);
        return;
    }
    // Full: reuse slots in the order they were first filled.
    uint32_t index = data->attributeRingIndex >= limit ? 0 : data->attributeRingIndex;
    VXMAttribute& slot = data->attributes[index];
    free(slot.key.exchange(strndup(key, keyLength)));
    VXMUpdateAttributeValue(&slot, value);
    data->attributeRingIndex = index + 1;
}

void VXMAddSessionCustomAttribute(const char* key, const char* value) {
    if (!key || !value || !VXMContextIsInitialized()) return;
    VXMLoggingData* data = &vxmContext.writable->logging;
    VXMContextQueueSync([&] { VXMLoggingAddAttribute(data, key, value, currentSettings()); });
}

bool VXMLoggingSafeHasUserData(const VXMLoggingData* data) {
    return data->userIdentifier.load() || data->userName.load() || data->userEmail.load();
}

void VXMLoggingSafeWriteData(VXMLoggingData* data, VXMFile* file) {
    VXMFileWriteSectionStart(file, "user");
    VXMFileWriteHashStart(file);
    // The user hash stays empty unless at least one of the three fields is set.
    if (VXMLoggingSafeHasUserData(data)) {
        VXMFileWriteHashEntryString(file, "name", data->userName.load());
        VXMFileWriteHashEntryString(file, "id", data->userIdentifier.load());
        VXMFileWriteHashEntryString(file, "email", data->userEmail.load());
    }
    VXMFileWriteHashEnd(file);
    VXMFileWriteSectionEnd(file);

    VXMFileWriteSectionStart(file, "log");
    VXMFileWriteHashStart(file);
    // The ring's write position: once the ring has wrapped, this is where the newest line ends and
    // the oldest begins.
    VXMFileWriteHashEntryUint64(file, "last_offset", data->position.load());
    VXMFileWriteHashEnd(file);
    VXMFileWriteSectionEnd(file);

    // The ring file is moved to the crash log path after the log section is written; a failed
    // rename is only reported on standard error.
    if (data->sessionLogPath && data->crashLogPath &&
        rename(data->sessionLogPath, data->crashLogPath) != 0)
        VXMSafeLogToStderr("[Logging] Unable to rename log log to %s\n", data->crashLogPath);

    VXMFileWriteSectionStart(file, "custom_attributes");
    VXMFileWriteHashStart(file);
    // The count is capped at capacity, and slots with a null key are skipped.
    const uint32_t count = std::min(data->attributeCount.load(), VXMAttributeCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const char* key = data->attributes[i].key.load();
        if (!key) continue;
        VXMFileWriteHashEntryString(file, key, data->attributes[i].value.load());
    }
    VXMFileWriteHashEnd(file);
    VXMFileWriteSectionEnd(file);
}
