#include "reporter/VXMException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

#include "reporter/VXMContext.h"
#include "reporter/VXMSafe.h"

namespace {

// Room for the exception that ends the process, set aside at start: when it
// is std::bad_alloc the heap is exhausted and the terminate handler can
// allocate nothing, yet the record must name it.
struct UncaughtStorage {
    char name[256];
    char reason[VXMStringLimit + 1];
    VXMFrame frames[128];
    // What the C++ library would have printed, said after the record.
    char message[1024];
    std::atomic<bool> messagePending{false};
};
UncaughtStorage uncaught;

bool isUncaughtStorage(const void* p) {
    return p == uncaught.name || p == uncaught.reason || p == uncaught.frames;
}

void release(void* p) {
    if (!isUncaughtStorage(p)) free(p);
}

void freeFrames(VXMFrame* frames, uint32_t count) {
    if (!frames || isUncaughtStorage(frames)) return;
    for (uint32_t i = 0; i < count; ++i) {
        free(const_cast<char*>(frames[i].symbol));
        free(const_cast<char*>(frames[i].fileName));
    }
    free(frames);
}

// Copies as much of `text` as fits, ending on a character boundary.
void copyCut(char* out, size_t capacity, const char* text) {
    const size_t length = VXMUTF8PrefixLength(text, strlen(text), capacity - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

// Appends `text` to the terminated string in `out`, cut to the capacity.
void append(char* out, size_t capacity, const char* text) {
    size_t used = strlen(out);
    while (*text && used + 1 < capacity) out[used++] = *text++;
    out[used] = '\0';
}

// Demangles the plain class names exceptions mostly have ("St9bad_alloc",
// "N3app5ErrorE") into `out` without allocating; false for any other form.
bool demangleClassName(const char* mangled, char* out, size_t capacity) {
    out[0] = '\0';
    const char* p = mangled;
    const bool nested = *p == 'N';
    if (nested) ++p;
    if (p[0] == 'S' && p[1] == 't') {
        append(out, capacity, "std");
        p += 2;
    }
    bool any = out[0] != '\0';
    while (*p >= '1' && *p <= '9') {
        size_t length = 0;
        while (*p >= '0' && *p <= '9') length = length * 10 + static_cast<size_t>(*p++ - '0');
        if (strnlen(p, length) < length) return false;
        if (any) append(out, capacity, "::");
        const size_t used = strlen(out);
        const size_t room = capacity - 1 - used;
        const size_t n = length < room ? length : room;
        memcpy(out + used, p, n);
        out[used + n] = '\0';
        p += length;
        any = true;
    }
    if (nested && *p++ != 'E') return false;
    return any && *p == '\0';
}

// The type of the exception being handled, demangled, into `out`. The C++
// library's demangler allocates; without a heap the plain forms are
// demangled here, any other stays mangled.
void currentExceptionTypeName(char* out, size_t capacity) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
        copyCut(out, capacity, "std::terminate");
        return;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (status == 0 && demangled)
        copyCut(out, capacity, demangled);
    else if (!demangleClassName(type->name(), out, capacity))
        copyCut(out, capacity, type->name());
    free(demangled);
}

// The what() of the exception being handled; null for one that is no
// std::exception. Rethrowing the caught exception allocates nothing.
const char* currentExceptionWhat() {
    if (!abi::__cxa_current_exception_type()) return nullptr;
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return nullptr;
}

// What the C++ library's own terminate handler prints, for the exception
// named in `uncaught.name`, kept to be said after the record.
void composeTerminateMessage(const char* what) {
    uncaught.message[0] = '\0';
    const size_t capacity = sizeof(uncaught.message);
    if (!abi::__cxa_current_exception_type()) {
        append(uncaught.message, capacity, "terminate called without an active exception\n");
        return;
    }
    append(uncaught.message, capacity, "terminate called after throwing an instance of '");
    append(uncaught.message, capacity, uncaught.name);
    append(uncaught.message, capacity, "'\n");
    if (what) {
        append(uncaught.message, capacity, "  what():  ");
        append(uncaught.message, capacity, what);
        append(uncaught.message, capacity, "\n");
    }
}

}  // namespace

void VXMExceptionInitialize(VXMExceptionData* data) {
    // The first backtrace loads the unwinder; do it now rather than while
    // the process is going down.
    void* warm[1];
    backtrace(warm, 1);
    std::terminate_handler previous = std::set_terminate(VXMExceptionHandler);
    data->previousHandler = previous == VXMExceptionHandler ? nullptr : previous;
}

void VXMRecordException(VXMExceptionData* data, const char* name, const char* reason,
                        VXMFrame* frames, uint32_t count) {
    if (!data) {
        freeFrames(frames, count);
        return;
    }
    // The crash handler reads without a lock: hide the frames while they
    // change, then publish the count.
    uint32_t oldCount = data->frameCount.exchange(0);
    VXMFrame* oldFrames = data->frames.exchange(frames);
    data->frameCount.store(frames ? count : 0);
    freeFrames(oldFrames, oldCount);
    release(data->name.exchange(name ? strdup(name) : nullptr));
    std::string cut = reason ? std::string(reason) : std::string();
    cut.resize(VXMEscapedPrefixLength(cut.data(), cut.size(), VXMStringLimit));
    release(data->reason.exchange(reason ? strdup(cut.c_str()) : nullptr));
}

void VXMExceptionRecordCurrent(VXMExceptionData* data) {
    // Into the storage set aside, without allocating: this runs as the
    // process goes down, perhaps for want of memory.
    currentExceptionTypeName(uncaught.name, sizeof(uncaught.name));
    const char* what = currentExceptionWhat();
    if (!abi::__cxa_current_exception_type())
        VXMPercentEscapeInto("terminate called without an active exception", uncaught.reason,
                             sizeof(uncaught.reason));
    else
        VXMPercentEscapeInto(what ? what : "", uncaught.reason, sizeof(uncaught.reason));
    void* addresses[std::size(uncaught.frames)];
    const int count = backtrace(addresses, static_cast<int>(std::size(addresses)));
    // Hidden while they change, as in VXMRecordException.
    uint32_t oldCount = data->frameCount.exchange(0);
    VXMFrame* oldFrames = data->frames.exchange(nullptr);
    freeFrames(oldFrames, oldCount);
    for (int i = 0; i < count; ++i) {
        uncaught.frames[i] = VXMFrame();
        uncaught.frames[i].address = reinterpret_cast<uintptr_t>(addresses[i]);
    }
    data->frames.store(uncaught.frames);
    data->frameCount.store(count > 0 ? static_cast<uint32_t>(count) : 0);
    release(data->name.exchange(uncaught.name));
    release(data->reason.exchange(uncaught.reason));

    composeTerminateMessage(what);
}

void VXMExceptionSafeSayTerminateMessage() {
    if (uncaught.messagePending.exchange(false)) VXMSafeLogToStderr("%s", uncaught.message);
}

void VXMExceptionHandler() {
    VXMWritableContext* writable = vxmContext.writable;
    std::terminate_handler previous = nullptr;
    if (writable) {
        VXMExceptionRecordCurrent(&writable->exception);
        previous = writable->exception.previousHandler;
    }
    if (previous == __gnu_cxx::__verbose_terminate_handler) {
        // Said by the signal handler once the record is written: standard
        // error may be a terminal whose output is stopped, and the record
        // comes first.
        uncaught.messagePending.store(true);
    } else if (previous && previous != VXMExceptionHandler) {
        // A handler is skipped only when it is known to be one that must not
        // run twice; an unknown one (no symbol) still runs.
        bool skip = false;
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(previous), &info) && info.dli_sname)
            skip = strcmp(info.dli_sname, "TFHandleExceptions") == 0;
        if (!skip) previous();
    }
    abort();
}

