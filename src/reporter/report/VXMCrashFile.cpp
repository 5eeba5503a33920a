/*
 * Loads one crash record, a Value dictionary read from a path, and turns it into a packed
 * protobuf-c Session message. isValid checks the record's shape: a line count equal to the
 * schema's expected count, every required section a hash, and arrays with the right element types;
 * the single-field accessors read one entry each and give nullopt when it is missing or of another
 * type. symbolicateWithUUIDMap builds the thread and exception frame lists, moving each address
 * into the image's current load address through the UUID map and naming it with dladdr or the
 * image's own symbol table. packedSession runs that step with an empty map if it has not run yet,
 * then SessionBuilder fills every message from the record into an Arena and packs it;
 * writeVXMFileToPath stores those bytes in a file.
 */
#include "reporter/report/VXMCrashFile.h"
#include "platform/core/Files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <new>

#include "platform/core/Files.h"
#include "reporter/VXMFileRead.h"
#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"

using platform::Value;

namespace {

// ---- Text helpers -------------------------------------------------------

std::string lowerCase(std::string text) {
    // Each byte goes through unsigned char so bytes at or above 0x80 never reach tolower as
    // negative values; UUID and architecture comparisons rely on this lowering.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- Record access ------------------------------------------------------

std::optional<std::string> stringAt(const Value& hash, std::string_view key) {
    // Gives nullopt whenever the entry is not a string, so a number stored under a text key reads
    // as absent.
    if (const std::string* text = hash[key].ifString()) return *text;
    return std::nullopt;
}

std::optional<uint64_t> numberAt(const Value& hash, std::string_view key) {
    const Value& value = hash[key];
    // Only integers count: 3.5 or the text "12" read as absent.
    if (!value.isInteger()) return std::nullopt;
    return value.toUInt64();
}

std::optional<bool> boolAt(const Value& hash, std::string_view key) {
    if (const bool* flag = hash[key].ifBool()) return *flag;
    return std::nullopt;
}

std::optional<std::string> unescapedAt(const Value& hash, std::string_view key) {
    std::optional<std::string> text = stringAt(hash, key);
    // A string that VXMPercentUnescape cannot decode reads as absent, just like a missing one.
    if (!text) return std::nullopt;
    return VXMPercentUnescape(*text);
}

// An empty array passes and a non-array fails; test is a Value predicate applied to each element,
// as in isArrayOf(names, &Value::isString).
bool isArrayOf(const Value& value, bool (Value::*test)() const) {
    const Value::Array* array = value.ifArray();
    if (!array) return false;
    for (const Value& element : *array) {
        if (!(element.*test)()) return false;
    }
    return true;
}

// The sections whose value is a hash.
constexpr const char* kHashSections[] = {
    "schema",  "mach_exception", "signal",    "identity",         "build",         "process_info",
    "host",    "executable",     "exception", "thread_state",     "process_stats", "runtime",
    "storage", "user",           "log",       "custom_attributes"};

// Reads the whole file; nullopt when it cannot be opened or read, or is not
// a regular file (a FIFO would block the reader).
std::optional<std::string> readWholeFile(const std::string& path) {
    return platform::readRegularFile(path);
}

// ---- Message storage ----------------------------------------------------

// Owns everything the generated structures point to while one Session is
// built and packed.
class Arena {
  public:
    // A deque never moves its elements on push_back, so the returned pointer stays valid for the
    // arena's life, and std::string data is nul-terminated.
    char* text(std::string value) {
        texts_.push_back(std::move(value));
        return texts_.back().data();
    }
    ProtobufCBinaryData bytes(std::string value) {
        // The length is taken before the string is moved into text, since the moved-from value can
        // no longer give it.
        size_t length = value.size();
        return {length, reinterpret_cast<uint8_t*>(text(std::move(value)))};
    }
    template <typename T>
    T* make(void (*init)(T*)) {
        // init sets the message's default field values; shared_ptr<void> keeps the right deleter,
        // so each message is destroyed with the arena.
        auto message = std::make_shared<T>();
        init(message.get());
        owned_.push_back(message);
        return message.get();
    }
    template <typename T>
    T** list(std::vector<T*> elements, size_t* count) {
        // The vector sits behind a shared_ptr so its buffer, which the message points into, stays
        // put until the arena is destroyed.
        auto stored = std::make_shared<std::vector<T*>>(std::move(elements));
        owned_.push_back(stored);
        *count = stored->size();
        // An empty list gives nullptr with a count of 0.
        return stored->empty() ? nullptr : stored->data();
    }

  private:
    std::deque<std::string> texts_;
    std::vector<std::shared_ptr<void>> owned_;
};

using Frame = Vexmor__Session__Event__Application__Execution__Thread__Frame;
using Thread = Vexmor__Session__Event__Application__Execution__Thread;
using BinaryImage = Vexmor__Session__Event__Application__Execution__BinaryImage;
using Process = Vexmor__Session__Application__Process;
using CustomAttribute = Vexmor__CustomAttribute;
using DeviceIdentifier = Vexmor__Session__Device__Identifier;

Frame* packFrame(Arena& arena, const VXMStackFrame& source) {
    // symbol and file are set only when present; offset and importance are always marked present.
    Frame* frame = arena.make(vexmor__session__event__application__execution__thread__frame__init);
    frame->pc = source.address();
    if (source.symbol()) frame->symbol = arena.text(*source.symbol());
    if (source.fileName()) frame->file = arena.text(*source.fileName());
    frame->has_offset = 1;
    frame->offset = source.offset();
    frame->has_address_offset = 1;
    frame->address_offset = source.offset();
    frame->has_importance = 1;
    frame->importance = source.importance();
    return frame;
}

Frame** packFrames(Arena& arena, const std::vector<std::shared_ptr<VXMStackFrame>>& frames,
                   size_t* count) {
    // Frames keep their order; the pointer array handed back is owned by the arena.
    std::vector<Frame*> packed;
    packed.reserve(frames.size());
    for (const auto& frame : frames) packed.push_back(packFrame(arena, *frame));
    return arena.list(std::move(packed), count);
}

}  // namespace

// ---- UTF-8 --------------------------------------------------------------

std::string VXMDecodeUTF8Leniently(const uint8_t* bytes, size_t length) {
    // Copies well-formed UTF-8 as it is and puts kReplacement in place of each ill-formed piece,
    // so the result is always valid UTF-8. The output is usually as long as the input but can
    // grow, by three bytes for each single bad byte.
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t need;
        uint8_t low = 0x80, high = 0xBF;  // range of the first continuation byte
        // Lead bytes C2-DF need one continuation byte, E0-EF two and F0-F4 three; 80-C1 and F5-FF
        // can start no sequence and are replaced one byte at a time.
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // The narrowed first continuation ranges refuse overlong forms after E0 and F0 and
            // values past the Unicode maximum after F4.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest well-formed start of a sequence is replaced as one.
        size_t taken = 1;
        bool complete = true;
        for (size_t k = 0; k < need; ++k) {
            // Running out of input cuts the sequence short, so a lone E2 as the last byte becomes
            // one replacement.
            if (i + taken >= length) {
                complete = false;
                break;
            }
            const uint8_t next = bytes[i + taken];
            const uint8_t lo = k == 0 ? low : 0x80;
            const uint8_t hi = k == 0 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
            ++taken;
        }
        // Example: E2 82 41 gives taken = 2 because 41 is no continuation byte, so E2 82 become
        // one replacement and 41 is then read as "A".
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes + i), taken);
        } else {
            out += kReplacement;
        }
        // The position moves by taken only, so the byte that broke a sequence is read again as a
        // new lead.
        i += taken;
    }
    return out;
}

