#pragma once
// Positional I/O of an encrypted file on the 512-byte sector grid.
//
// The sector scheme encrypts a run by its own start position, so bytes only
// decrypt with the boundaries they were encrypted with. Here every sector (and
// the final partial sector of a file) is always one run from its own start:
// reads widen to sector boundaries, writes read-modify-write the sectors they
// touch and a shrink re-encrypts the new last sector. A file written whole
// from position 0, or in sector-aligned pieces, gets exactly the bytes of one
// run over the file.
//
// Gaps are sparse: a write past the end or a growing truncate leaves the whole
// sectors between as holes, and a whole sector stored as 512 zero bytes reads
// as plain zeros (no sector encrypts to that). Only the old partial last
// sector (which becomes whole) and a new partial last sector (written as
// encrypted zeros, never a hole) are written. Gaps that older versions filled
// with encrypted zeros read as before.
//
// Results are 0 or an errno value; on a failed write or truncate the file keeps
// its old length and its old last sector.
//
// Two processes may serve one file: every call holds an open-file-description
// range lock (shared for reads, exclusive for writes) over the sectors it
// reads or rewrites, and from there to the end of the file when it changes
// the length. The locks sit kLockBase bytes past the positions they stand
// for, where no program locks the file's bytes, and a call waits for one
// until a deadline: a lock over the whole file that another program holds
// makes the call fail with kLockBusy, never wait for ever.
//
// A change of length that takes more than one step (a truncate into a
// sector, a growth from a partial last sector past that sector) first keeps
// a resize record: the old length and the old last sector, sealed with a
// check keyed by the folder key. It is kept in an extended attribute of the
// file, or where the disk keeps none (or the attribute does not fit), in a
// record file in the folder's root named by a keyed hash of the file's path
// (recordFileName), which also binds that path: a disk without attributes
// may number its files afresh whenever they leave memory. A process killed at
// any step thus leaves the old file or the new one once the record is
// finished: by the next call that takes the file's lock (any process), at
// the next open, and for every record file at once by finishRecords when the
// folder is unlocked. Finishing puts the old file back only when the file is
// in a state the interrupted change can leave (its old length or one it
// passes through, and the sector it rewrites as it was or as the change
// writes it); anything else, a file rewritten since above all, is left as it
// is. The record is removed either way, and so is one that fails its check.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sector_io {

inline constexpr uint64_t kSectorSize = 512;
// The extended attribute that records a change of length in progress.
inline constexpr const char* kResizeRecord = "user.tessaro.resize";
// Every attribute name of the engine starts so; the volume neither shows nor
// takes them.
inline constexpr std::string_view kEngineAttributePrefix = "user.tessaro.";
inline bool isEngineAttribute(std::string_view name) {
    return name.substr(0, kEngineAttributePrefix.size()) == kEngineAttributePrefix;
}

// The range locks of position p are taken at kLockBase + p. Positions from
// kLockBase on are beyond any file (EFBIG).
inline constexpr uint64_t kLockBase = uint64_t{1} << 62;
// What a call answers when another program's lock outlasts the wait.
inline constexpr int kLockBusy = EBUSY;
// How long a call waits for its lock.
inline constexpr std::chrono::milliseconds kLockWait{10000};

// Size of a resize record's keyed check.
inline constexpr size_t kRecordCheckSize = 32;

// Transforms sector-aligned runs in place. `pos` is a multiple of kSectorSize;
// a run may cover many sectors and end inside the last one.
class Codec {
  public:
    virtual ~Codec() = default;
    virtual bool encrypt(uint64_t pos, uint8_t* data, size_t n) = 0;
    virtual bool decrypt(uint64_t pos, uint8_t* data, size_t n) = 0;
    // The keyed check of a resize record's bytes into `out`
    // (kRecordCheckSize bytes); false when the codec holds no key for it, and
    // then its changes of length keep no record.
    virtual bool checkRecord(const uint8_t* data, size_t n, uint8_t* out) {
        (void)data, (void)n, (void)out;
        return false;
    }
};

// The read locks of reads through one descriptor that run at once. The
// kernel keeps one lock per open file description, not one per call: a read
// that ends must not give up the part of its range that another read
// through the same descriptor still holds.
class SharedReads {
  public:
    SharedReads() = default;
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

