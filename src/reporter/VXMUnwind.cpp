/*
 * Copies a thread's registers out of a signal context and walks its call stack one frame per call.
 * Every stack or image read goes through VXMReadMemory, which can report failure, and all buffers
 * are fixed and on the stack. A cursor set up by VXMUnwindSafeContextInit yields the interrupted
 * pc first. Each later step tries, in order, a return from a call to a non-executable address,
 * then DWARF call-frame rules from the image's .eh_frame (found through .eh_frame_hdr), then the
 * saved frame-pointer chain. Stack bounds taken from /proc/self/maps stop the walk. The call-frame
 * path exists only on x86-64.
 */
#include "reporter/VXMUnwind.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reporter/VXMSafe.h"

#if defined(__x86_64__)
// Printable names for the record's slots, in the order VXMThreadStateFromContext fills them; slot
// 6 is rbp, 7 is rsp and 16 is rip, which the PC, FP and SP getters below read.
const char* const VXMRegisterNames[VXMRegisterCount] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",    "rsp", "r8", "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs",  "fs", "gs"};

// Slot i of the record receives the register listed at position i of `order`, so the record
// follows VXMRegisterNames; slots 18 to 20 are cut from the packed segment word.
void VXMThreadStateFromContext(VXMThreadState* state, const ucontext_t* context) {
    const greg_t* g = context->uc_mcontext.gregs;
    static const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                                REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
    for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
        state->registers[i] = static_cast<uint64_t>(g[order[i]]);
    // cs, gs and fs share one word, 16 bits each from the low end.
    auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    // Example: a word of 0x0000002B00000033 gives cs 0x33 in slot 18, fs 0x2B in slot 19 and gs 0
    // in slot 20.
    state->registers[18] = segments & 0xFFFF;
    state->registers[19] = (segments >> 32) & 0xFFFF;
    state->registers[20] = (segments >> 16) & 0xFFFF;
}

uint64_t VXMThreadStatePC(const VXMThreadState* state) {
    return state->registers[16];
}
uint64_t VXMThreadStateFP(const VXMThreadState* state) {
    return state->registers[6];
}
uint64_t VXMThreadStateSP(const VXMThreadState* state) {
    return state->registers[7];
}
#elif defined(__aarch64__)
const char* const VXMRegisterNames[VXMRegisterCount] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11",
    "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
    "x24", "x25", "x26", "x27", "x28", "fp",  "lr",  "sp",  "pc",  "cpsr"};

// Slots 0 to 30 take x0 to x30, named fp and lr at 29 and 30, then sp, pc and pstate, matching
// VXMRegisterNames.
void VXMThreadStateFromContext(VXMThreadState* state, const ucontext_t* context) {
    const auto& m = context->uc_mcontext;
    for (int i = 0; i < 31; ++i) state->registers[i] = m.regs[i];
    state->registers[31] = m.sp;
    state->registers[32] = m.pc;
    state->registers[33] = m.pstate;
}

uint64_t VXMThreadStatePC(const VXMThreadState* state) {
    return state->registers[32];
}
uint64_t VXMThreadStateFP(const VXMThreadState* state) {
    return state->registers[29];
}
uint64_t VXMThreadStateSP(const VXMThreadState* state) {
    return state->registers[31];
}
#endif

// ---- Stack bounds -----------------------------------------------------------