// ---- VXMCrashFile -------------------------------------------------------

std::optional<Value> VXMCrashFile::parse(const std::string& path) {
    // The path constructor stores an empty Value when this gives nullopt, so an unreadable file
    // still yields an object and whether it can be used is left to isValid.
    return VXMFileReadRecordAtPath(path);
}

VXMCrashFile::VXMCrashFile(const std::string& path)
    : record_(parse(path).value_or(Value())), path_(path) {}

VXMCrashFile::VXMCrashFile(Value record, std::string path)
    : record_(std::move(record)), path_(std::move(path)) {}

std::string VXMCrashFile::logFilePath() const {
    // Only the last extension changes: "crash/123.rec" gives "crash/123.vxmlog", and a path
    // without one gets it added.
    return std::filesystem::path(path_).replace_extension("vxmlog").string();
}

bool VXMCrashFile::isValid() const {
    const Value& r = record_;
    if (!r.isDictionary()) return false;
    std::optional<uint64_t> lines = numberAt(r, "file_lines");
    std::optional<uint64_t> expected = numberAt(r["schema"], "expected_lines");
    // A record whose line count differs from the schema's expected count, for example 40 read of
    // 42, is refused, as is one missing either count.
    if (!lines || !expected || *lines != *expected) return false;
    for (const char* name : kHashSections) {
        if (!r[name].isDictionary()) return false;
    }
    if (!isArrayOf(r["external_process_info"], &Value::isDictionary)) return false;
    if (!isArrayOf(r["binary_images"], &Value::isDictionary)) return false;
    if (!isArrayOf(r["thread_names"], &Value::isString)) return false;
    if (!isArrayOf(r["dispatch_queue_names"], &Value::isString)) return false;
    if (!isArrayOf(r["threads"], &Value::isArray)) return false;
    // The dereference cannot fail because the line above proved threads is an array.
    for (const Value& thread : *r["threads"].ifArray()) {
        if (!isArrayOf(thread, &Value::isDictionary)) return false;
    }
    const Value& backtrace = r["exception"]["backtrace"];
    // A null backtrace passes; any other value must be an array of hashes.
    if (!backtrace.isNull() && !isArrayOf(backtrace, &Value::isDictionary)) return false;
    return true;
}

std::string VXMCrashFile::identifier() const {
    return VXMNormalizeUUID(stringAt(record_["identity"], "identifier").value_or(""));
}

std::optional<std::chrono::system_clock::time_point> VXMCrashFile::crashedOnDate() const {
    // ended_at is whole seconds from the system clock's epoch.
    std::optional<uint64_t> seconds = numberAt(record_["identity"], "ended_at");
    if (!seconds) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::seconds(static_cast<int64_t>(*seconds)));
}

std::optional<std::string> VXMCrashFile::bundleVersion() const {
    return stringAt(record_["executable"], "version");
}

std::optional<std::string> VXMCrashFile::bundleShortVersionString() const {
    return stringAt(record_["executable"], "display_version");
}

std::optional<std::string> VXMCrashFile::osVersion() const {
    return stringAt(record_["host"], "os_version");
}

std::optional<std::string> VXMCrashFile::osBuildVersion() const {
    return stringAt(record_["host"], "os_build");
}

std::optional<std::string> VXMCrashFile::objcSelectorName() const {
    return stringAt(record_["runtime"], "objc_selector");
}

std::optional<std::string> VXMCrashFile::deviceId() const {
    return stringAt(record_["identity"], "device_id");
}