  private:
    friend class ReadLock;
    std::mutex m_mutex;
    std::vector<std::pair<uint64_t, uint64_t>> m_held;  // [start, end), end 0: to any end
};

// `recordDir` is the folder's root, where a disk without extended attributes
// keeps resize records; -1: nowhere (changes of length then run unguarded
// there). Every call below first finishes a record that a killed process left
// for the file (one attribute read, or on a disk without attributes one look
// for its record file, under the call's lock).

// Up to `len` plain bytes at `off` into `buf`; `got` is short at the end of
// the file. Reads through one descriptor may run at once when they pass the
// descriptor's `shared` (without it, the caller runs them one at a time).
int readAt(int fd, Codec& codec, uint64_t off, uint8_t* buf, size_t len, size_t* got,
           SharedReads* shared = nullptr, int recordDir = -1);

// `len` bytes at `off` (zeros when `buf` is null); the file grows as needed.
int writeAt(int fd, Codec& codec, uint64_t off, const uint8_t* buf, size_t len, int recordDir = -1);

// Whole sectors encrypt by their place alone, whatever the file holds: such
// a write's bytes can be encrypted ahead, beside other calls on the file, and
// stored later with writeEncryptedAt.
inline bool coversWholeSectors(uint64_t off, size_t len) {
    return len != 0 && off % kSectorSize == 0 && len % kSectorSize == 0;
}
// writeAt for bytes `codec` encrypted at `off` already; EINVAL unless they
// cover whole sectors. The file is left as writeAt of the plain bytes would.
int writeEncryptedAt(int fd, Codec& codec, uint64_t off, const uint8_t* cipher, size_t len,
                     int recordDir = -1);

// Sets the plain length; growing adds zeros, as holes where it can.
int truncate(int fd, Codec& codec, uint64_t size, int recordDir = -1);

// A resize record read back: the file's inode number when it was made (no
// longer bound) and, in a record file, its path from the root, the old
// length, the new one, and the old ciphertext of the sector at `pos`; the
// check covers the first `checked` bytes (the pointers point into the parsed
// bytes).
struct ResizeRecord {
    uint64_t inode = 0, oldSize = 0, newSize = 0, pos = 0;
    std::string_view path;
    const uint8_t* old = nullptr;
    size_t oldLength = 0;
    const uint8_t* check = nullptr;
    size_t checked = 0;
};
// False for anything not shaped as this code writes it (a record may come
// with a folder from elsewhere); the check is not verified here.
bool parseResizeRecord(const uint8_t* data, size_t n, ResizeRecord* out);

// The name of the record file of the file at `path` from the root (empty
// when the codec holds no key).
std::string recordFileName(Codec& codec, std::string_view path);

// Whether a resize record waits for the file, in its attribute or its record
// file (cheap; no lock taken).
bool resizePending(int fd, Codec& codec, int recordDir = -1);

// Whether a record file in `recordDir` waits for the file `fd` (any
// descriptor, O_PATH too): one look, no lock taken. A record kept in an
// attribute is not looked for.
bool recordFilePending(int fd, Codec& codec, int recordDir);

// Finishes what a killed process left for the file (see above). Needs a
// descriptor open for writing; 0 when there was nothing to do.
int recover(int fd, Codec& codec, int recordDir = -1);

// Finishes every record file in the folder's root `root` (those of earlier
// versions, named by inode number, too), each for the file at the path it
// binds: before anything can rename, rewrite or reopen those files. 0, or
// the first error met.
int finishRecords(int root, Codec& codec);

// finishRecords for the files beneath the directory `dirFd` (any
// descriptor, O_PATH too) only: before it is renamed, which would leave
// their record files behind for good. Reads only the record files there are.
int finishRecordsBeneath(int root, Codec& codec, int dirFd);

// Test hook: called before each step of a guarded change of length (steps
// count from 1), so a test can end the process between any two of them.
using StepHook = void (*)(int step);
void setStepHook(StepHook hook);

// Test hook: how long calls wait for their locks (kLockWait unless set).
void setLockWait(std::chrono::milliseconds wait);

}  // namespace sector_io