namespace {

// Reads lowercase hex digits only and leaves `p` on the first other character: "7ffd1000-7ffd2000"
// yields 0x7ffd1000 with `p` on the '-'.
uint64_t parseHex(const char*& p, const char* end) {
    uint64_t value = 0;
    for (; p < end; ++p) {
        char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

namespace {

// Calls `visit(low, high, permissions)` for each mapping of /proc/self/maps
// in address order until it answers true; false when the file cannot be
// read. Signal-safe: one small buffer on the stack.
template <class Visit>
bool forEachMapping(Visit visit) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t used = 0;
    bool done = false;
    while (!done) {
        // New bytes go after any unfinished line kept from the previous pass.
        ssize_t n = read(fd, buffer + used, sizeof(buffer) - used);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error stops the scan; the function still reports success.
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        size_t consumed = 0;
        while (!done) {
            const char* line = buffer + consumed;
            const char* end = static_cast<const char*>(memchr(line, '\n', used - consumed));
            if (!end) break;
            // `consumed` moves past the line before it is parsed, so the `continue` for a line
            // without a '-' skips that line.
            consumed = static_cast<size_t>(end - buffer) + 1;
            // "start-end perms ..."
            const char* p = line;
            uint64_t low = parseHex(p, end);
            if (p >= end || *p != '-') continue;
            ++p;
            uint64_t high = parseHex(p, end);
            const char none[4] = {'-', '-', '-', '-'};
            // `p` sits on the space before the permissions; fewer than four characters after it
            // pass "----", so index reads in the callbacks stay inside the line and find no
            // permission.
            done = visit(low, high, end - p > 4 ? p + 1 : none);
        }
        // A full buffer with no newline can never complete a line, so the scan stops instead of
        // looping.
        if (consumed == 0 && used == sizeof(buffer)) break;  // a line longer than the buffer
        // The unfinished tail moves to the front so the next read can complete it.
        memmove(buffer, buffer + consumed, used - consumed);
        used -= consumed;
    }
    close(fd);
    return true;
}

}  // namespace

uint64_t VXMStackTopForAddress(uint64_t address) {
    // An overflowed stack leaves the pointer in the guard below the stack
    // or in the gap the kernel keeps under it: the stack is then the first
    // readable mapping above, within this distance.
    constexpr uint64_t kGuardReach = 2u << 20;
    // If no mapping qualifies, UINT64_MAX stays, and every check against the top then passes.
    uint64_t top = UINT64_MAX;
    forEachMapping([&](uint64_t low, uint64_t high, const char* permissions) {
        // Mappings that end at or below the address are skipped.
        if (high <= address) return false;
        const bool readable = permissions[0] == 'r';
        if (readable && (low <= address || low - address <= kGuardReach)) top = high;
        // The search stops at the first readable mapping at or above the address, or at an
        // unreadable one starting above it. An unreadable mapping that contains the address, such
        // as a guard page, lets the search go on.
        return readable || low > address;
    });
    return top;
}

bool VXMAddressIsExecutable(uint64_t address) {
    bool executable = false;
    forEachMapping([&](uint64_t low, uint64_t high, const char* permissions) {
        if (high <= address) return false;
        // Only the first mapping not wholly below the address decides; if it starts above the
        // address, the address lies in a gap and is not executable.
        executable = low <= address && permissions[2] == 'x';
        return true;
    });
    return executable;
}

// ---- Call-frame information -------------------------------------------------

#if defined(__x86_64__)
namespace {

// DWARF numbers on x86-64: 7 is rsp, 6 is rbp and 16 is the return-address column.
constexpr unsigned kRegRSP = 7;
constexpr unsigned kRegRBP = 6;
constexpr unsigned kReturnColumn = 16;
// The longest CIE or FDE we copy; longer ones fall back to frame pointers.
constexpr size_t kEntryLimit = 4096;

// Bytes copied out of an image, read with bounds checks; `origin` is where
// the first byte lives in memory, for pc-relative values.
struct Bytes {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t origin;
    const uint8_t* start;
    // Failure is sticky: after the first short read every reader returns zero and `ok` stays
    // false, so a run of reads needs one check at its end.
    bool ok = true;

    // The memory address of the byte under `p`; for a CIE copied from 0x5000, the byte at start +
    // 4 is at 0x5004.
    uint64_t address() const { return origin + static_cast<uint64_t>(p - start); }
    bool need(size_t n) {
        if (!ok || static_cast<size_t>(end - p) < n) ok = false;
        return ok;
    }
    template <typename T>
    T fixed() {
        T value{};
        if (!need(sizeof(T))) return value;
        memcpy(&value, p, sizeof(T));
        p += sizeof(T);
        return value;
    }
    // Unsigned LEB128, 7 bits per byte, low group first; bits beyond 64 are dropped. The bytes E5
    // 8E 26 give 624485.
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!need(1)) return 0;
            uint8_t byte = *p++;
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
        }
    }
    // Signed LEB128: the single byte 0x7F has bit 6 set, so it is sign-extended to -1.
    int64_t sleb() {
        uint64_t value = 0;
        unsigned shift = 0;
        uint8_t byte = 0;
        do {
            if (!need(1)) return 0;
            byte = *p++;
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            shift += 7;
        } while (byte & 0x80);
        if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(value);
    }
    void skip(uint64_t n) {
        // The clamp keeps a huge 64-bit count from wrapping in the bounds check; the check then
        // fails.
        if (!need(static_cast<size_t>(n > SIZE_MAX ? SIZE_MAX : n))) return;
        p += n;
    }
    // A pointer in one of the DW_EH_PE encodings; `dataBase` for datarel.
    uint64_t encoded(uint8_t encoding, uint64_t dataBase = 0) {
        // `here` is taken before the value is read because pc-relative values count from their own
        // first byte.
        if (encoding == 0xFF) return 0;  // omitted
        const uint64_t here = address();
        uint64_t value = 0;
        switch (encoding & 0x0F) {
            // The plain absolute form is read as 8 bytes, the pointer size on x86-64.
            case 0x00:
                value = fixed<uint64_t>();
                break;
            case 0x01:
                value = uleb();
                break;
            case 0x02:
                value = fixed<uint16_t>();
                break;
            case 0x03:
                value = fixed<uint32_t>();
                break;
            case 0x04:
                value = fixed<uint64_t>();
                break;
            case 0x09:
                value = static_cast<uint64_t>(sleb());
                break;
            case 0x0A:
                value = static_cast<uint64_t>(static_cast<int64_t>(fixed<int16_t>()));
                break;
            case 0x0B:
                value = static_cast<uint64_t>(static_cast<int64_t>(fixed<int32_t>()));
                break;
            case 0x0C:
                value = static_cast<uint64_t>(fixed<int64_t>());
                break;
            default:
                ok = false;
                return 0;
        }
        // Only absolute, pc-relative (0x10) and data-relative (0x30) bases are accepted; any other
        // base fails the read. Example: encoding 0x1B at 0x4000 holding -0x100 gives 0x3F00.
        switch (encoding & 0x70) {
            case 0x00:
                break;
            case 0x10:
                value += here;
                break;
            case 0x30:
                value += dataBase;
                break;
            default:
                ok = false;
                return 0;
        }
        // With bit 0x80 the decoded value is the address of the pointer, which is read from
        // memory.
        if (encoding & 0x80) {  // indirect
            uint64_t target = 0;
            if (!VXMReadMemory(value, &target, sizeof(target))) ok = false;
            value = target;
        }
        return value;
    }
};