std::optional<std::string> VXMCrashFile::vendorId() const {
    return stringAt(record_["identity"], "vendor_id");
}

std::optional<std::string> VXMCrashFile::advertisingId() const {
    return stringAt(record_["identity"], "advertising_id");
}

std::optional<std::string> VXMCrashFile::fontToken() const {
    return stringAt(record_["identity"], "font_token");
}

std::optional<std::string> VXMCrashFile::mainExecutableUUID() const {
    std::optional<std::string> uuid = stringAt(record_["executable"], "uuid");
    if (!uuid) return std::nullopt;
    // Lowered so it compares equal to image UUIDs and processing UUIDs written in another case.
    return lowerCase(*uuid);
}

const std::vector<std::string>& VXMCrashFile::binaryImageUUIDs() const {
    // Built on the first call and cached, so later calls return the same list; images without a
    // uuid string are skipped and the rest keep their order.
    if (!imageUUIDs_) {
        imageUUIDs_.emplace();
        for (const Value& image : sortedBinaryImageData()) {
            if (std::optional<std::string> uuid = stringAt(image, "uuid")) {
                imageUUIDs_->push_back(lowerCase(*uuid));
            }
        }
    }
    return *imageUUIDs_;
}

const Value::Array& VXMCrashFile::sortedBinaryImageData() const {
    static const Value::Array kNone;
    // Gives the record's binary_images array as stored, or a static empty array when it is absent,
    // so callers can loop without a check.
    const Value::Array* images = record_["binary_images"].ifArray();
    return images ? *images : kNone;
}

std::vector<std::pair<std::string, std::string>> VXMCrashFile::customKeys() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const Value::Dictionary* attributes = record_["custom_attributes"].ifDictionary()) {
        // Values that are not strings or fail to unescape are dropped; the rest keep the
        // dictionary's iteration order.
        for (const auto& [key, value] : *attributes) {
            const std::string* text = value.ifString();
            if (!text) continue;
            if (std::optional<std::string> decoded = VXMPercentUnescape(*text)) {
                pairs.emplace_back(key, std::move(*decoded));
            }
        }
    }
    return pairs;
}

Vexmor__Architecture VXMCrashFile::architecture() const {
    static const std::pair<const char*, Vexmor__Architecture> kNames[] = {
        {"armv6", VEXMOR__ARCHITECTURE__ARMV6},   {"armv7", VEXMOR__ARCHITECTURE__ARMV7},
        {"armv7s", VEXMOR__ARCHITECTURE__ARMV7S}, {"x86_64", VEXMOR__ARCHITECTURE__X86_64},
        {"i386", VEXMOR__ARCHITECTURE__X86_32},   {"arm64", VEXMOR__ARCHITECTURE__ARM64},
    };
    std::optional<std::string> name = stringAt(record_["executable"], "architecture");
    // The match is exact and case-sensitive, so "ARM64", an unlisted name or a missing one all
    // give UNKNOWN.
    if (name) {
        for (const auto& [known, value] : kNames) {
            if (*name == known) return value;
        }
    }
    return VEXMOR__ARCHITECTURE__UNKNOWN;
}

// ---- Symbolication ------------------------------------------------------

void VXMCrashFile::symbolicateFrame(VXMStackFrame& frame, const VXMUUIDMap& map,
                                    bool returnAddress) const {
    // A return address points after its call, which may be the first byte
    // of the next function when the call does not return (abort, a throw):
    // the call itself is what names the frame.
    const uint64_t address = frame.address();
    // Address 0 stays 0 to avoid wrapping; otherwise a return address 0x1000 is looked up as
    // 0xFFF.
    const uint64_t lookup = returnAddress && address ? address - 1 : address;
    for (const Value& image : sortedBinaryImageData()) {
        std::optional<uint64_t> base = numberAt(image, "address");
        std::optional<uint64_t> size = numberAt(image, "size");
        // The first image whose range holds the address is the only one used; an image missing its
        // address or size is passed over.
        if (!base || !size || address < *base || address - *base > *size) continue;
        std::optional<std::string> uuid = stringAt(image, "uuid");
        if (!uuid) {
            VXMDebugLog(
                "[Vexmor] [Symbolication] Invalid arguments to "
                "lookupUUID:andBaseAddress:forAddress:");
            return;
        }
        auto current = map.find(lowerCase(*uuid));
        // An image with no entry in the map, such as one not loaded now, leaves the frame with the
        // symbol from the record.
        if (current == map.end()) return;
        // Unsigned arithmetic: an image loaded lower now wraps correctly.
        const uint64_t translated = address - *base + current->second;
        // Example: address 0x10400 in an image recorded at 0x10000 and loaded now at 0x70000
        // translates to 0x70400, and its lookup to 0x703FF.
        const uint64_t translatedLookup = lookup - *base + current->second;
        Dl_info info{};
        // dladdr answers from the images loaded in this process, which is why the translated
        // address is used; a failed lookup leaves the frame unchanged.
        if (dladdr(reinterpret_cast<const void*>(static_cast<uintptr_t>(translatedLookup)),
                   &info) == 0) {
            VXMDebugLog(
                "[Vexmor] [Symbolication] Unable to look up binary image info during "
                "symbolication");
            return;
        }
        if (info.dli_sname) {
            frame.setSymbol(std::string(info.dli_sname));
            // The offset comes from the unadjusted translated address, so it measures to the real
            // return address: a symbol at 0x70300 gives 0x100.
            frame.setOffset(translated - reinterpret_cast<uintptr_t>(info.dli_saddr));
            return;
        }
        // The dynamic table holds exported symbols only: static and internal
        // functions come from the image's own table, read from its file when
        // that file is still the build loaded here.
        const VXMImageSymbols* table = symbolTableOf(reinterpret_cast<uintptr_t>(info.dli_fbase));
        // A missing table, cached as nullptr, or one with another UUID leaves the frame unnamed.
        if (!table || table->uuid() != lowerCase(*uuid)) return;
        // The bias moves runtime addresses into the file's own addresses: with the image at
        // 0x70000 and a first load address of 0, the lookup 0x703FF becomes 0x3FF.
        const uint64_t bias =
            reinterpret_cast<uintptr_t>(info.dli_fbase) - table->firstLoadAddress();
        if (auto symbol = table->lookup(translatedLookup - bias)) {
            frame.setSymbol(symbol->name);
            frame.setOffset(translated - bias - symbol->start);
        }
        // The loop ends at the first image whose range holds the address, whether or not a name
        // was found.
        return;
    }
}

