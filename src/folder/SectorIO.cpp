#include "folder/SectorIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "folder/FolderPaths.h"
#include "platform/core/FullIO.h"
#include "platform/core/UniqueFd.h"

namespace sector_io {

namespace {

// Largest run handled in one buffer; a multiple of the sector size.
constexpr uint64_t kPieceSize = 8u << 20;
// A write at least this large starts its own way to the disk at once.
constexpr uint64_t kStreamingWrite = 512u << 10;

uint64_t roundDown(uint64_t v) {
    return v & ~(kSectorSize - 1);
}
uint64_t roundUp(uint64_t v) {
    return roundDown(v + kSectorSize - 1);
}

std::atomic<StepHook> g_stepHook{nullptr};
thread_local int t_step = 0;
std::atomic<int64_t> g_lockWaitMs{kLockWait.count()};

using Clock = std::chrono::steady_clock;

// The one deadline of a call's lock waits.
Clock::time_point lockDeadline() {
    return Clock::now() + std::chrono::milliseconds(g_lockWaitMs.load(std::memory_order_relaxed));
}

bool noLocking(int e) {
    return e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS;
}

// Sets (or, with F_UNLCK, clears) the lock of [start, start + len) (len 0: to
// any end) at its place past kLockBase. A conflicting lock is waited for by
// polling up to `deadline`: a blocking wait would last as long as any other
// program's lock on the file. 0, kLockBusy, or the errno of the call.
int setRangeLock(int fd, short type, uint64_t start, uint64_t len, Clock::time_point deadline) {
    constexpr uint64_t kLast = kLockBase - 1;
    start = std::min(start, kLast);
    if (len > kLast - start) len = 0;  // beyond any file: to any end
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kLockBase + start);
    fl.l_len = static_cast<off_t>(len);
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (type == F_UNLCK || (e != EAGAIN && e != EACCES)) return e;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return kLockBusy;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

// Marks the next step of a change; counted from 1 in each call.
void step() {
    if (StepHook hook = g_stepHook.load(std::memory_order_relaxed)) hook(++t_step);
}

// An open-file-description lock over [start, start + len) (len 0: to any
// end), held for one call. The kernel shares it between processes and
// between descriptors of one process. A file system without such locks
// runs unlocked, as before.
class RangeLock {
  public:
    RangeLock() = default;
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;
    ~RangeLock() { release(); }

    int acquire(int fd, bool exclusive, uint64_t start, uint64_t len, Clock::time_point deadline) {
        release();
        if (int rc = setRangeLock(fd, exclusive ? F_WRLCK : F_RDLCK, start, len, deadline))
            return noLocking(rc) ? 0 : rc;
        m_fd = fd;
        m_start = start;
        m_len = len;
        return 0;
    }
    // Whether the held range covers [start, start + len) (len 0: to any end).
    bool covers(uint64_t start, uint64_t len) const {
        if (m_fd < 0) return true;  // not locking on this file system
        if (start < m_start) return false;
        if (m_len == 0) return true;
        return len != 0 && start + len <= m_start + m_len;
    }
    void release() {
        if (m_fd < 0) return;
        (void)setRangeLock(m_fd, F_UNLCK, m_start, m_len, {});
        m_fd = -1;
    }

  private:
    int m_fd = -1;
    uint64_t m_start = 0, m_len = 0;
};

}  // namespace

// The read lock of one read; with a SharedReads, released only where no
// other read through the descriptor holds the range.
class ReadLock {
  public:
    explicit ReadLock(SharedReads* shared) : m_shared(shared) {}
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    ~ReadLock() { release(); }

    int acquire(int fd, uint64_t start, uint64_t len) {
        const Clock::time_point deadline = lockDeadline();
        if (!m_shared) return m_lock.acquire(fd, false, start, len, deadline);
        m_range = {start, len ? start + len : kToEnd};
        {
            std::lock_guard<std::mutex> guard(m_shared->m_mutex);
            m_shared->m_held.push_back(m_range);
        }
        m_fd = fd;
        // Waited for outside the list's lock: a writer elsewhere may hold it.
        if (int rc = setLock(F_RDLCK, m_range, deadline)) {
            if (noLocking(rc)) return 0;
            release();  // nothing was locked, so nothing is given up
            return rc;
        }
        m_locked = true;
        return 0;
    }

    void release() {
        if (!m_shared) return m_lock.release();
        if (m_fd < 0) return;
        std::lock_guard<std::mutex> guard(m_shared->m_mutex);
        auto& held = m_shared->m_held;
        held.erase(std::find(held.begin(), held.end(), m_range));
        if (m_locked) {
            // What this read locked, less what the others still hold.
            std::vector<std::pair<uint64_t, uint64_t>> free = {m_range};
            for (const auto& [b, e] : held) {
                std::vector<std::pair<uint64_t, uint64_t>> left;
                for (const auto& [fb, fe] : free) {
                    if (e <= fb || b >= fe) {
                        left.emplace_back(fb, fe);
                        continue;
                    }
                    if (fb < b) left.emplace_back(fb, b);
                    if (e < fe) left.emplace_back(e, fe);
                }
                free = std::move(left);
            }
            for (const auto& piece : free) (void)setLock(F_UNLCK, piece, {});
        }
        m_fd = -1;
        m_locked = false;
    }