// Copies the CIE or FDE at `address` (its length word included).
bool copyEntry(uint64_t address, uint8_t* out, Bytes* entry) {
    uint32_t length = 0;
    if (!VXMReadMemory(address, &length, sizeof(length))) return false;
    // 0 ends the section; 0xffffffff is the 64-bit form, which GCC never
    // emits into .eh_frame.
    if (length == 0 || length == 0xFFFFFFFFu || length + 4u > kEntryLimit) return false;
    if (!VXMReadMemory(address, out, length + 4u)) return false;
    *entry = Bytes{out + 4, out + 4 + length, address, out};
    entry->p = out + 4;
    return true;
}

// How a caller's register is recovered: Same keeps the callee's value, Offset loads from CFA +
// value, ValOffset is CFA + value itself, Register copies DWARF register `value`, and Unsupported
// marks an expression rule.
enum class Rule : uint8_t { Same, Undefined, Offset, ValOffset, Register, Unsupported };

struct RegisterRule {
    Rule rule = Rule::Same;
    int64_t value = 0;
};

// Before any instruction runs, the CFA is rsp + 8: the stack just above a return address pushed by
// a call.
struct Row {
    unsigned cfaRegister = kRegRSP;
    int64_t cfaOffset = 8;
    bool cfaUnsupported = false;
    RegisterRule registers[VXMUnwindRegisterCount];
};

// These defaults hold only until parseCie fills them from the entry.
struct Cie {
    uint64_t codeAlign = 1;
    int64_t dataAlign = -8;
    uint64_t returnColumn = kReturnColumn;
    uint8_t pointerEncoding = 0;
    bool hasAugmentationData = false;
    bool signalFrame = false;
    Bytes instructions{nullptr, nullptr, 0, nullptr};
};