const VXMImageSymbols* VXMCrashFile::symbolTableOf(uint64_t base) const {
    // Results are cached per base, failures as nullptr too, so each image is searched for and read
    // at most once.
    auto cached = symbolTables_.find(base);
    if (cached != symbolTables_.end()) return cached->second.get();
    // The file of the image loaded at `base`; the main program's through
    // /proc, which names the running file even when it was replaced since.
    struct Search {
        uint64_t base;
        std::string path;
        bool found = false;
    } search{base, {}};
    // The lambda captures nothing, so it converts to the C callback type; Search reaches it
    // through the data pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            uint64_t lowest = UINT64_MAX;
            // The lowest PT_LOAD address with its low 12 bits cleared, plus dlpi_addr, gives the
            // object's runtime base, which must equal the base from dladdr.
            for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i)
                if (object->dlpi_phdr[i].p_type == PT_LOAD)
                    lowest =
                        std::min<uint64_t>(lowest, object->dlpi_phdr[i].p_vaddr & ~uint64_t{0xFFF});
            if (lowest == UINT64_MAX || object->dlpi_addr + lowest != s->base) return 0;
            s->path =
                object->dlpi_name && *object->dlpi_name ? object->dlpi_name : "/proc/self/exe";
            s->found = true;
            // Returning 1 stops dl_iterate_phdr at the first match.
            return 1;
        },
        &search);
    std::shared_ptr<const VXMImageSymbols> table;
    // fromFile may give no table; that null result is cached as well.
    if (search.found) table = VXMImageSymbols::fromFile(search.path);
    symbolTables_[base] = table;
    return table.get();
}

std::shared_ptr<VXMStackFrame> VXMCrashFile::frameFromRecord(const Value& source,
                                                             const VXMUUIDMap& map,
                                                             bool returnAddress) const {
    // A missing address or line reads as 0; file and symbol stay as optional values, and
    // symbolication may then replace the symbol and set an offset.
    auto frame = VXMStackFrame::stackFrameWithAddress(numberAt(source, "address").value_or(0));
    frame->setFileName(stringAt(source, "file"));
    frame->setSymbol(stringAt(source, "symbol"));
    frame->setLineNumber(numberAt(source, "line").value_or(0));
    symbolicateFrame(*frame, map, returnAddress);
    return frame;
}

void VXMCrashFile::symbolicateWithUUIDMap(const VXMUUIDMap& map) {
    const std::optional<std::string> main = mainExecutableUUID();
    // Only true when both UUIDs are present and equal ignoring case.
    executablesMatch_ =
        processingExecutableUUID_ && main && lowerCase(*processingExecutableUUID_) == *main;

    // Earlier results are cleared so a second call rebuilds the lists instead of appending to
    // them.
    threads_.clear();
    exceptionFrames_.clear();
    symbolicated_ = true;

    const std::optional<uint64_t> crashed = numberAt(record_, "crashed_thread");
    const Value& names = record_["thread_names"];
    const Value& queues = record_["dispatch_queue_names"];
    if (const Value::Array* threads = record_["threads"].ifArray()) {
        for (size_t i = 0; i < threads->size(); ++i) {
            auto thread = std::make_shared<VXMThread>();
            // The thread whose position equals crashed_thread is the crashed one; without that
            // entry no thread is marked.
            const bool isCrashed = crashed && *crashed == i;
            thread->setCrashed(isCrashed);
            if (const Value::Array* frames = (*threads)[i].ifArray()) {
                for (const Value& source : *frames) {
                    if (!source.isDictionary()) continue;
                    // Below the first frame (the stopped instruction) every
                    // address is a return address.
                    auto frame = frameFromRecord(source, map, thread->frames().size() > 0);
                    if (isCrashed) frame->setImportance(VXMThread::kCrashedImportance);
                    thread->addFrame(std::move(frame));
                }
            }
            // Names and queue names share the thread's index; a missing or non-string entry leaves
            // the thread without one.
            if (const std::string* name = names[i].ifString()) thread->setName(*name);
            if (const std::string* queue = queues[i].ifString()) thread->setQueueName(*queue);
            threads_.push_back(std::move(thread));
        }
    }
    if (const Value::Array* backtrace = record_["exception"]["backtrace"].ifArray()) {
        for (const Value& source : *backtrace) {
            // Backtrace frames are all looked up at their exact address.
            if (source.isDictionary())
                exceptionFrames_.push_back(frameFromRecord(source, map, false));
        }
    }
}

// ---- Report -------------------------------------------------------------