  private:
    static constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();

    int setLock(short type, std::pair<uint64_t, uint64_t> range, Clock::time_point deadline) const {
        return setRangeLock(m_fd, type, range.first,
                            range.second == kToEnd ? 0 : range.second - range.first, deadline);
    }

    SharedReads* m_shared;
    RangeLock m_lock;  // without a SharedReads
    int m_fd = -1;
    bool m_locked = false;
    std::pair<uint64_t, uint64_t> m_range;
};

namespace {

int fileSize(int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// 0 or the errno of the failed write.
int pwriteFull(int fd, const uint8_t* buf, size_t n, uint64_t off) {
    step();
    return platform::pwriteFully(fd, buf, n, off) ? 0 : errno;
}

int cut(int fd, uint64_t size) {
    step();
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// A resize record: version, inode number, old length, new length, the
// position of the sector it rewrites, the length of the path that follows
// (16 bits; 0 in an attribute), the path, the old ciphertext of the sector,
// and the keyed check of all that.
constexpr uint8_t kRecordVersion = 2;
constexpr size_t kRecordHead = 1 + 4 * 8 + 2;
constexpr size_t kMaxRecordPath = 4096;
constexpr size_t kMaxRecord = kRecordHead + kMaxRecordPath + kSectorSize + kRecordCheckSize;

// False when the codec holds no key to seal it.
bool makeRecord(Codec& codec, uint64_t ino, std::string_view path, uint64_t size, uint64_t newSize,
                uint64_t pos, const std::vector<uint8_t>& old, std::vector<uint8_t>* out) {
    std::vector<uint8_t>& rec = *out;
    rec.assign(kRecordHead + path.size() + old.size() + kRecordCheckSize, 0);
    rec[0] = kRecordVersion;
    putU64(rec.data() + 1, ino);
    putU64(rec.data() + 9, size);
    putU64(rec.data() + 17, newSize);
    putU64(rec.data() + 25, pos);
    rec[33] = static_cast<uint8_t>(path.size());
    rec[34] = static_cast<uint8_t>(path.size() >> 8);
    if (!path.empty()) std::memcpy(rec.data() + kRecordHead, path.data(), path.size());
    if (!old.empty()) std::memcpy(rec.data() + kRecordHead + path.size(), old.data(), old.size());
    const size_t checked = rec.size() - kRecordCheckSize;
    return codec.checkRecord(rec.data(), checked, rec.data() + checked);
}

bool checkHolds(Codec& codec, const ResizeRecord& r) {
    uint8_t want[kRecordCheckSize];
    if (!codec.checkRecord(r.check - r.checked, r.checked, want)) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < kRecordCheckSize; ++i)
        diff |= static_cast<uint8_t>(want[i] ^ r.check[i]);
    return diff == 0;
}

// The errno values of a disk (or file system) that keeps no user attributes.
bool noAttributes(int e) {
    return e == ENOTSUP || e == ENOSYS;
}

// `fd`'s path as the kernel names it; false with errno.
bool linkOf(int fd, std::string* out) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(platform::descriptorPath(fd).c_str(), buf, sizeof buf);
    if (n < 0) return false;
    if (static_cast<size_t>(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// The path of `fd` from the folder's root `dir`: what names and binds its
// record file (a disk without attributes may give its inode number to
// another file once it left memory).
int pathFromRoot(int fd, int dir, std::string* out) {
    std::string file, root;
    if (!linkOf(fd, &file) || !linkOf(dir, &root)) return errno;
    if (root.empty() || root.back() != '/') root += '/';
    if (file.compare(0, root.size(), root) == 0) file.erase(0, root.size());
    if (file.size() > kMaxRecordPath) return ENAMETOOLONG;
    *out = std::move(file);
    return 0;
}

// Makes the record file afresh, never through a link put in its place (a
// leftover of its name is gone already). 0 or an errno value.
int writeRecordFile(int dir, const std::string& name, const std::vector<uint8_t>& rec) {
    step();
    platform::UniqueFd f(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f.ok()) return errno;
    step();
    // A disk that reports a full disk only when the file is closed (network
    // shares do) says so here, before the change touches the file.
    if (!platform::pwriteFully(f.get(), rec.data(), rec.size(), 0) || ::close(f.release()) != 0) {
        const int e = errno;
        (void)::unlinkat(dir, name.c_str(), 0);
        return e;
    }
    return 0;
}

// Reads a record file into `buf` (kMaxRecord + 1 bytes): its length (more
// than kMaxRecord when too long to be a record), or -1 with errno.
ssize_t readRecordFile(int dir, const std::string& name, uint8_t* buf) {
    platform::UniqueFd f(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.ok()) return -1;
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return kMaxRecord + 1;  // nothing a record could be
    return platform::preadFully(f.get(), buf, kMaxRecord + 1, 0);
}

bool allZero(const uint8_t* p, size_t n) {
    uint64_t acc = 0;
    for (size_t i = 0; i < n; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        for (uint64_t v : w) acc |= v;
        if (acc) return false;
    }
    return true;
}

// Decrypts a stored run that starts on a sector. A whole sector stored as
// 512 zero bytes is a gap that was never written (the file system's hole):
// it is plain zeros already. No sector's ciphertext is 512 zero bytes, so
// this never hides data. A partial last sector is always written, never a
// hole, and always decrypted: a short tail can encrypt to zeros.
bool decryptStored(Codec& codec, uint64_t pos, uint8_t* data, size_t n) {
    size_t run = 0;  // start of the sectors not yet decrypted
    for (size_t i = 0; i + kSectorSize <= n; i += kSectorSize) {
        if (!allZero(data + i, kSectorSize)) continue;
        if (i > run && !codec.decrypt(pos + run, data + run, i - run)) return false;
        run = i + kSectorSize;
    }
    return run >= n || codec.decrypt(pos + run, data + run, n - run);
}

// Reads the whole old sector run [pos, end) and decrypts it.
int loadOld(int fd, Codec& codec, uint8_t* buf, uint64_t pos, uint64_t end) {
    size_t n = static_cast<size_t>(end - pos);
    ssize_t r = platform::preadFully(fd, buf, n, pos);
    if (r < 0) return errno;
    if (static_cast<size_t>(r) != n) return EIO;  // shrank under us
    return decryptStored(codec, pos, buf, n) ? 0 : EIO;
}

std::vector<uint8_t>& scratch() {
    thread_local std::vector<uint8_t> buf;
    return buf;
}

// One piece of at most kPieceSize plus one sector. It may start past the
// end of the file only in a sector that holds nothing of the file yet: the
// bytes before it in that sector are zeros, and the sectors between stay
// holes.
int writePiece(int fd, Codec& codec, uint64_t off, const uint8_t* data, size_t n, uint64_t size) {
    const uint64_t end = off + n;
    const uint64_t newSize = std::max(size, end);
    const uint64_t a = roundDown(off);
    const uint64_t b = std::min(roundUp(end), newSize);
    std::vector<uint8_t>& buf = scratch();
    if (buf.size() < b - a) buf.resize(static_cast<size_t>(b - a));

    bool headLoaded = false;
    if (a < off) {
        uint64_t loaded = a;
        if (a < size) {
            loaded = std::min(a + kSectorSize, size);
            if (int rc = loadOld(fd, codec, buf.data(), a, loaded)) return rc;
            headLoaded = true;
        }
        if (loaded < off) std::memset(buf.data() + (loaded - a), 0, off - loaded);
    }
    const uint64_t tailStart = roundDown(end - 1);
    if (end < b && !(headLoaded && tailStart == a)) {
        if (int rc = loadOld(fd, codec, buf.data() + (tailStart - a), tailStart, b)) return rc;
    }
    if (data)
        std::memcpy(buf.data() + (off - a), data, n);
    else
        std::memset(buf.data() + (off - a), 0, n);
    if (!codec.encrypt(a, buf.data(), static_cast<size_t>(b - a))) return EIO;
    if (int rc = pwriteFull(fd, buf.data(), static_cast<size_t>(b - a), a)) return rc;
    // A large write is most likely one of a stream: its pages set out for the
    // disk now, so that the stream's fsync finds most of them written instead
    // of writing them all at its end.
    if (b - a >= kStreamingWrite)
        (void)::sync_file_range(fd, static_cast<off_t>(a), static_cast<off_t>(b - a),
                                SYNC_FILE_RANGE_WRITE);
    return 0;
}

// Writes [off, off + len) in pieces; *size follows the growth. An `off` past
// the end of the file must not share a sector with the file's last bytes.
int writeRange(int fd, Codec& codec, uint64_t off, const uint8_t* data, uint64_t len,
               uint64_t* size) {
    const uint64_t end = off + len;
    uint64_t pos = off;
    while (pos < end) {
        uint64_t pieceEnd = std::min(end, roundDown(pos) + kPieceSize);
        size_t n = static_cast<size_t>(pieceEnd - pos);
        if (int rc = writePiece(fd, codec, pos, data ? data + (pos - off) : nullptr, n, *size))
            return rc;
        *size = std::max(*size, pieceEnd);
        pos = pieceEnd;
    }
    return 0;
}

// Puts the file back to `size` with its old last sector after a failed growth.
void restore(int fd, uint64_t size, const std::vector<uint8_t>& lastSector) {
    if (!lastSector.empty())
        (void)pwriteFull(fd, lastSector.data(), lastSector.size(), roundDown(size));
    (void)cut(fd, size);
}

// Grows the file from *size to `newSize` with plain zeros, writing only what
// has to be: the old partial last sector becomes a whole sector (it is
// encrypted as a run of its own length), and a new partial last sector is
// written as encrypted zeros. Whole sectors in between stay holes.
int extend(int fd, Codec& codec, uint64_t newSize, uint64_t* size) {
    if (*size % kSectorSize) {
        uint64_t fill = std::min(newSize, roundUp(*size));
        if (int rc = writeRange(fd, codec, *size, nullptr, fill - *size, size)) return rc;
    }
    if (newSize <= *size) return 0;
    const uint64_t last = roundDown(newSize);
    if (last < newSize) return writeRange(fd, codec, last, nullptr, newSize - last, size);
    if (int rc = cut(fd, newSize)) return rc;
    *size = newSize;
    return 0;
}

// Keeps the old ciphertext of a partial last sector that a growth re-encrypts.
int saveLastSector(int fd, uint64_t size, std::vector<uint8_t>* out) {
    uint64_t start = roundDown(size);
    if (start == size) return 0;
    out->resize(static_cast<size_t>(size - start));
    ssize_t r = platform::preadFully(fd, out->data(), out->size(), start);
    if (r < 0) return errno;
    return static_cast<size_t>(r) == out->size() ? 0 : EIO;
}

// Whether [off, off + len) reaches past the positions a file may have: the
// locks stand past kLockBase.
bool overflows(uint64_t off, uint64_t len) {
    constexpr uint64_t kMax = kLockBase - 1;
    return off > kMax || len > kMax - off;
}

// Where a record of `fd` is kept in a record file: its path from the root
// `dir` and the record file's name.
int recordFileOf(int fd, Codec& codec, int dir, std::string* path, std::string* name) {
    if (int rc = pathFromRoot(fd, dir, path)) return rc;
    *name = recordFileName(codec, *path);
    return name->empty() ? ENOKEY : 0;
}

// Whether a record waits for the file: its attribute, else (on a disk that
// keeps no attributes, or when `thorough`) its record file in `dir`.
bool recordWaits(int fd, Codec& codec, int dir, bool thorough) {
    if (::fgetxattr(fd, kResizeRecord, nullptr, 0) >= 0) return true;
    if (!noAttributes(errno) && !(thorough && errno == ENODATA)) return false;
    return recordFilePending(fd, codec, dir);
}

// Puts the old file back when it is in a state that the change of `r` leaves
// before its new length: its old length or one between (a growth), and the
// sector at `r.pos` as it was, or as the change writes it. Anything else (the
// change done, or a file rewritten since) is left as it is.
int putBackIfTorn(int fd, Codec& codec, const ResizeRecord& r) {
    uint64_t size = 0;
    if (int rc = fileSize(fd, &size)) return rc;
    const bool shrink = r.newSize < r.oldSize;
    if (size == r.newSize || (shrink ? size != r.oldSize : size < r.oldSize || size > r.newSize))
        return 0;
    const size_t n = static_cast<size_t>(std::min(size, r.pos + kSectorSize) - r.pos);
    std::vector<uint8_t> now(n);
    const ssize_t got = platform::preadFully(fd, now.data(), n, r.pos);
    if (got < 0) return errno;
    if (static_cast<size_t>(got) != n || n < r.oldLength) return 0;
    bool torn = std::equal(r.old, r.old + r.oldLength, now.begin());
    if (!torn && (shrink ? r.newSize > r.pos && r.newSize - r.pos < r.oldLength : true)) {
        // The sector as the change writes it, made from the old one: a shrink
        // re-encrypts its start as the new last sector, a growth completes it
        // with zeros (up to the length reached, or whole).
        std::vector<uint8_t> plain(kSectorSize, 0);
        std::copy(r.old, r.old + r.oldLength, plain.begin());
        if (!decryptStored(codec, r.pos, plain.data(), r.oldLength)) return EIO;
        std::vector<uint8_t> written(r.old, r.old + r.oldLength);
        const size_t run = shrink ? static_cast<size_t>(r.newSize - r.pos) : n;
        written.resize(std::max(written.size(), run));
        std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(run), written.begin());
        explicit_bzero(plain.data(), plain.size());
        if (!codec.encrypt(r.pos, written.data(), run)) return EIO;
        torn = written == now;
    }
    if (!torn) return 0;
    if (r.oldLength)
        if (int rc = pwriteFull(fd, r.old, r.oldLength, r.pos)) return rc;
    return cut(fd, r.oldSize);
}

// Reads the record kept in `fd`'s attribute (`name` empty) or in the record
// file `name` of `dir` into `rec`: *n is its length (more than kMaxRecord
// when too long to be one), -1 when there is none. 0 or an errno value.
int readRecord(int fd, int dir, const std::string& name, std::vector<uint8_t>* rec, ssize_t* n) {
    rec->resize(kMaxRecord + 1);
    *n = name.empty() ? ::fgetxattr(fd, kResizeRecord, rec->data(), kMaxRecord)
                      : readRecordFile(dir, name, rec->data());
    if (*n >= 0) return 0;
    if (name.empty() && errno == ERANGE) {
        *n = static_cast<ssize_t>(kMaxRecord + 1);
        return 0;
    }
    const bool none = name.empty() ? errno == ENODATA || noAttributes(errno) : errno == ENOENT;
    return none ? 0 : errno;
}

int removeRecord(int fd, int dir, const std::string& name) {
    if (!name.empty()) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    return ::fremovexattr(fd, kResizeRecord) == 0 || errno == ENODATA ? 0 : errno;
}

int finishRecordFile(int dir, Codec& codec, const std::string& name, const struct stat* own,
                     std::string_view beneath = {});

// Finishes the record of `fd`, whose path from the root `dir` is `path`,
// kept in its attribute (`name` empty) or in the record file `name`, under
// the whole file's lock: a live change holds the lock until its record is
// gone. A record that fails its check is removed unused; one of another file
// (its path folds as this one's) is left to it.
int finishRecord(int fd, Codec& codec, int dir, const std::string& name, const std::string& path) {
    RangeLock lock;
    if (int rc = lock.acquire(fd, true, 0, 0, lockDeadline())) return rc;
    std::vector<uint8_t> rec;
    ssize_t n = -1;
    if (int rc = readRecord(fd, dir, name, &rec, &n)) return rc;
    if (n < 0) return 0;
    ResizeRecord r;
    bool valid = parseResizeRecord(rec.data(), static_cast<size_t>(n), &r) &&
                 checkHolds(codec, r) && name.empty() == r.path.empty();
    if (valid && r.path != path) {
        // The file spelled otherwise (a disk that ignores case), another file
        // whose path folds as this one's (a disk that does not), or a record
        // file moved under another name.
        struct stat mine, named;
        const bool same =
            ::fstat(fd, &mine) == 0 &&
            ::fstatat(dir, std::string(r.path).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
        if (!same && FolderPaths::foldCase(r.path) == FolderPaths::foldCase(path)) {
            lock.release();
            return finishRecordFile(dir, codec, name, nullptr);
        }
        valid = same;
    }
    if (valid)
        if (int rc = putBackIfTorn(fd, codec, r)) return rc;
    return removeRecord(fd, dir, name);
}

// recover() through a descriptor of its own, for a call that holds (and has
// given up meanwhile) a lock through `fd`, which may be shared by other reads
// or open for reading only.
int finishAside(int fd, Codec& codec, int dir) {
    platform::UniqueFd rw(
        ::open(platform::descriptorPath(fd).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return rw.ok() ? recover(rw.get(), codec, dir) : errno;
}

// Finishes the record file `name` of the root `dir` for the file its record
// names, unless that is `own`: the caller's file, whose lock the caller
// holds, or a file whose path, letter case aside, does not start with
// `beneath` (when given). A record whose file is gone is removed.
int finishRecordFile(int dir, Codec& codec, const std::string& name, const struct stat* own,
                     std::string_view beneath) {
    std::vector<uint8_t> rec(kMaxRecord + 1);
    const ssize_t n = readRecordFile(dir, name, rec.data());
    if (n < 0) return errno == ENOENT ? 0 : errno;
    ResizeRecord r;
    if (!parseResizeRecord(rec.data(), static_cast<size_t>(n), &r) || !checkHolds(codec, r) ||
        r.path.empty())
        return removeRecord(-1, dir, name);
    if (!beneath.empty() && FolderPaths::foldCase(r.path).rfind(beneath, 0) != 0) return 0;
    const std::string path(r.path);
    platform::UniqueFd f(FolderPaths::openBeneath(
        dir, path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f.ok()) {
        const int e = errno;
        const bool gone = e == ENOENT || e == ENOTDIR || e == ELOOP || e == EISDIR || e == EXDEV;
        return gone ? removeRecord(-1, dir, name) : e;
    }
    if (::fstat(f.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return removeRecord(-1, dir, name);
    if (own && own->st_dev == st.st_dev && own->st_ino == st.st_ino) return 0;
    return finishRecord(f.get(), codec, dir, name, path);
}

// Runs `change`, which takes the file from `size` to `newSize` in more than
// one step and rewrites the sector at `pos` whose old ciphertext is `old`,
// behind a resize record: an attribute of the file, else (a disk without
// them, or an attribute that does not fit) a record file in `dir` named by
// the file's path. One that cannot be kept refuses the change; with no key,
// or neither place, the change runs unguarded. A file keeps one record at a
// time: a leftover in the other place would outlive this change's.
template <typename Fn>
int guarded(int fd, Codec& codec, int dir, uint64_t size, uint64_t newSize, uint64_t pos,
            const std::vector<uint8_t>& old, Fn&& change) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    std::vector<uint8_t> rec;
    if (!makeRecord(codec, st.st_ino, {}, size, newSize, pos, old, &rec)) return change();
    std::string path, name;
    // A file without a name left cannot be opened again, so never recovered.
    const int named =
        dir < 0 || st.st_nlink == 0 ? ENOENT : recordFileOf(fd, codec, dir, &path, &name);
    step();
    if (named == 0 && ::faccessat(dir, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        // Another file's whose path folds as this one's is finished first.
        (void)finishRecordFile(dir, codec, name, &st);
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    }
    if (::fsetxattr(fd, kResizeRecord, rec.data(), rec.size(), 0) == 0) {
        int rc = change();
        step();
        (void)::fremovexattr(fd, kResizeRecord);
        return rc;
    }
    const int refused = errno;
    if (dir < 0 || st.st_nlink == 0) return change();
    if (!noAttributes(refused) && ::fremovexattr(fd, kResizeRecord) != 0 && errno != ENODATA)
        return errno;
    if (named) return named;
    if (!makeRecord(codec, st.st_ino, path, size, newSize, pos, old, &rec)) return change();
    if (int rc = writeRecordFile(dir, name, rec)) return rc;
    int rc = change();
    step();
    (void)::unlinkat(dir, name.c_str(), 0);
    return rc;
}

}  // namespace

namespace {

// Locks what a change of the file from its current length needs: the
// sectors from `first` on (or only up to `end` when the length stays), the
// length read again under the lock until the held range covers it.
int lockForChange(int fd, RangeLock& lock, uint64_t first, uint64_t end, uint64_t* size) {
    const Clock::time_point deadline = lockDeadline();
    for (;;) {
        if (int rc = fileSize(fd, size)) return rc;
        const bool grows = end == 0 || end > *size;
        const uint64_t start = roundDown(grows ? std::min(first, *size) : first);
        const uint64_t len = grows ? 0 : roundUp(end) - start;
        if (int rc = lock.acquire(fd, true, start, len, deadline)) return rc;
        uint64_t now = 0;
        if (int rc = fileSize(fd, &now)) return rc;
        const bool growsNow = end == 0 || end > now;
        const uint64_t startNow = roundDown(growsNow ? std::min(first, now) : first);
        if (lock.covers(startNow, growsNow ? 0 : roundUp(end) - startNow)) {
            *size = now;
            return 0;
        }
    }
}

// lockForChange, a record that a killed process left for the file finished
// first. `guardedFrom(size)` tells whether the change keeps a record of its
// own from the file's length: then a record file is looked for even where
// the disk keeps attributes, since the new record would take its place.
template <typename G>
int lockFinished(int fd, Codec& codec, int dir, RangeLock& lock, uint64_t first, uint64_t end,
                 uint64_t* size, G&& guardedFrom) {
    if (int rc = lockForChange(fd, lock, first, end, size)) return rc;
    if (!recordWaits(fd, codec, dir, guardedFrom(*size))) return 0;
    lock.release();
    (void)finishAside(fd, codec, dir);
    return lockForChange(fd, lock, first, end, size);
}

}  // namespace

int readAt(int fd, Codec& codec, uint64_t off, uint8_t* buf, size_t len, size_t* got,
           SharedReads* shared, int recordDir) {
    *got = 0;
    if (len == 0) return 0;
    ReadLock lock(shared);
    const bool past = overflows(off, len);
    const uint64_t lockStart = roundDown(off);
    const uint64_t lockLen = past ? 0 : roundUp(off + len) - lockStart;
    if (int rc = lock.acquire(fd, lockStart, lockLen)) return rc;
    if (recordWaits(fd, codec, recordDir, false)) {
        lock.release();
        (void)finishAside(fd, codec, recordDir);
        if (int rc = lock.acquire(fd, lockStart, lockLen)) return rc;
    }
    uint64_t size = 0;
    if (int rc = fileSize(fd, &size)) return rc;
    if (len == 0 || off >= size) return 0;
    const uint64_t end = off + std::min<uint64_t>(len, size - off);
    uint64_t pos = off;
    while (pos < end) {
        const uint64_t sector = roundDown(pos);
        // Whole sectors (the file's partial last one included) go straight
        // into the caller's buffer; a sector read only in part goes through
        // a small buffer, since it decrypts only as a whole.
        const uint64_t runEnd = end == size ? end : roundDown(end);
        if (pos == sector && runEnd > pos) {
            size_t n = static_cast<size_t>(runEnd - pos);
            ssize_t r = platform::preadFully(fd, buf + (pos - off), n, pos);
            if (r < 0) return errno;
            if (!decryptStored(codec, pos, buf + (pos - off), static_cast<size_t>(r))) return EIO;
            *got += static_cast<size_t>(r);
            if (static_cast<size_t>(r) < n) return 0;  // shrank meanwhile
            pos = runEnd;
            continue;
        }
        uint8_t tmp[kSectorSize];
        const uint64_t sectorEnd = std::min(sector + kSectorSize, size);
        ssize_t r = platform::preadFully(fd, tmp, static_cast<size_t>(sectorEnd - sector), sector);
        if (r < 0) return errno;
        if (!decryptStored(codec, sector, tmp, static_cast<size_t>(r))) return EIO;
        const uint64_t have = std::min(sector + static_cast<uint64_t>(r), end);
        if (have <= pos) return 0;
        std::memcpy(buf + (pos - off), tmp + (pos - sector), static_cast<size_t>(have - pos));
        *got += static_cast<size_t>(have - pos);
        explicit_bzero(tmp, sizeof tmp);
        if (have < std::min(sectorEnd, end)) return 0;
        pos = have;
    }
    return 0;
}

namespace {

// Stores the whole sectors `cipher` at `off`; *size follows the growth.
int storeEncrypted(int fd, uint64_t off, const uint8_t* cipher, size_t len, uint64_t* size) {
    if (int rc = pwriteFull(fd, cipher, len, off)) return rc;
    if (len >= kStreamingWrite)
        (void)::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(len),
                                SYNC_FILE_RANGE_WRITE);
    *size = std::max(*size, off + len);
    return 0;
}

// writeAt of plain bytes, or of whole sectors encrypted already.
int writeBytes(int fd, Codec& codec, uint64_t off, const uint8_t* buf, size_t len, bool encrypted,
               int recordDir) {
    if (len == 0) return 0;
    if (overflows(off, len)) return EFBIG;
    t_step = 0;
    RangeLock lock;
    uint64_t size = 0;
    if (int rc = lockFinished(fd, codec, recordDir, lock, off, off + len, &size,
                              [&](uint64_t now) { return off > now && now % kSectorSize; }))
        return rc;
    const uint64_t oldSize = size;
    std::vector<uint8_t> oldLast;
    if (off + len > size)
        if (int rc = saveLastSector(fd, size, &oldLast)) return rc;
    auto change = [&] {
        int rc = 0;
        // The gap before the data stays a hole; only a partial last sector
        // that the gap leaves behind is completed.
        if (off > size && size % kSectorSize)
            rc = writeRange(fd, codec, size, nullptr, std::min(off, roundUp(size)) - size, &size);
        if (rc == 0)
            rc = encrypted ? storeEncrypted(fd, off, buf, len, &size)
                           : writeRange(fd, codec, off, buf, len, &size);
        // A piece that failed half-way may have grown the file already.
        if (rc != 0 && off + len > oldSize) restore(fd, oldSize, oldLast);
        return rc;
    };
    // Completing the old last sector and then writing beyond it are two steps.
    if (off > oldSize && !oldLast.empty())
        return guarded(fd, codec, recordDir, oldSize, off + len, roundDown(oldSize), oldLast,
                       change);
    return change();
}

}  // namespace

int writeAt(int fd, Codec& codec, uint64_t off, const uint8_t* buf, size_t len, int recordDir) {
    return writeBytes(fd, codec, off, buf, len, false, recordDir);
}

int writeEncryptedAt(int fd, Codec& codec, uint64_t off, const uint8_t* cipher, size_t len,
                     int recordDir) {
    if (!coversWholeSectors(off, len) || !cipher) return EINVAL;
    return writeBytes(fd, codec, off, cipher, len, true, recordDir);
}

int truncate(int fd, Codec& codec, uint64_t newSize, int recordDir) {
    if (overflows(newSize, 0)) return EFBIG;
    t_step = 0;
    RangeLock lock;
    uint64_t size = 0;
    if (int rc = lockFinished(fd, codec, recordDir, lock, newSize, 0, &size, [&](uint64_t now) {
            return newSize < now ? newSize % kSectorSize != 0
                                 : now % kSectorSize && newSize > roundUp(now);
        }))
        return rc;
    if (newSize == size) return 0;
    if (newSize > size) {
        std::vector<uint8_t> oldLast;
        if (int rc = saveLastSector(fd, size, &oldLast)) return rc;
        const uint64_t oldSize = size;
        auto change = [&] {
            int rc = extend(fd, codec, newSize, &size);
            if (rc != 0) restore(fd, oldSize, oldLast);
            return rc;
        };
        // A partial last sector made whole, then a new end past it: two steps.
        if (!oldLast.empty() && newSize > roundUp(oldSize))
            return guarded(fd, codec, recordDir, oldSize, newSize, roundDown(oldSize), oldLast,
                           change);
        return change();
    }
    const uint64_t start = roundDown(newSize);
    if (start == newSize) return cut(fd, newSize);
    // The new last sector is re-encrypted as a shorter run, then the file is
    // cut: two steps, guarded by the record of the old sector.
    const uint64_t oldEnd = std::min(start + kSectorSize, size);
    std::vector<uint8_t> cipher(static_cast<size_t>(oldEnd - start));
    ssize_t r = platform::preadFully(fd, cipher.data(), cipher.size(), start);
    if (r < 0) return errno;
    if (static_cast<size_t>(r) != cipher.size()) return EIO;
    std::vector<uint8_t> plain = cipher;
    if (!decryptStored(codec, start, plain.data(), plain.size())) return EIO;
    const size_t keep = static_cast<size_t>(newSize - start);
    if (!codec.encrypt(start, plain.data(), keep)) return EIO;
    int rc = guarded(fd, codec, recordDir, size, newSize, start, cipher, [&] {
        if (int err = pwriteFull(fd, plain.data(), keep, start)) {
            (void)pwriteFull(fd, cipher.data(), cipher.size(), start);
            return err;
        }
        if (int err = cut(fd, newSize)) {
            (void)pwriteFull(fd, cipher.data(), cipher.size(), start);
            return err;
        }
        return 0;
    });
    explicit_bzero(plain.data(), plain.size());
    return rc;
}

bool parseResizeRecord(const uint8_t* data, size_t n, ResizeRecord* out) {
    if (!data || n < kRecordHead + kRecordCheckSize || n > kMaxRecord || data[0] != kRecordVersion)
        return false;
    ResizeRecord r;
    r.inode = getU64(data + 1);
    r.oldSize = getU64(data + 9);
    r.newSize = getU64(data + 17);
    r.pos = getU64(data + 25);
    const size_t pathLength = data[33] | static_cast<size_t>(data[34]) << 8;
    if (pathLength > kMaxRecordPath || n - kRecordHead - kRecordCheckSize < pathLength)
        return false;
    r.path = std::string_view(reinterpret_cast<const char*>(data) + kRecordHead, pathLength);
    r.old = data + kRecordHead + pathLength;
    r.oldLength = n - kRecordHead - pathLength - kRecordCheckSize;
    r.checked = n - kRecordCheckSize;
    r.check = data + r.checked;
    if (r.oldLength > kSectorSize || r.pos % kSectorSize != 0 || overflows(r.oldSize, 0) ||
        overflows(r.newSize, 0) || r.pos > r.oldSize || r.oldLength > r.oldSize - r.pos)
        return false;
    *out = r;
    return true;
}

std::string recordFileName(Codec& codec, std::string_view path) {
    // Keyed, so that the names tell nothing of the paths; in one letter case,
    // since a disk that ignores case gives the path as each lookup spelled it.
    std::string text = "record file of ";
    text += FolderPaths::foldCase(path);
    uint8_t mac[kRecordCheckSize];
    if (!codec.checkRecord(reinterpret_cast<const uint8_t*>(text.data()), text.size(), mac))
        return {};
    return FolderPaths::resizeRecordName(getU64(mac));
}

bool recordFilePending(int fd, Codec& codec, int recordDir) {
    std::string path, name;
    return recordDir >= 0 && recordFileOf(fd, codec, recordDir, &path, &name) == 0 &&
           ::faccessat(recordDir, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

bool resizePending(int fd, Codec& codec, int recordDir) {
    return recordWaits(fd, codec, recordDir, true);
}

int recover(int fd, Codec& codec, int recordDir) {
    if (::fgetxattr(fd, kResizeRecord, nullptr, 0) >= 0)
        return finishRecord(fd, codec, recordDir, {}, {});
    if (errno != ENODATA && !noAttributes(errno)) return errno;
    std::string path, name;
    if (recordDir < 0 || recordFileOf(fd, codec, recordDir, &path, &name) != 0) return 0;
    if (::faccessat(recordDir, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    return finishRecord(fd, codec, recordDir, name, path);
}

namespace {

// finishRecords for files whose path, letter case folded, starts with
// `beneath` (every file when empty).
int finishRecordsFrom(int root, Codec& codec, const std::string& beneath) {
    platform::UniqueFd fd(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return errno;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return errno;
    fd.release();  // the stream owns it now
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        if (FolderPaths::isResizeRecordName(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(dir);
    int first = 0;
    for (const std::string& name : names) {
        const int rc = finishRecordFile(root, codec, name, nullptr, beneath);
        if (first == 0) first = rc;
    }
    return first;
}

}  // namespace

int finishRecords(int root, Codec& codec) {
    return finishRecordsFrom(root, codec, {});
}

int finishRecordsBeneath(int root, Codec& codec, int dirFd) {
    std::string dir;
    if (int rc = pathFromRoot(dirFd, root, &dir)) return rc;
    return finishRecordsFrom(root, codec, FolderPaths::foldCase(dir) + "/");
}

void setStepHook(StepHook hook) {
    g_stepHook.store(hook, std::memory_order_relaxed);
}

void setLockWait(std::chrono::milliseconds wait) {
    g_lockWaitMs.store(wait.count(), std::memory_order_relaxed);
}

}  // namespace sector_io