// `b` starts after the length word, and the CIE id there must be 0. The augmentation letters set
// the FDE pointer encoding and the signal-frame flag; the instructions left over become
// `cie->instructions`.
bool parseCie(Bytes b, Cie* cie) {
    if (b.fixed<uint32_t>() != 0 || !b.ok) return false;  // the CIE id
    uint8_t version = b.fixed<uint8_t>();
    if (version != 1 && version != 3) return false;
    char augmentation[8];
    size_t length = 0;
    for (;;) {
        char c = static_cast<char>(b.fixed<uint8_t>());
        // The augmentation string may be at most 8 bytes with its terminator; a longer one rejects
        // the CIE.
        if (!b.ok || length == sizeof(augmentation)) return false;
        augmentation[length++] = c;
        if (c == 0) break;
    }
    // An "eh" augmentation carries an 8-byte pointer before the alignment factors, which is
    // skipped.
    if (augmentation[0] == 'e' && augmentation[1] == 'h') b.skip(8);
    cie->codeAlign = b.uleb();
    cie->dataAlign = b.sleb();
    // Version 1 stores the return column as one byte, version 3 as a ULEB128.
    cie->returnColumn = version == 1 ? b.fixed<uint8_t>() : b.uleb();
    if (augmentation[0] == 'z') {
        cie->hasAugmentationData = true;
        uint64_t size = b.uleb();
        // `data` walks the augmentation bytes while `b` already points past them, so stopping
        // early on an unknown letter still leaves `b` at the instructions.
        Bytes data = b;
        b.skip(size);
        for (const char* a = augmentation + 1; *a && data.ok; ++a) {
            if (*a == 'R') {
                cie->pointerEncoding = data.fixed<uint8_t>();
            } else if (*a == 'P') {
                uint8_t encoding = data.fixed<uint8_t>();
                // The indirect bit is cleared, so the personality pointer is only stepped over and
                // no memory is read for it.
                data.encoded(static_cast<uint8_t>(encoding & 0x7F));  // not followed
            } else if (*a == 'L') {
                data.fixed<uint8_t>();
            } else if (*a == 'S') {
                cie->signalFrame = true;
            } else if (*a != 'B') {
                break;  // the length lets the rest be skipped
            }
        }
    }
    if (!b.ok || cie->returnColumn >= VXMUnwindRegisterCount) return false;
    // The instructions run to the entry's end, padding nops included.
    cie->instructions = b;
    return true;
}