namespace {

using Session = Vexmor__Session;
using User = Vexmor__Session__User;
using Application = Vexmor__Session__Application;
using Organization = Vexmor__Session__Application__Organization;
using OperatingSystem = Vexmor__Session__OperatingSystem;
using Device = Vexmor__Session__Device;
using Event = Vexmor__Session__Event;
using EventDevice = Vexmor__Session__Event__Device;
using EventOperatingSystem = Vexmor__Session__Event__OperatingSystem;
using EventApplication = Vexmor__Session__Event__Application;
using Execution = Vexmor__Session__Event__Application__Execution;
using Signal = Vexmor__Session__Event__Application__Execution__Signal;
using Exception = Vexmor__Session__Event__Application__Execution__Exception;
using Log = Vexmor__Session__Event__Log;

// The Session of one valid record, one function per message. The arena owns
// every piece the messages point to until the session is packed.
class SessionBuilder {
  public:
    // Keeps references to the file and its record, so a builder must not outlive the file it was
    // made from.
    explicit SessionBuilder(const VXMCrashFile& file) : file_(file), record_(file.record()) {}

    std::optional<std::vector<uint8_t>> pack();

  private:
    const Value& section(const char* name) const { return record_[name]; }
    // Shared by the device and the crash event's device.
    uint64_t ramUsed() const;
    // nullopt when the total is missing, so the disk fields are only set when known.
    std::optional<uint64_t> diskTotal() const { return numberAt(section("storage"), "total"); }
    // A missing platform code reads as 0.
    uint64_t platformCode() const { return numberAt(section("host"), "platform_code").value_or(0); }

    void fillSession(Session& session);
    User* user();
    Application* application();
    Process* process();
    Organization* organization();
    OperatingSystem* operatingSystem();
    Device* device();
    DeviceIdentifier** deviceIdentifiers(size_t* count);
    Event* event();
    EventDevice* eventDevice();
    EventOperatingSystem* eventOperatingSystem();
    EventApplication* eventApplication();
    Execution* execution();
    Signal* signal();
    BinaryImage** binaryImages(size_t* count);
    Thread** threads(size_t* count);
    Exception* exception();
    Log* log();