void VXMRecordCustomException(const std::string& name, const std::string& reason,
                              const std::vector<VXMStackFrameInput>& frames) {
    if (!VXMContextIsInitialized()) return;
    VXMContextQueueSync([&] {
        VXMFrame* copies = nullptr;
        if (!frames.empty()) {
            copies = static_cast<VXMFrame*>(calloc(frames.size(), sizeof(VXMFrame)));
            for (size_t i = 0; copies && i < frames.size(); ++i) {
                copies[i].address = frames[i].address;
                copies[i].symbol = strdup(frames[i].symbol.c_str());
                copies[i].fileName = strdup(frames[i].fileName.c_str());
                copies[i].lineNumber = frames[i].lineNumber;
            }
        }
        VXMRecordException(&vxmContext.writable->exception, name.c_str(),
                           VXMPercentEscape(reason).c_str(), copies,
                           copies ? static_cast<uint32_t>(frames.size()) : 0);
    });
}

void VXMExceptionSafeWriteData(const VXMExceptionData* data, VXMFile* file) {
    VXMFileWriteSectionStart(file, "exception");
    VXMFileWriteHashStart(file);
    const char* name = data ? data->name.load() : nullptr;
    const char* reason = data ? data->reason.load() : nullptr;
    uint32_t count = data ? data->frameCount.load() : 0;
    const VXMFrame* frames = data ? data->frames.load() : nullptr;
    if (!frames) count = 0;
    if (name || reason || count) {
        VXMFileWriteHashEntryString(file, "name", name);
        VXMFileWriteHashEntryString(file, "reason", reason);
        if (count) {
            VXMFileWriteHashKey(file, "backtrace");
            VXMFileWriteArrayStart(file);
            for (uint32_t i = 0; i < count; ++i) VXMFrameSafeWriteData(&frames[i], file);
            VXMFileWriteArrayEnd(file);
        }
    }
    VXMFileWriteHashEnd(file);
    VXMFileWriteSectionEnd(file);
}

void VXMExceptionCheckHandlers() {
    std::terminate_handler current = std::get_terminate();
    if (current == VXMExceptionHandler) return;
    VXMLookupFunctionPointer(
        reinterpret_cast<const void*>(current), [](const char* symbol, const char* image) {
            VXMDebugLog("[Vexmor] Warning: NSUncaughtExceptionHandler is '%s' in '%s'",
                        symbol ? symbol : "(null)", image ? image : "(null)");
        });
}