// Runs call-frame instructions until the row that covers `target`.
bool runInstructions(Bytes b, const Cie& cie, uint64_t location, uint64_t target, Row* row,
                     const Row* initial) {
    // Remember and restore state nest at most 8 deep; deeper pushes, or a restore on an empty
    // stack, reject the entry.
    constexpr int kStateDepth = 8;
    Row remembered[kStateDepth];
    int depth = 0;
    // Rules for register numbers beyond VXMUnwindRegisterCount are written here and never read.
    RegisterRule ignored;  // rules of registers the walk does not follow
    auto rule = [&](uint64_t reg) -> RegisterRule* {
        return reg < VXMUnwindRegisterCount ? &row->registers[reg] : &ignored;
    };
    // With no initial row, as when the CIE's own instructions run, restoring a register gives
    // Same.
    auto initialRule = [&](uint64_t reg) {
        return initial && reg < VXMUnwindRegisterCount ? initial->registers[reg] : RegisterRule{};
    };
    while (b.ok && b.p < b.end) {
        uint8_t op = b.fixed<uint8_t>();
        uint8_t low = op & 0x3F;
        // The top two bits pick the compact forms, with the register or delta in the low six bits:
        // 0x40 advances, 0x80 sets an offset rule, 0xC0 restores.
        switch (op & 0xC0) {
            case 0x40:
                // Example: with begin 0x1000, target 0x1004 and codeAlign 1, op 0x41 moves to
                // 0x1001 and parsing goes on; a later 0x44 reaches 0x1005 and returns the row
                // built so far.
                location += low * cie.codeAlign;
                if (location > target) return true;
                continue;
            case 0x80:
                *rule(low) = {Rule::Offset, static_cast<int64_t>(b.uleb()) * cie.dataAlign};
                continue;
            case 0xC0:
                *rule(low) = initialRule(low);
                continue;
            default:
                break;
        }
        switch (op) {
            case 0x00:  // nop
                break;
            case 0x01:  // set_loc
                location = b.encoded(cie.pointerEncoding);
                if (location > target) return true;
                break;
            case 0x02:
            case 0x03:
            case 0x04: {
                uint64_t delta = op == 0x02   ? b.fixed<uint8_t>()
                                 : op == 0x03 ? b.fixed<uint16_t>()
                                              : b.fixed<uint32_t>();
                location += delta * cie.codeAlign;
                if (location > target) return true;
                break;
            }
            case 0x05: {  // offset_extended
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::Offset, static_cast<int64_t>(b.uleb()) * cie.dataAlign};
                break;
            }
            case 0x06: {  // restore_extended
                uint64_t reg = b.uleb();
                *rule(reg) = initialRule(reg);
                break;
            }
            case 0x07:
                *rule(b.uleb()) = {Rule::Undefined, 0};
                break;
            case 0x08:
                *rule(b.uleb()) = {Rule::Same, 0};
                break;
            case 0x09: {
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::Register, static_cast<int64_t>(b.uleb())};
                break;
            }
            // The whole row is saved, CFA included.
            case 0x0A:
                if (depth == kStateDepth) return false;
                remembered[depth++] = *row;
                break;
            case 0x0B:
                if (depth == 0) return false;
                *row = remembered[--depth];
                break;
            case 0x0C:
                row->cfaRegister = static_cast<unsigned>(b.uleb());
                row->cfaOffset = static_cast<int64_t>(b.uleb());
                row->cfaUnsupported = false;
                break;
            case 0x0D:
                row->cfaRegister = static_cast<unsigned>(b.uleb());
                row->cfaUnsupported = false;
                break;
            case 0x0E:
                row->cfaOffset = static_cast<int64_t>(b.uleb());
                break;
            // An expression-defined CFA cannot be computed here, so it is flagged for the caller
            // to reject; a later def_cfa or def_cfa_register clears the flag.
            case 0x0F:  // def_cfa_expression
                row->cfaUnsupported = true;
                b.skip(b.uleb());
                break;
            case 0x10:    // expression
            case 0x16: {  // val_expression
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::Unsupported, 0};
                b.skip(b.uleb());
                break;
            }
            case 0x11: {  // offset_extended_sf
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::Offset, b.sleb() * cie.dataAlign};
                break;
            }
            case 0x12:
                row->cfaRegister = static_cast<unsigned>(b.uleb());
                row->cfaOffset = b.sleb() * cie.dataAlign;
                row->cfaUnsupported = false;
                break;
            case 0x13:
                row->cfaOffset = b.sleb() * cie.dataAlign;
                break;
            case 0x14: {  // val_offset
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::ValOffset, static_cast<int64_t>(b.uleb()) * cie.dataAlign};
                break;
            }
            case 0x15: {
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::ValOffset, b.sleb() * cie.dataAlign};
                break;
            }
            // The argument size does not change any rule and is skipped.
            case 0x2E:  // GNU_args_size
                b.uleb();
                break;
            case 0x2F: {  // GNU_negative_offset_extended
                uint64_t reg = b.uleb();
                *rule(reg) = {Rule::Offset, -static_cast<int64_t>(b.uleb()) * cie.dataAlign};
                break;
            }
            default:
                // Any other opcode rejects the entry, and the caller falls back to frame pointers.
                return false;
        }
    }
    // Running out of instructions is not an error: the last row covers every location up to the
    // end of the range.
    return b.ok;
}