    const VXMCrashFile& file_;
    const Value& record_;
    Arena arena_;
};

// The session lives on the stack while every message it points to lives in the builder's arena, so
// all of it stays valid until pack returns.
std::optional<std::vector<uint8_t>> SessionBuilder::pack() {
    Session session;
    vexmor__session__init(&session);
    fillSession(session);
    // The single event is built after the session fields, and its pointer array lasts until the
    // packing below is done.
    Event* events[] = {event()};
    session.n_events = 1;
    session.events = events;

    // The buffer is sized by protobuf-c's own size pass; a failed allocation becomes nullopt
    // instead of an exception.
    const size_t size = vexmor__session__get_packed_size(&session);
    std::vector<uint8_t> packed;
    try {
        packed.resize(size);
    } catch (const std::bad_alloc&) {
        VXMDebugLog("[Vexmor] [CrashFile] Unable to allocate buffer to seralize protobuf file");
        return std::nullopt;
    }
    // The vector is trimmed to the length pack reports having written.
    packed.resize(vexmor__session__pack(&session, packed.data()));
    return packed;
}

uint64_t SessionBuilder::ramUsed() const {
    const Value& stats = section("process_stats");
    // Missing counts read as 0: active 100, inactive 50 and wired 25 give 175.
    return numberAt(stats, "active").value_or(0) + numberAt(stats, "inactive").value_or(0) +
           numberAt(stats, "wired").value_or(0);
}

void SessionBuilder::fillSession(Session& session) {
    const Value& identity = section("identity");
    // A missing generator becomes empty text; the first matching prefix sets the type, and the
    // enterprise prefixes do not start with the plain ones, so each needs its own entry.
    const std::string generator = stringAt(identity, "generator").value_or("");
    session.generator = arena_.text(generator);
    for (const auto& [prefix, type] :
         {std::pair{"Vexmor iOS", VEXMOR__GENERATOR_TYPE__IOS_SDK},
          std::pair{"Vexmor Enterprise iOS", VEXMOR__GENERATOR_TYPE__IOS_SDK},
          std::pair{"Vexmor Mac", VEXMOR__GENERATOR_TYPE__MACOS_SDK},
          std::pair{"Vexmor Enterprise Mac", VEXMOR__GENERATOR_TYPE__MACOS_SDK}}) {
        if (generator.starts_with(prefix)) {
            session.has_generator_type = 1;
            session.generator_type = type;
            break;
        }
    }
    session.identifier = arena_.bytes(file_.identifier());
    // started_at is always written, as 0 when missing, while ended_at is marked present only when
    // the record has it.
    session.started_at = numberAt(identity, "started_at").value_or(0);
    if (std::optional<uint64_t> ended = numberAt(identity, "ended_at")) {
        session.has_ended_at = 1;
        session.ended_at = *ended;
    }
    // Every session built here comes from a crash record, so crashed is always set.
    session.has_crashed = 1;
    session.crashed = 1;
    session.user = user();
    session.app = application();
    session.os = operatingSystem();
    session.device = device();
}

User* SessionBuilder::user() {
    const Value& source = section("user");
    auto* user = arena_.make(vexmor__session__user__init);
    // The id is always written, as empty text when missing or undecodable, while name and email
    // appear only when decodable.
    user->identifier = arena_.text(unescapedAt(source, "id").value_or(""));
    if (auto name = unescapedAt(source, "name")) user->name = arena_.text(*name);
    if (auto email = unescapedAt(source, "email")) user->email = arena_.text(*email);
    return user;
}

Application* SessionBuilder::application() {
    const Value& executable = section("executable");
    auto* app = arena_.make(vexmor__session__application__init);
    app->identifier = arena_.text(stringAt(executable, "bundle_id").value_or(""));
    app->version = arena_.text(stringAt(executable, "version").value_or(""));
    if (auto shown = stringAt(executable, "display_version"))
        app->display_version = arena_.text(*shown);
    app->has_delivery_mechanism = 1;
    // A missing encrypted flag counts as not encrypted and gives the developer mechanism.
    app->delivery_mechanism = boolAt(executable, "encrypted").value_or(false)
                                  ? VEXMOR__DELIVERY_MECHANISM__APP_STORE
                                  : VEXMOR__DELIVERY_MECHANISM__DEVELOPER;
    if (auto install = unescapedAt(section("identity"), "install_id"))
        app->installation_uuid = arena_.text(*install);
    if (auto platform = unescapedAt(executable, "dev_platform"))
        app->development_platform = arena_.text(*platform);
    if (auto version = unescapedAt(executable, "dev_platform_version"))
        app->development_platform_version = arena_.text(*version);
    app->process = process();
    app->organization = organization();
    return app;
}

Process* SessionBuilder::process() {
    const Value& processInfo = section("process_info");
    auto* process = arena_.make(vexmor__session__application__process__init);
    if (auto path = stringAt(section("executable"), "path")) process->path = arena_.text(*path);
    if (auto name = stringAt(processInfo, "name")) process->name = arena_.text(*name);
    // A missing pid reads as 0, and the cast keeps only the low 32 bits.
    process->pid = static_cast<uint32_t>(numberAt(processInfo, "pid").value_or(0));
    if (auto parent = numberAt(processInfo, "parent_pid")) {
        process->has_parent_process_id = 1;
        process->parent_process_id = static_cast<uint32_t>(*parent);
    }
    if (auto parent = stringAt(processInfo, "parent_name"))
        process->parent_process_name = arena_.text(*parent);
    return process;
}

Organization* SessionBuilder::organization() {
    auto* organization = arena_.make(vexmor__session__application__organization__init);
    if (auto apiKey = stringAt(section("identity"), "api_key"))
        organization->api_key = arena_.text(*apiKey);
    return organization;
}

OperatingSystem* SessionBuilder::operatingSystem() {
    auto* os = arena_.make(vexmor__session__operating_system__init);
    // The numeric code is used as the enum value as it is.
    os->platform = static_cast<Vexmor__Platform>(static_cast<int>(platformCode()));
    os->version = arena_.text(file_.osVersion().value_or(""));
    if (auto build = file_.osBuildVersion()) os->build_version = arena_.text(*build);
    return os;
}

Device* SessionBuilder::device() {
    const Value& host = section("host");
    const Value& processInfo = section("process_info");
    // Simulator status comes from the platform code alone and sets both the state bit and the
    // simulator field.
    const bool simulator = platformCode() == VEXMOR__PLATFORM__IPHONE_SIMULATOR;
    auto* device = arena_.make(vexmor__session__device__init);
    device->arch = file_.architecture();
    if (auto model = stringAt(host, "model")) device->model = arena_.text(*model);
    if (auto cores = numberAt(host, "cores")) {
        device->has_cores = 1;
        device->cores = static_cast<uint32_t>(*cores);
    }
    if (auto locale = stringAt(host, "locale")) device->language = arena_.text(*locale);
    // Each present true flag adds its bit; missing flags count as false, so a record with none
    // gives state 0.
    uint32_t state = 0;
    if (boolAt(host, "vendor_internal").value_or(false))
        state |= VEXMOR__DEVICE_STATE__VENDOR_INTERNAL;
    if (boolAt(host, "jailbroken").value_or(false)) state |= VEXMOR__DEVICE_STATE__JAILBROKEN;
    if (boolAt(processInfo, "debugger").value_or(false))
        state |= VEXMOR__DEVICE_STATE__DEBUGGER_ATTACHED;
    if (boolAt(processInfo, "dyld_insert").value_or(false))
        state |= VEXMOR__DEVICE_STATE__COMPROMISED_LIBRARIES;
    if (simulator) state |= VEXMOR__DEVICE_STATE__IS_SIMULATOR;
    device->has_state = 1;
    device->state = state;
    device->has_simulator = 1;
    device->simulator = simulator;
    device->has_ram = 1;
    // Total RAM is used plus free: 175 used and 825 free give 1000.
    device->ram = ramUsed() + numberAt(section("process_stats"), "freeMem").value_or(0);
    if (auto total = diskTotal()) {
        device->has_disk_space = 1;
        device->disk_space = *total;
    }
    if (auto id = file_.deviceId()) {
        // The identifier field holds the id hashed with the identity's api_key as salt, while udid
        // carries the id as it is.
        const std::string apiKey = stringAt(section("identity"), "api_key").value_or("");
        device->has_identifier = 1;
        device->identifier = arena_.bytes(VXMHashSaltedNSString(*id, apiKey));
        device->has_udid = 1;
        device->udid = arena_.bytes(*id);
    }
    device->identifiers = deviceIdentifiers(&device->n_identifiers);
    return device;
}

DeviceIdentifier** SessionBuilder::deviceIdentifiers(size_t* count) {
    std::vector<DeviceIdentifier*> identifiers;
    // Missing values add no entry, so the list holds only present identifiers, in the fixed order
    // below.
    auto add = [&](Vexmor__DeviceIdentifierType key, const std::optional<std::string>& value) {
        if (!value) return;
        auto* entry = arena_.make(vexmor__session__device__identifier__init);
        entry->key = key;
        entry->value = arena_.text(*value);
        identifiers.push_back(entry);
    };
    add(VEXMOR__DEVICE_IDENTIFIER_TYPE__IOS_UDID, file_.deviceId());
    add(VEXMOR__DEVICE_IDENTIFIER_TYPE__IOS_VENDOR_IDENTIFIER, file_.vendorId());
    add(VEXMOR__DEVICE_IDENTIFIER_TYPE__IOS_ADVERTISING_IDENTIFIER, file_.advertisingId());
    add(VEXMOR__DEVICE_IDENTIFIER_TYPE__TESTER_DEVICE_TOKEN, file_.fontToken());
    return arena_.list(std::move(identifiers), count);
}

Event* SessionBuilder::event() {
    auto* event = arena_.make(vexmor__session__event__init);
    // The event time is the record's ended_at, 0 when missing.
    event->timestamp = numberAt(section("identity"), "ended_at").value_or(0);
    event->type = arena_.text("crash");
    event->device = eventDevice();
    event->os = eventOperatingSystem();
    event->app = eventApplication();
    event->log = log();
    return event;
}

EventDevice* SessionBuilder::eventDevice() {
    const Value& host = section("host");
    auto* device = arena_.make(vexmor__session__event__device__init);
    const Value& battery = host["battery_level"];
    // A number is taken as it is; text must parse completely, so "0.75" gives 0.75 while "75%"
    // gives 0.
    double level = battery.toDouble().value_or(0);
    if (const std::string* text = battery.ifString()) {
        level = 0;
        const char* end = text->data() + text->size();
        std::from_chars_result parsed = std::from_chars(text->data(), end, level);
        if (parsed.ec != std::errc() || parsed.ptr != end) level = 0;
    }
    device->has_battery_level = 1;
    device->battery_level = static_cast<float>(level);
    if (auto charging = numberAt(host, "charging_state")) {
        device->has_battery_velocity = 1;
        device->battery_velocity = static_cast<int32_t>(*charging);
    }
    if (auto orientation = numberAt(host, "device_orientation")) {
        device->has_orientation = 1;
        device->orientation = static_cast<uint32_t>(*orientation);
    }
    if (auto proximity = boolAt(host, "proximity_on")) {
        device->has_proximity_on = 1;
        device->proximity_on = *proximity;
    }
    device->has_ram_used = 1;
    device->ram_used = ramUsed();
    if (auto total = diskTotal()) {
        const uint64_t diskFree = numberAt(section("storage"), "free").value_or(0);
        device->has_disk_used = 1;
        // Used space is total minus free and never below 0: 64 total and 10 free give 54, and a
        // missing free count makes all of it used.
        device->disk_used = diskFree < *total ? *total - diskFree : 0;
    }
    return device;
}

EventOperatingSystem* SessionBuilder::eventOperatingSystem() {
    auto* os = arena_.make(vexmor__session__event__operating_system__init);
    std::vector<Process*> processes;
    // The dereference relies on isValid having proved external_process_info an array, which
    // packedSession checks before building.
    for (const Value& entry : *section("external_process_info").ifArray()) {
        auto* other = arena_.make(vexmor__session__application__process__init);
        if (auto name = stringAt(entry, "name")) other->name = arena_.text(*name);
        other->pid = static_cast<uint32_t>(numberAt(entry, "pid").value_or(0));
        processes.push_back(other);
    }
    os->processes = arena_.list(std::move(processes), &os->n_processes);
    return os;
}

EventApplication* SessionBuilder::eventApplication() {
    const Value& host = section("host");
    auto* app = arena_.make(vexmor__session__event__application__init);
    if (auto background = boolAt(host, "is_backgrounded")) {
        app->has_background = 1;
        app->background = *background;
    }
    if (auto orientation = numberAt(host, "ui_orientation")) {
        app->has_ui_orientation = 1;
        app->ui_orientation = static_cast<uint32_t>(*orientation);
    }
    std::vector<CustomAttribute*> attributes;
    // customKeys returns a temporary that lives for the whole loop, and the arena copies each key
    // and value.
    for (auto& [key, value] : file_.customKeys()) {
        auto* attribute = arena_.make(vexmor__custom_attribute__init);
        attribute->key = arena_.text(key);
        attribute->value = arena_.text(value);
        attributes.push_back(attribute);
    }
    app->custom_attributes = arena_.list(std::move(attributes), &app->n_custom_attributes);
    app->execution = execution();
    return app;
}

Execution* SessionBuilder::execution() {
    auto* execution = arena_.make(vexmor__session__event__application__execution__init);
    execution->signal = signal();
    execution->binaries = binaryImages(&execution->n_binaries);
    execution->threads = threads(&execution->n_threads);
    execution->exception = exception();
    return execution;
}

// The signal when it has a name, else the Mach exception it came from.
Signal* SessionBuilder::signal() {
    auto* signal = arena_.make(vexmor__session__event__application__execution__signal__init);
    const Value& source = section("signal");
    // A named signal fills every field from the signal section; the Mach values are read only when
    // the name is missing.
    if (auto name = stringAt(source, "name")) {
        signal->name = arena_.text(*name);
        signal->code = arena_.text(stringAt(source, "code_name").value_or(""));
        signal->address = numberAt(source, "address").value_or(0);
        return signal;
    }
    const Value& mach = section("mach_exception");
    signal->name = arena_.text(stringAt(mach, "name").value_or(""));
    std::optional<std::string> code = stringAt(mach, "code_name");
    if (!code) {
        // Without a code name the numeric code is written as decimal text, 2 giving "2", and a
        // missing one as empty text.
        if (auto number = numberAt(mach, "code")) code = std::to_string(*number);
    }
    signal->code = arena_.text(code.value_or(""));
    signal->address = numberAt(mach, "subcode").value_or(0);
    return signal;
}

BinaryImage** SessionBuilder::binaryImages(size_t* count) {
    // Every image is tagged with the main executable's architecture.
    const Vexmor__Architecture arch = file_.architecture();
    std::vector<BinaryImage*> binaries;
    for (const Value& image : file_.sortedBinaryImageData()) {
        auto* binary =
            arena_.make(vexmor__session__event__application__execution__binary_image__init);
        binary->base_address = numberAt(image, "address").value_or(0);
        binary->size = numberAt(image, "size").value_or(0);
        binary->name = arena_.text(stringAt(image, "path").value_or(""));
        if (auto uuid = stringAt(image, "uuid")) {
            binary->has_uuid = 1;
            // UUIDs are stored as lowercase text bytes, matching the form used in symbolication.
            binary->uuid = arena_.bytes(lowerCase(*uuid));
        }
        binary->has_arch = 1;
        binary->arch = arch;
        binaries.push_back(binary);
    }
    return arena_.list(std::move(binaries), count);
}

Thread** SessionBuilder::threads(size_t* count) {
    const std::optional<std::string> selector = file_.objcSelectorName();
    std::vector<Thread*> threads;
    // The thread list comes from symbolicateWithUUIDMap, which packedSession makes sure has run.
    for (const auto& source : file_.threads()) {
        auto* thread = arena_.make(vexmor__session__event__application__execution__thread__init);
        if (source->name()) thread->name = arena_.text(*source->name());
        if (source->queueName()) thread->alternate_name = arena_.text(*source->queueName());
        thread->importance = source->importance();
        // Only the crashed thread carries the selector name.
        if (source->crashed() && selector) thread->objc_selector_name = arena_.text(*selector);
        thread->frames = packFrames(arena_, source->frames(), &thread->n_frames);
        threads.push_back(thread);
    }
    return arena_.list(std::move(threads), count);
}

Exception* SessionBuilder::exception() {
    auto* exception = arena_.make(vexmor__session__event__application__execution__exception__init);
    const Value& source = section("exception");
    // Without a name the exception message stays empty but is still attached.
    if (auto name = stringAt(source, "name")) {
        exception->type = arena_.text(*name);
        if (auto reason = unescapedAt(source, "reason")) exception->reason = arena_.text(*reason);
        exception->frames = packFrames(arena_, file_.exceptionBacktrace(), &exception->n_frames);
    }
    return exception;
}

// The log ring, oldest bytes first; none without the ring file or its offset.
Log* SessionBuilder::log() {
    std::optional<uint64_t> lastOffset = numberAt(section("log"), "last_offset");
    std::optional<std::string> ring =
        lastOffset ? readWholeFile(file_.logFilePath()) : std::nullopt;
    if (!ring) return nullptr;
    // An offset past the end (a ring shrunk or cut after the crash) reads
    // the file in its stored order.
    const size_t split = static_cast<size_t>(std::min<uint64_t>(*lastOffset, ring->size()));
    // The bytes after the offset are the oldest, so ring "xyzabc" with last_offset 3 becomes
    // "abcxyz".
    std::string ordered = ring->substr(split) + ring->substr(0, split);
    auto* log = arena_.make(vexmor__session__event__log__init);
    // Cutting the ring at a byte offset can split a multi-byte character at the seam, which the
    // lenient decode replaces instead of passing on.
    log->content = arena_.text(
        VXMDecodeUTF8Leniently(reinterpret_cast<const uint8_t*>(ordered.data()), ordered.size()));
    return log;
}

}  // namespace