// The FDE that covers `pc` through the image's sorted .eh_frame_hdr table.
bool findFde(uint64_t pc, uint64_t* fdeAddress) {
    // _dl_find_object finds the loaded object that contains `pc` and its eh_frame_hdr data; its
    // absence leaves frame pointers only.
    dl_find_object found{};
    if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 || !found.dlfo_eh_frame)
        return false;
    const auto header = reinterpret_cast<uint64_t>(found.dlfo_eh_frame);
    uint8_t prefix[4 + 8 + 8];
    // The four header bytes are the version and the encodings of the .eh_frame pointer, the entry
    // count and the table.
    if (!VXMReadMemory(header, prefix, 4)) return false;
    // Version 1; the table must be the usual datarel sdata4 pairs.
    if (prefix[0] != 1 || prefix[3] != 0x3B) return false;
    // The two values before the table, in their own encodings.
    uint8_t words[16];
    if (!VXMReadMemory(header + 4, words, sizeof(words))) return false;
    Bytes b{words, words + sizeof(words), header + 4, words};
    // The first value, the .eh_frame pointer, is decoded only to step past it.
    b.encoded(prefix[1], header);
    uint64_t count = b.encoded(prefix[2], header);
    // An empty table or one of more than 2^24 entries is rejected.
    if (!b.ok || count == 0 || count > (1u << 24)) return false;
    const uint64_t table = b.address();
    uint64_t low = 0, high = count;
    int32_t entry[2];
    // Binary search for the last entry whose start is at or below pc. Example: starts
    // header+0x100, +0x200, +0x300 and pc at header+0x250 end with `low` 1.
    while (high - low > 1) {
        uint64_t middle = low + (high - low) / 2;
        if (!VXMReadMemory(table + middle * 8, entry, sizeof(entry))) return false;
        if (header + static_cast<uint64_t>(static_cast<int64_t>(entry[0])) <= pc)
            low = middle;
        else
            high = middle;
    }
    if (!VXMReadMemory(table + low * 8, entry, sizeof(entry))) return false;
    // A pc below the first entry's start is not covered.
    if (header + static_cast<uint64_t>(static_cast<int64_t>(entry[0])) > pc) return false;
    *fdeAddress = header + static_cast<uint64_t>(static_cast<int64_t>(entry[1]));
    return true;
}

}  // namespace

// Finds the FDE and its CIE, runs their rules up to the target pc and builds the caller's DWARF
// registers from the cursor's. `ended` becomes true only when the rules mark this as the outermost
// frame; any other false return leaves the frame-pointer fallback open.
bool VXMUnwindSafeContextNextFrameWithCFI(VXMUnwindContext* cursor, bool* ended) {
    *ended = false;
    if (!cursor->hasRegisters) return false;
    // A return address points after the call; the call itself is what
    // belongs to the caller's row.
    const uint64_t target = cursor->exactPC ? cursor->pc : cursor->pc - 1;
    uint64_t fdeAddress = 0;
    if (!findFde(target, &fdeAddress)) return false;

    uint8_t fdeBytes[kEntryLimit];
    Bytes fde{nullptr, nullptr, 0, nullptr};
    if (!copyEntry(fdeAddress, fdeBytes, &fde)) return false;
    const uint64_t ciePointerAt = fde.address();
    // The CIE pointer is an offset counted back from the address of the pointer field itself.
    const uint32_t cieOffset = fde.fixed<uint32_t>();
    if (!fde.ok || cieOffset == 0) return false;  // a CIE, not an FDE
    uint8_t cieBytes[kEntryLimit];
    Bytes cieEntry{nullptr, nullptr, 0, nullptr};
    if (!copyEntry(ciePointerAt - cieOffset, cieBytes, &cieEntry)) return false;
    Cie cie;
    if (!parseCie(cieEntry, &cie)) return false;

    const uint64_t begin = fde.encoded(cie.pointerEncoding);
    // The range uses only the value format, never the base, because it is a length and not an
    // address.
    const uint64_t range = fde.encoded(static_cast<uint8_t>(cie.pointerEncoding & 0x0F));
    // The range check matters because the table search only proves that the FDE starts at or below
    // the target.
    if (!fde.ok || target < begin || target - begin >= range) return false;
    // With a 'z' CIE the FDE's augmentation data has a length prefix and is skipped whole.
    if (cie.hasAugmentationData) fde.skip(fde.uleb());
    if (!fde.ok) return false;

    // The CIE's instructions hold at every location of the function.
    Row initial;
    // The CIE row serves both as the start of the FDE's run and as the row that restore
    // instructions return to.
    if (!runInstructions(cie.instructions, cie, 0, UINT64_MAX, &initial, nullptr)) return false;
    Row row = initial;
    if (!runInstructions(fde, cie, begin, target, &row, &initial)) return false;
    if (row.cfaUnsupported || row.cfaRegister >= VXMUnwindRegisterCount) return false;

    const uint64_t* regs = cursor->registers;
    // Example: row rsp + 16 with rsp 0x7ffc0000 gives CFA 0x7ffc0010; rbp at offset -16 is read
    // from 0x7ffc0000 and the return address at -8 from 0x7ffc0008.
    const uint64_t cfa = regs[row.cfaRegister] + static_cast<uint64_t>(row.cfaOffset);
    uint64_t next[VXMUnwindRegisterCount];
    // Rules read the callee's values from `regs` and write only `next`, so a Register rule sees
    // the value from before the step whatever order the rules run in.
    memcpy(next, regs, sizeof(next));
    for (size_t r = 0; r < VXMUnwindRegisterCount; ++r) {
        const RegisterRule& rule = row.registers[r];
        switch (rule.rule) {
            case Rule::Same:
                break;
            case Rule::Undefined:
                // An undefined return address marks the outermost frame, and the walk ends there.
                if (r == cie.returnColumn) {
                    *ended = true;
                    return false;
                }
                break;
            case Rule::Offset:
                if (!VXMReadMemory(cfa + static_cast<uint64_t>(rule.value), &next[r],
                                   sizeof(next[r])))
                    return false;
                break;
            case Rule::ValOffset:
                next[r] = cfa + static_cast<uint64_t>(rule.value);
                break;
            case Rule::Register:
                if (static_cast<uint64_t>(rule.value) >= VXMUnwindRegisterCount) return false;
                next[r] = regs[rule.value];
                break;
            case Rule::Unsupported:
                // An expression rule is tolerated for registers the walk does not need, but not
                // for the return address, rsp or rbp.
                if (r == cie.returnColumn || r == kRegRSP || r == kRegRBP) return false;
                break;
        }
    }
    // The caller's rsp is, by definition, the CFA.
    next[kRegRSP] = cfa;
    // The caller's stack pointer lies above ours and inside the stack.
    if (cfa <= cursor->stackPointer || cfa > cursor->stackTop) return false;
    const uint64_t pc = next[cie.returnColumn];
    // A return address within the first page cannot be code and ends the walk.
    if (pc <= 4095) {
        *ended = true;
        return false;
    }
    memcpy(cursor->registers, next, sizeof(next));
    cursor->registers[kReturnColumn] = pc;
    cursor->pc = pc;
    cursor->stackPointer = cfa;
    cursor->framePointer = next[kRegRBP];
    // The frame of a signal trampoline resumes at the interrupted
    // instruction itself.
    cursor->exactPC = cie.signalFrame;
    return true;
}
#else
// Without call-frame support every step falls through to frame pointers.
bool VXMUnwindSafeContextNextFrameWithCFI(VXMUnwindContext*, bool* ended) {
    *ended = false;
    return false;
}
#endif

// ---- The walk -----------------------------------------------------------------

bool VXMUnwindSafeContextInitWith(VXMUnwindContext* cursor, uint64_t pc, uint64_t fp, uint64_t sp) {
    // The whole cursor is reset first, so no state from an earlier walk carries over.
    if (!cursor) return false;
    *cursor = VXMUnwindContext();
    cursor->pc = pc;
    cursor->framePointer = fp;
    cursor->stackPointer = sp;
    return true;
}

// Sets up a walk from a captured register record. Only on x86-64 are the registers copied in and
// marked present, which the CFI and stray-call steps require.
bool VXMUnwindSafeContextInit(VXMUnwindContext* cursor, const VXMThreadState* state) {
    if (!state) return false;
    if (!VXMUnwindSafeContextInitWith(cursor, VXMThreadStatePC(state), VXMThreadStateFP(state),
                                      VXMThreadStateSP(state)))
        return false;
#if defined(__x86_64__)
    // From the record's order to DWARF numbering.
    static const uint8_t fromState[VXMUnwindRegisterCount] = {0, 3,  2,  1,  5,  4,  6,  7, 8,
                                                              9, 10, 11, 12, 13, 14, 15, 16};
    // Cursor slot i takes record slot fromState[i]; for example DWARF 1, which is rdx, comes from
    // record slot 3.
    for (size_t i = 0; i < VXMUnwindRegisterCount; ++i)
        cursor->registers[i] = state->registers[fromState[i]];
    cursor->hasRegisters = true;
#endif
    return true;
}

// Reads a frame record of two words at `address`; only the pc is written to the cursor and the
// saved frame pointer goes to `framePointer`.
bool VXMUnwindSafeReadStack(uint64_t address, VXMUnwindContext* cursor, uint64_t* framePointer) {
    uint64_t frame[2];  // saved frame pointer, then the return address
    if (!VXMReadMemory(address, frame, sizeof(frame))) return false;
    *framePointer = frame[0];
    cursor->pc = frame[1];
    return true;
}