std::optional<std::vector<uint8_t>> VXMCrashFile::packedSession() {
    // An invalid record is refused before any symbolication work.
    if (!isValid()) return std::nullopt;
    // A record that was never symbolicated still reports its frames.
    if (!symbolicated_) symbolicateWithUUIDMap({});
    // The builder and its arena are temporaries, freed once the bytes have been copied into the
    // returned vector.
    return SessionBuilder(*this).pack();
}

bool VXMCrashFile::writeVXMFileToPath(const std::string& path) {
    std::optional<std::vector<uint8_t>> packed = packedSession();
    if (!packed) return false;
    // O_TRUNC replaces any earlier file at the path, and a new file gets the private mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, VXMPrivateFileMode);
    if (fd < 0) {
        VXMDebugLog("[Vexmor] Protobuf write failed.  Wrote %zd/%zd (%d)", ssize_t{0},
                    static_cast<ssize_t>(packed->size()), errno);
        return false;
    }
    ssize_t written = 0;
    int error = 0;
    // Writes continue until every byte is out; EINTR is retried, and a zero-byte write counts as a
    // failure so the loop cannot spin.
    while (static_cast<size_t>(written) < packed->size()) {
        ssize_t n = write(fd, packed->data() + written, packed->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errno;
            break;
        }
        written += n;
    }
    // A failed close also fails the write, and the partly written file is left in place.
    const bool closed = close(fd) == 0;
    if (static_cast<size_t>(written) != packed->size() || !closed) {
        VXMDebugLog("[Vexmor] Protobuf write failed.  Wrote %zd/%zd (%d)", written,
                    static_cast<ssize_t>(packed->size()), error ? error : errno);
        return false;
    }
    return true;
}