bool VXMUnwindSafeContextNextFrameWithFramePointer(VXMUnwindContext* cursor) {
    const uint64_t fp = cursor->framePointer;
    // The frame record must lie above the stack pointer of the frame below
    // and inside the stack; a chain that points to itself or downwards (the
    // C library keeps the thread's own control block in the register)
    // ends here.
    if (fp <= 4095 || fp < cursor->stackPointer || fp > cursor->stackTop - 16) return false;
    uint64_t next = 0;
    if (!VXMUnwindSafeReadStack(fp, cursor, &next)) return false;
    // The caller's stack pointer is just past the two-word record, and the next step requires a
    // record at or above it, so the chain must climb and cannot revisit a frame.
    cursor->stackPointer = fp + 16;
    cursor->framePointer = next;
#if defined(__x86_64__)
    // The DWARF registers follow too, so a later step can use call-frame rules again.
    cursor->registers[kRegRSP] = fp + 16;
    cursor->registers[kRegRBP] = next;
    cursor->registers[kReturnColumn] = cursor->pc;
#endif
    cursor->exactPC = false;
    // A valid return address is a frame even when the saved frame pointer
    // ends the chain (the outermost frame, or a caller built without frame
    // pointers); the walk stops at the step after it.
    return cursor->pc > 4095;
}

// After a crash on a call to a non-executable address, the first step takes the word at the stack
// pointer as the return address, but only if it points into executable memory.
bool VXMUnwindSafeContextStepOutOfStrayCall(VXMUnwindContext* cursor) {
#if defined(__x86_64__)
    if (!cursor->crashed || !cursor->exactPC || !cursor->hasRegisters ||
        VXMAddressIsExecutable(cursor->pc))
        return false;
    uint64_t returnAddress = 0;
    const uint64_t sp = cursor->stackPointer;
    // The word must lie below the stack top.
    if (sp + 8 > cursor->stackTop || !VXMReadMemory(sp, &returnAddress, sizeof(returnAddress)) ||
        !VXMAddressIsExecutable(returnAddress))
        return false;
    // The call pushed the return address and nothing else has run: the
    // caller's own frame, frame pointer included, is as it was.
    cursor->pc = returnAddress;
    cursor->stackPointer = sp + 8;
    cursor->registers[kRegRSP] = sp + 8;
    cursor->registers[kReturnColumn] = returnAddress;
    cursor->exactPC = false;
    return true;
#else
    (void)cursor;
    return false;
#endif
}

// Each call advances one frame and returns false once the walk ends or VXMUnwindMaxFrames is
// reached. The first call only reports the starting pc.
bool VXMUnwindSafeContextNextFrame(VXMUnwindContext* cursor) {
    if (!cursor || cursor->frames >= VXMUnwindMaxFrames) return false;
    if (cursor->frames == 0) {
        // The first frame is the thread's own pc; nothing is read for it.
        cursor->frames = 1;
        return true;
    }
    // The stack top is looked up once, on the first real step, from the stack pointer or else the
    // frame pointer.
    if (cursor->stackTop == 0) {
        const uint64_t anchor = cursor->stackPointer ? cursor->stackPointer : cursor->framePointer;
        cursor->stackTop = VXMStackTopForAddress(anchor);
    }
    bool ended = false;
    // The stray-call check applies only to the step from the crashed frame, where the pc is still
    // exact.
    if (cursor->frames == 1 && VXMUnwindSafeContextStepOutOfStrayCall(cursor)) {
        cursor->frames++;
        return true;
    }
    // A CFI failure falls back to frame pointers, except when the rules showed the outermost
    // frame.
    if (!VXMUnwindSafeContextNextFrameWithCFI(cursor, &ended)) {
        if (ended || !VXMUnwindSafeContextNextFrameWithFramePointer(cursor)) return false;
    }
    cursor->frames++;
    return true;
}

// Returns the pc of the frame reached by the last successful step, or the starting pc before any
// step.
uint64_t VXMUnwindSafeContextGetPC(const VXMUnwindContext* cursor) {
    return cursor->pc;
}
