// The sector grid: whatever the pattern of writes, truncations and reads, the
// plain bytes come back as a plain file would give them.
#include "folder/SectorIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "Crypto/CipherTable.h"
#include "Crypto/CryptoFactory.h"
#include "Crypto/PFSpecials/SectorSE.h"
#include "SectorTestCodec.h"
#include "StepKills.h"
#include "folder/FolderPaths.h"
#include "folder/MoxAuthenticator.h"
#include "folder/ZelFileKey.h"
#include "support/ExFatDisk.h"
#include "support/NoXattrDir.h"
#include "support/TempDir.h"

namespace {

// A key that names no folder cipher (a damaged record's garbage) keys no
// file: nothing is read or written with it.
TEST(SectorIO, OnlyFolderCiphersKeyFiles) {
    for (uint32_t cipherId : {0u, 3u, 7u, 0xDEADBEEFu}) {
        MoxCipherKey key;
        key.SetCipherId(cipherId);
        EXPECT_FALSE(CZelFileKey::fromFolderKey(&key)) << cipherId;
    }
}

// The real file keys of every folder cipher.
std::vector<std::pair<std::string, std::shared_ptr<CZelFileKey>>> fileKeys() {
    std::vector<std::pair<std::string, std::shared_ptr<CZelFileKey>>> out;
    std::mt19937 rng(1);
    for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
        if (!cipher.folderCipherId) continue;
        const std::string name = cipher.displayName;
        MoxCipherKey key;
        key.SetCipherId(cipher.folderCipherId);
        for (size_t i = 0; i < MoxCipherKey::kKeyBytes; ++i)
            key.Key()[i] = static_cast<uint8_t>(rng());
        auto k = CZelFileKey::fromFolderKey(&key);
        EXPECT_TRUE(k) << name;
        if (k) out.emplace_back(name, k);
    }
    return out;
}

struct Op {
    enum Kind { Write, Truncate } kind;
    uint64_t off;  // Truncate: the new size
    size_t len;
};

struct Read {
    uint64_t off;
    size_t len;
};

class SectorFile {
  public:
    // In a directory of its own, or as "f" in `dir`.
    explicit SectorFile(sector_io::Codec& codec, const std::filesystem::path& dir = {})
        : codec_(codec), path_((dir.empty() ? tmp_.path() : dir) / "f") {
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }
    ~SectorFile() { close(fd_); }
    // Lets go of the file (for a remount of its disk) and opens it again.
    void release() {
        close(fd_);
        fd_ = -1;
    }
    void reopen() {
        close(fd_);
        fd_ = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd_, 0);
    }

    void apply(const Op& op) {
        if (op.kind == Op::Truncate) {
            ASSERT_EQ(sector_io::truncate(fd_, codec_, op.off), 0);
            model_.resize(op.off, '\0');
            return;
        }
        std::string data(op.len, '\0');
        for (char& c : data) c = static_cast<char>(rng_());
        ASSERT_EQ(sector_io::writeAt(fd_, codec_, op.off,
                                     reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                  0);
        if (model_.size() < op.off + op.len) model_.resize(op.off + op.len, '\0');
        model_.replace(op.off, op.len, data);
    }

    std::string read(uint64_t off, size_t len) {
        std::string out(len, '\0');
        size_t got = 0;
        EXPECT_EQ(
            sector_io::readAt(fd_, codec_, off, reinterpret_cast<uint8_t*>(out.data()), len, &got),
            0);
        out.resize(got);
        return out;
    }

    std::string expected(uint64_t off, size_t len) const {
        if (off >= model_.size()) return {};
        return model_.substr(off, len);
    }

    const std::string& model() const { return model_; }
    std::string onDisk() const { return testsupport::readFile(path_); }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    testsupport::TempDir tmp_;
    sector_io::Codec& codec_;
    std::filesystem::path path_;
    int fd_;
    std::string model_;
    std::mt19937 rng_{42};
};

TEST(SectorIO, WriteRunsReadBack) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<Read> reads;
    };
    std::vector<Op> appends;
    for (int i = 0; i < 10; ++i) appends.push_back({Op::Write, uint64_t(i) * 100, 100});
    const std::vector<Read> everywhere = {{0, 1 << 16}, {0, 1},    {1, 1},     {47, 50},
                                          {500, 30},    {511, 2},  {512, 512}, {999, 5000},
                                          {1023, 1},    {4095, 2}, {4999, 1}};
    const Case cases[] = {
        {"1000 at 0, read 4096", {{Op::Write, 0, 1000}}, {{0, 4096}}},
        {"two 512s, read 1024", {{Op::Write, 0, 512}, {Op::Write, 512, 512}}, {{0, 1024}}},
        {"ten 100-byte appends", appends, everywhere},
        {"1000 at offset 10", {{Op::Write, 10, 1000}}, everywhere},
        {"a gap", {{Op::Write, 0, 100}, {Op::Write, 3000, 100}}, everywhere},
        {"gap after a full sector", {{Op::Write, 0, 512}, {Op::Write, 2048, 3}}, everywhere},
        {"overwrite inside one sector", {{Op::Write, 0, 600}, {Op::Write, 5, 3}}, everywhere},
        {"overwrite across sectors", {{Op::Write, 0, 2000}, {Op::Write, 500, 600}}, everywhere},
        {"truncate to 700 and grow to 5000",
         {{Op::Write, 0, 3000}, {Op::Truncate, 700, 0}, {Op::Truncate, 5000, 0}},
         everywhere},
        {"shrink to a sector boundary",
         {{Op::Write, 0, 3000}, {Op::Truncate, 1024, 0}},
         everywhere},
        {"truncate to zero and write",
         {{Op::Write, 0, 900}, {Op::Truncate, 0, 0}, {Op::Write, 3, 7}},
         everywhere},
    };
    for (const auto& [cipher, key] : fileKeys())
        for (const Case& c : cases) {
            SCOPED_TRACE(cipher + ": " + c.name);
            SectorFile f(*key);
            for (const Op& op : c.ops) f.apply(op);
            for (const Read& r : c.reads)
                EXPECT_EQ(f.read(r.off, r.len), f.expected(r.off, r.len))
                    << "read " << r.off << "+" << r.len;
            std::string disk = f.onDisk();
            EXPECT_EQ(disk.size(), f.model().size());
            EXPECT_NE(disk, f.model());
        }
}

TEST(SectorIO, RandomOperationsMatchAPlainFile) {
    auto key = fileKeys().front().second;
    SectorFile f(*key);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
        uint64_t off = rng() % 20000;
        size_t len = 1 + rng() % 3000;
        if (rng() % 10 == 0)
            f.apply({Op::Truncate, off, 0});
        else
            f.apply({Op::Write, off, len});
        uint64_t roff = rng() % 22000;
        size_t rlen = rng() % 4000;
        ASSERT_EQ(f.read(roff, rlen), f.expected(roff, rlen)) << "step " << i;
    }
    EXPECT_EQ(f.read(0, 1 << 20), f.model());
}

// A file written whole, or in sector-aligned pieces, holds exactly the engine's
// one-buffer encryption from position 0: the bytes files were always written
// with. Large enough to be split across the worker threads.
TEST(SectorIO, WholeAndAlignedWritesEqualTheEngineBuffer) {
    for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
        if (!cipher.folderCipherId) continue;
        const uint32_t cipherId = cipher.folderCipherId;
        SCOPED_TRACE(cipherId);
        MoxCipherKey key;
        key.SetCipherId(cipherId);
        for (size_t i = 0; i < MoxCipherKey::kKeyBytes; ++i)
            key.Key()[i] = static_cast<uint8_t>(i * 7 + 3);
        auto fileKey = CZelFileKey::fromFolderKey(&key);
        ASSERT_TRUE(fileKey);
        SectorFile whole(*fileKey), pieces(*fileKey);
        whole.apply({Op::Write, 0, (3u << 20) + 300});
        const std::string plain = whole.model();
        for (uint64_t off = 0; off < plain.size(); off += 65536) {
            size_t n = std::min<size_t>(65536, plain.size() - off);
            ASSERT_EQ(sector_io::writeAt(pieces.fd(), *fileKey, off,
                                         reinterpret_cast<const uint8_t*>(plain.data()) + off, n),
                      0);
        }

        poi_crypto_api::CSectorSK csk;
        poi_crypto_api::SE_ID id;
        ASSERT_TRUE(PoiConvertMoxCipherKeyToCSK(&key, &csk, &id));
        auto engine = poi_crypto_api::CCryptoFactory::GetSE(id);
        ASSERT_TRUE(engine);
        std::string reference = plain;
        const uint8_t iv[8] = {};
        ASSERT_TRUE(engine->Encrypt(reinterpret_cast<uint8_t*>(reference.data()), reference.size(),
                                    &csk, iv, sizeof iv));
        EXPECT_TRUE(whole.onDisk() == reference);
        EXPECT_TRUE(pieces.onDisk() == reference);
        EXPECT_EQ(whole.read(0, plain.size() + 10), plain);
    }
}

// Whole sectors encrypted ahead of their write and stored later leave the
// file byte for byte as a plain write of the same bytes does.
TEST(SectorIO, SectorsEncryptedAheadStoreAsThePlainWrite) {
    struct Case {
        const char* name;
        std::vector<Op> before;
        Op write;
    };
    const Case cases[] = {
        {"into an empty file", {}, {Op::Write, 0, 4096}},
        {"past a partial last sector", {{Op::Write, 0, 700}}, {Op::Write, 2048, 1024}},
        {"over a partial last sector", {{Op::Write, 0, 1700}}, {Op::Write, 1024, 3072}},
        {"inside the file", {{Op::Write, 0, 9000}}, {Op::Write, 512, 2048}},
        {"into a hole", {{Op::Write, 0, 512}, {Op::Write, 8192, 100}}, {Op::Write, 4096, 512}},
        {"a large run", {{Op::Write, 0, 100}}, {Op::Write, 1 << 20, 3 << 20}},
    };
    for (const auto& [cipher, key] : fileKeys())
        for (const Case& c : cases) {
            SCOPED_TRACE(cipher + ": " + c.name);
            SectorFile plain(*key), ahead(*key);
            for (const Op& op : c.before) {
                plain.apply(op);
                ahead.apply(op);
            }
            std::mt19937 rng(5);
            std::vector<uint8_t> bytes(c.write.len);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            ASSERT_EQ(sector_io::writeAt(plain.fd(), *key, c.write.off, bytes.data(), bytes.size()),
                      0);
            std::vector<uint8_t> stored = bytes;
            ASSERT_TRUE(key->encrypt(c.write.off, stored.data(), stored.size()));
            ASSERT_EQ(sector_io::writeEncryptedAt(ahead.fd(), *key, c.write.off, stored.data(),
                                                  stored.size()),
                      0);
            EXPECT_TRUE(ahead.onDisk() == plain.onDisk());
            EXPECT_TRUE(ahead.read(0, 5 << 20) == plain.read(0, 5 << 20));
        }
    // Anything but whole sectors is refused and changes nothing.
    auto key = fileKeys().front().second;
    SectorFile f(*key);
    f.apply({Op::Write, 0, 1000});
    const std::string before = f.onDisk();
    const std::vector<uint8_t> some(1024, 7);
    for (auto [off, len] : {std::pair<uint64_t, size_t>{0, 100}, {100, 512}, {512, 0}})
        EXPECT_EQ(sector_io::writeEncryptedAt(f.fd(), *key, off, some.data(), len), EINVAL)
            << off << "+" << len;
    EXPECT_EQ(f.onDisk(), before);
}

// A failed write reports its errno and leaves the file as it was.
TEST(SectorIO, FailedWriteChangesNothing) {
    SectorTestCodec codec;
    SectorFile f(codec);
    f.apply({Op::Write, 0, 700});
    const std::string before = f.onDisk();
    codec.failEncryptAfter(1);  // the gap fill passes, the data piece fails
    EXPECT_EQ(sector_io::writeAt(f.fd(), codec, 9000000, reinterpret_cast<const uint8_t*>("x"), 1),
              EIO);
    EXPECT_EQ(f.onDisk(), before);
    EXPECT_EQ(
        sector_io::writeAt(f.fd(), codec, UINT64_MAX - 4, reinterpret_cast<const uint8_t*>("x"), 1),
        EFBIG);
}

}  // namespace

namespace {

// Gaps are holes that read as zeros; a short last sector whose ciphertext
// happens to be all zeros is still data; gaps that older versions filled
// with encrypted zeros read as they always did.
TEST(SectorIO, SparseGapsAndZeroCiphertext) {
    SectorTestCodec codec;
    // The one plain byte that a 1-byte file at 0 stores as 0x00.
    uint8_t k = 0;
    ASSERT_TRUE(codec.encrypt(0, &k, 1));
    {
        SectorFile f(codec);
        ASSERT_EQ(sector_io::writeAt(f.fd(), codec, 0, &k, 1), 0);
        EXPECT_EQ(f.onDisk(), std::string(1, '\0'));
        EXPECT_EQ(f.read(0, 10), std::string(1, static_cast<char>(k)));
        // Growing turns it into a whole sector that still holds the byte.
        ASSERT_EQ(sector_io::truncate(f.fd(), codec, 5000), 0);
        EXPECT_EQ(f.read(0, 10), std::string(1, static_cast<char>(k)) + std::string(9, '\0'));
    }
    for (auto& [name, key] : fileKeys()) {
        SCOPED_TRACE(name);
        SectorFile sparse(*key), filled(*key);
        for (SectorFile* f : {&sparse, &filled}) f->apply({Op::Write, 0, 700});
        // What the gap fill of older versions wrote: encrypted zeros.
        ASSERT_EQ(sector_io::writeAt(filled.fd(), *key, 700, nullptr, 9000 - 700), 0);
        for (SectorFile* f : {&sparse, &filled}) {
            f->apply({Op::Write, 9000, 100});
            f->apply({Op::Truncate, 20000, 0});
            f->apply({Op::Write, 30001, 3});
        }
        EXPECT_EQ(sparse.read(0, 40000), sparse.model());
        EXPECT_EQ(filled.read(0, 40000), filled.model());
        EXPECT_EQ(sparse.model(), filled.model());
        // Only the filled gap is stored as ciphertext.
        EXPECT_TRUE(sparse.onDisk().substr(1024, 7 * 512) == std::string(7 * 512, '\0'));
        EXPECT_FALSE(filled.onDisk().substr(1024, 7 * 512) == std::string(7 * 512, '\0'));
    }
}

}  // namespace

namespace {

std::string plainOf(int fd, sector_io::Codec& codec, int recordDir = -1) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    // Room past the length: a record finished by the read may put back a
    // longer file.
    std::string out(static_cast<size_t>(st.st_size) + 8192, '\0');
    size_t got = 0;
    EXPECT_EQ(sector_io::readAt(fd, codec, 0, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                &got, nullptr, recordDir),
              0);
    out.resize(got);
    return out;
}

using stepkills::g_killAt;
using stepkills::killAtStep;

// Where a test's files live: a directory on the build disk (ext4 here, which
// keeps extended attributes), the same with each file's attribute space
// filled by a large attribute of the user's, a directory on a file system
// that keeps none, or an exFAT disk (none either, and files numbered afresh
// at each mount). The last two need root; without it the test skips.
enum class DiskKind { WithAttributes, AttributesFull, WithoutAttributes, ExFat };

class OnEachDisk : public ::testing::TestWithParam<DiskKind> {
  protected:
    void SetUp() override {
        if (kind() == DiskKind::WithoutAttributes && !bare_.ok()) GTEST_SKIP() << bare_.why();
        if (kind() == DiskKind::ExFat) {
            exfat_ = std::make_unique<testsupport::ExFatDisk>();
            if (!exfat_->ok()) GTEST_SKIP() << exfat_->why();
        }
        openDir();
    }
    void TearDown() override {
        if (dirFd_ >= 0) close(dirFd_);
    }
    DiskKind kind() const { return GetParam(); }
    bool attributes() const {
        return kind() == DiskKind::WithAttributes || kind() == DiskKind::AttributesFull;
    }
    std::filesystem::path dir() const {
        return exfat_ ? exfat_->path() : attributes() ? ext4_.path() : bare_.path();
    }
    // The directory's descriptor, where the engine keeps record files.
    int dirFd() const { return dirFd_; }
    // Whether the disk can be mounted again, its files closed first.
    bool remounts() const { return exfat_ != nullptr; }
    void remount() {
        close(dirFd_);
        dirFd_ = -1;
        ASSERT_TRUE(exfat_->remount());
        openDir();
    }
    // A new file of the test, as the disk kind has it.
    void prepare(int fd) const {
        if (kind() != DiskKind::AttributesFull) return;
        const std::string big(3900, 'a');
        ASSERT_EQ(fsetxattr(fd, "user.big", big.data(), big.size(), 0), 0);
        const std::string probe(600, 'p');
        ASSERT_NE(fsetxattr(fd, "user.probe", probe.data(), probe.size(), 0), 0)
            << "room left for a record";
    }

  private:
    void openDir() {
        dirFd_ = open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd_, 0);
    }

    testsupport::TempDir ext4_;
    testsupport::NoXattrDir bare_;
    std::unique_ptr<testsupport::ExFatDisk> exfat_;
    int dirFd_ = -1;
};

std::string diskName(const ::testing::TestParamInfo<DiskKind>& info) {
    switch (info.param) {
        case DiskKind::WithAttributes:
            return "WithAttributes";
        case DiskKind::AttributesFull:
            return "AttributesFull";
        case DiskKind::WithoutAttributes:
            return "WithoutAttributes";
        case DiskKind::ExFat:
            return "ExFat";
    }
    return "";
}

// Names in `dir` besides the test's own files: the records left behind.
std::vector<std::string> leftovers(const std::filesystem::path& dir,
                                   std::initializer_list<std::string> own) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(own.begin(), own.end(), name) == own.end()) out.push_back(name);
    }
    return out;
}

}  // namespace

// A process killed before any step of a change of length leaves, once its
// record is finished, the old file or the new one: never other bytes, on
// every kind of disk, and no record behind. Each case runs the change in a
// child that the step hook kills, at every step in turn until the change
// runs to its end. An exFAT disk is mounted again in between, so the file
// comes back under another number; its records are finished as an unlock
// finishes them, the file's attribute by the next read's lock.
TEST_P(OnEachDisk, KilledChangesOfLengthLeaveTheOldOrTheNewFile) {
    struct Case {
        const char* name;
        uint64_t before, after;
        bool truncate;  // else a write of 10 bytes ending at `after`
    } cases[] = {
        {"shrink into a sector", 1500, 1000, true},
        {"shrink into the same sector", 1020, 1000, true},
        {"grow from a partial sector", 1000, 5000, true},
        {"grow past a partial sector to a whole one", 1000, 4096, true},
        {"write past a partial last sector", 1000, 3000, false},
    };
    SectorTestCodec codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        for (int step = 1; !finished; ++step) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 20) << "the change never ran to its end";
            SectorFile f(codec, this->dir());
            f.apply({Op::Write, 0, static_cast<size_t>(c.before)});
            const std::string old = f.model();
            if (c.truncate)
                f.apply({Op::Truncate, c.after, 0});
            else
                f.apply({Op::Write, c.after - 10, 10});
            const std::string fresh = f.model();
            ASSERT_EQ(sector_io::truncate(f.fd(), codec, 0), 0);
            ASSERT_EQ(sector_io::writeAt(f.fd(), codec, 0,
                                         reinterpret_cast<const uint8_t*>(old.data()), old.size()),
                      0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // A descriptor of its own, whose locks go with the process.
                const int fd = open(f.path().c_str(), O_RDWR);
                g_killAt = step;
                sector_io::setStepHook(killAtStep);
                int rc = c.truncate
                             ? sector_io::truncate(fd, codec, c.after, dirFd())
                             : sector_io::writeAt(
                                   fd, codec, c.after - 10,
                                   reinterpret_cast<const uint8_t*>(fresh.data()) + (c.after - 10),
                                   10, dirFd());
                _exit(rc == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            finished = WIFEXITED(status);
            if (finished) {
                EXPECT_FALSE(sector_io::resizePending(f.fd(), codec, dirFd()));
            }
            if (remounts()) {
                f.release();
                ASSERT_NO_FATAL_FAILURE(remount());
                ASSERT_NO_FATAL_FAILURE(f.reopen());
            }
            ASSERT_EQ(sector_io::finishRecords(dirFd(), codec), 0);
            std::string now = plainOf(f.fd(), codec, dirFd());
            EXPECT_TRUE(now == old || now == fresh)
                << "length " << now.size() << " (old " << old.size() << ", new " << fresh.size()
                << ")";
            if (finished) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(now, fresh) << "the change finished";
            }
            EXPECT_FALSE(sector_io::resizePending(f.fd(), codec, dirFd()));
            EXPECT_LT(fgetxattr(f.fd(), sector_io::kResizeRecord, nullptr, 0), 0);
            EXPECT_EQ(leftovers(this->dir(), {"f"}), std::vector<std::string>{});
        }
    }
}

namespace {

int g_cutFd = -1;
uint64_t g_cutTo = 0;
// Kills the process at the first step after the file reached its new length:
// the change is done, its record not yet removed.
void killOnceCut(int) {
    struct stat st;
    if (fstat(g_cutFd, &st) == 0 && static_cast<uint64_t>(st.st_size) == g_cutTo) raise(SIGKILL);
}

}  // namespace

// A record acts only on the file it was made for, in the folder whose key
// sealed it: copied or renamed onto another file, found at its path by a file
// put there since, or sealed under another key, it is removed without
// touching the file.
TEST_P(OnEachDisk, ARecordElsewhereIsNeverActedOn) {
    enum Move { CopyAttribute, RenameRecordFile, OtherFileAtThePath, OtherKey };
    struct Case {
        const char* name;
        Move move;
        bool attributes;  // the record's place: the file's attribute, else a record file
    } cases[] = {
        {"attribute copied onto another file", CopyAttribute, true},
        {"record file renamed for another file", RenameRecordFile, false},
        {"another file put at the record's path", OtherFileAtThePath, false},
        {"sealed under another folder's key", OtherKey, true},
        {"sealed under another folder's key", OtherKey, false},
    };
    const bool inAttribute = kind() == DiskKind::WithAttributes;
    SectorTestCodec codec;
    const int dir = dirFd();
    for (const Case& c : cases) {
        if (c.attributes != inAttribute) continue;
        SCOPED_TRACE(c.name);
        SectorTestCodec maker;
        if (c.move == OtherKey) maker.setRecordKey(9);
        // "f" shrinks from 1500 to 1000 bytes and is killed before its record
        // goes.
        SectorFile f(maker, this->dir());
        prepare(f.fd());
        f.apply({Op::Write, 0, 1500});
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_cutFd = open(f.path().c_str(), O_RDWR);
            g_cutTo = 1000;
            sector_io::setStepHook(killOnceCut);
            _exit(sector_io::truncate(g_cutFd, maker, 1000, dir) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(sector_io::resizePending(f.fd(), maker, dir));

        // The file the record reaches, grown to 5,000 bytes that acting on
        // the record would cut to 1,500.
        std::filesystem::path target;
        switch (c.move) {
            case CopyAttribute:
            case RenameRecordFile:
                target = this->dir() / "g";
                testsupport::writeFile(target, std::string(5000, 'x'));
                break;
            case OtherFileAtThePath:
                target = f.path();
                ASSERT_EQ(rename(f.path().c_str(), (this->dir() / "h").c_str()), 0);
                testsupport::writeFile(target, std::string(5000, 'x'));
                break;
            case OtherKey:
                target = f.path();
                ASSERT_EQ(truncate(target.c_str(), 5000), 0);
                break;
        }
        const int t = open(target.c_str(), O_RDWR);
        ASSERT_GE(t, 0);
        if (c.move == CopyAttribute) {
            char rec[8192];
            ssize_t n = fgetxattr(f.fd(), sector_io::kResizeRecord, rec, sizeof rec);
            ASSERT_GT(n, 0);
            ASSERT_EQ(fsetxattr(t, sector_io::kResizeRecord, rec, static_cast<size_t>(n), 0), 0);
        } else if (c.move == RenameRecordFile) {
            ASSERT_EQ(rename((this->dir() / sector_io::recordFileName(maker, "f")).c_str(),
                             (this->dir() / sector_io::recordFileName(maker, "g")).c_str()),
                      0);
        }
        const std::string before = testsupport::readFile(target);
        // A record file sealed under another key is named under it too: only
        // the unlock's look at every record file meets it.
        if (c.move != OtherKey || c.attributes) {
            EXPECT_TRUE(sector_io::resizePending(t, codec, dir)) << "the record reaches the file";
        }
        EXPECT_EQ(sector_io::finishRecords(dir, codec), 0);
        EXPECT_EQ(sector_io::recover(t, codec, dir), 0);
        EXPECT_TRUE(testsupport::readFile(target) == before) << "the record was acted on";
        EXPECT_FALSE(sector_io::resizePending(t, codec, dir)) << "the record stayed";
        EXPECT_EQ(leftovers(this->dir(), {"f", "g", "h"}), std::vector<std::string>{});
        close(t);
        std::filesystem::remove(target);
        std::filesystem::remove(f.path());
        std::filesystem::remove(this->dir() / "h");
    }
}

namespace {

// Shrinks the 1,500 bytes of `f` to 1,000 in a child process that is ended
// with the file torn: its new last sector rewritten, the file not yet cut.
void tearAShrink(const SectorFile& f, sector_io::Codec& codec, int dir) {
    stepkills::g_tornSize = 1500;
    stepkills::g_tornAt = 512;
    stepkills::g_tornSector = f.onDisk().substr(512);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(f.path().c_str(), O_RDWR);
        stepkills::g_tornFd = fd;
        sector_io::setStepHook(stepkills::killOnceTorn);
        _exit(sector_io::truncate(fd, codec, 1000, dir) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "never torn";
}

}  // namespace

// A file rewritten after a change of its length was killed, before that
// change's record was finished (by a program that knows nothing of records,
// and on exFAT after a remount), keeps the bytes it was given: the record
// is dropped, whatever length the file now has.
TEST_P(OnEachDisk, ARecordNeverUndoesARewrite) {
    const struct {
        const char* name;
        size_t length;
    } cases[] = {
        {"rewritten longer", 20000},
        {"rewritten at the old length", 1500},
        {"rewritten at the new length", 1000},
    };
    SectorTestCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SectorFile f(codec, this->dir());
            prepare(f.fd());
            f.apply({Op::Write, 0, 1500});
            ASSERT_NO_FATAL_FAILURE(tearAShrink(f, codec, dirFd()));
            ASSERT_TRUE(sector_io::resizePending(f.fd(), codec, dirFd()));
            f.release();
        }
        if (remounts()) {
            ASSERT_NO_FATAL_FAILURE(remount());
        }
        const std::string rewritten = std::string(c.length, 'r') + "!";
        testsupport::writeFile(this->dir() / "f", rewritten);

        ASSERT_EQ(sector_io::finishRecords(dirFd(), codec), 0);
        const int fd = open((this->dir() / "f").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sector_io::recover(fd, codec, dirFd()), 0);
        EXPECT_EQ(plainOf(fd, codec, dirFd()).size(), rewritten.size());
        EXPECT_FALSE(sector_io::resizePending(fd, codec, dirFd()));
        close(fd);
        EXPECT_TRUE(testsupport::readFile(this->dir() / "f") == rewritten) << "undone";
        EXPECT_EQ(leftovers(this->dir(), {"f"}), std::vector<std::string>{});
        std::filesystem::remove(this->dir() / "f");
    }
}

// A record file that an earlier version left, named by the file's inode
// number, is finished when the folder is unlocked: the torn file comes back
// whole.
TEST_P(OnEachDisk, ARecordFileOfAnEarlierVersionIsFinishedAtUnlock) {
    // Where the file's attribute takes the record, there is no record file.
    if (kind() == DiskKind::WithAttributes) return;
    SectorTestCodec codec;
    SectorFile f(codec, this->dir());
    prepare(f.fd());
    f.apply({Op::Write, 0, 1500});
    const std::string old = f.model();
    ASSERT_NO_FATAL_FAILURE(tearAShrink(f, codec, dirFd()));
    struct stat st;
    ASSERT_EQ(fstat(f.fd(), &st), 0);
    ASSERT_EQ(rename((this->dir() / sector_io::recordFileName(codec, "f")).c_str(),
                     (this->dir() / FolderPaths::resizeRecordName(st.st_ino)).c_str()),
              0);
    EXPECT_FALSE(sector_io::resizePending(f.fd(), codec, dirFd())) << "found by its new name";

    EXPECT_EQ(sector_io::finishRecords(dirFd(), codec), 0);
    EXPECT_TRUE(plainOf(f.fd(), codec, dirFd()) == old);
    EXPECT_EQ(leftovers(this->dir(), {"f"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SectorIO, OnEachDisk,
                         ::testing::Values(DiskKind::WithAttributes, DiskKind::AttributesFull,
                                           DiskKind::WithoutAttributes, DiskKind::ExFat),
                         diskName);

namespace {

// A small tmpfs, which keeps extended attributes, to fill up; root only.
class SmallTmpfs {
  public:
    SmallTmpfs() {
        mounted_ = mount("tessaro-test", tmp_.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(tmp_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::filesystem::path& path() const { return tmp_.path(); }

  private:
    testsupport::TempDir tmp_{"tessaro-full"};
    bool mounted_ = false;
};

// Writes a file into `dir` until the disk takes no byte more.
void fillUp(const std::filesystem::path& dir) {
    const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'z');
    for (size_t n = chunk.size(); n > 0; n /= 2)
        while (write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
        }
    close(fd);
    const int probe = open((dir / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(probe < 0 || write(probe, "p", 1) < 0) << "room left";
    if (probe >= 0) close(probe);
    std::filesystem::remove(dir / "probe");
}

}  // namespace

// A shrink into a sector on a full disk ends with the new file, or fails with
// ENOSPC and leaves the file as it was, byte for byte, with no record behind:
// a file whose new last sector is written, and one whose new last sector is a
// hole that the shrink must fill. On a disk with attributes and on exFAT.
TEST(SectorIO, AShrinkOnAFullDiskEndsWholeOrSaysTheDiskIsFull) {
    SmallTmpfs tmpfs;
    testsupport::ExFatDisk exfat(8u << 20);
    if (!tmpfs.ok() && !exfat.ok()) GTEST_SKIP() << "no disk to fill: " << exfat.why();
    std::vector<std::filesystem::path> disks;
    if (tmpfs.ok()) disks.push_back(tmpfs.path());
    if (exfat.ok()) disks.push_back(exfat.path());
    SectorTestCodec codec;
    const std::string data = std::string(1500, 'd');
    const auto bytes = [](const std::string& str) {
        return reinterpret_cast<const uint8_t*>(str.data());
    };
    for (const std::filesystem::path& dir : disks) {
        SCOPED_TRACE(dir);
        const int root = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
        const struct {
            const char* name;
            uint64_t from, to;
        } cases[] = {{"f", 1500, 1000}, {"h", 65536, 40000}};
        int fds[2];
        for (int i = 0; i < 2; ++i) {
            fds[i] = open((dir / cases[i].name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fds[i], 0);
            ASSERT_EQ(sector_io::writeAt(fds[i], codec, 0, bytes(data), 1500, root), 0);
            ASSERT_EQ(sector_io::truncate(fds[i], codec, cases[i].from, root), 0);
        }
        ASSERT_NO_FATAL_FAILURE(fillUp(dir));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(cases[i].name);
            const std::string before = testsupport::readFile(dir / cases[i].name);
            const std::string plain = plainOf(fds[i], codec, root);
            const int rc = sector_io::truncate(fds[i], codec, cases[i].to, root);
            if (rc == 0) {
                EXPECT_TRUE(plainOf(fds[i], codec, root) == plain.substr(0, cases[i].to));
            } else {
                EXPECT_EQ(rc, ENOSPC);
                EXPECT_TRUE(testsupport::readFile(dir / cases[i].name) == before) << "touched";
            }
            EXPECT_FALSE(sector_io::resizePending(fds[i], codec, root));
            close(fds[i]);
        }
        EXPECT_EQ(leftovers(dir, {"f", "h", "filler"}), std::vector<std::string>{});
        close(root);
    }
}

// Two processes write interleaved unaligned stripes of one file through
// descriptors of their own: their read-modify-writes of shared sectors never
// interleave, so no byte of either is lost.
TEST(SectorIO, TwoProcessesWritingStripesLoseNothing) {
    constexpr size_t kStripe = 77, kStripes = 2000;
    SectorTestCodec codec;
    testsupport::TempDir tmp;
    const std::string path = (tmp / "shared").string();
    close(open(path.c_str(), O_RDWR | O_CREAT, 0600));
    auto writer = [&](size_t parity, uint8_t fill) {
        int fd = open(path.c_str(), O_RDWR);
        const std::vector<uint8_t> stripe(kStripe, fill);
        bool ok = fd >= 0;
        for (size_t i = parity; ok && i < kStripes; i += 2)
            ok = sector_io::writeAt(fd, codec, i * kStripe, stripe.data(), stripe.size()) == 0;
        close(fd);
        return ok;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(writer(1, 0xBB) ? 0 : 1);
    EXPECT_TRUE(writer(0, 0xAA));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int fd = open(path.c_str(), O_RDONLY);
    std::string got = plainOf(fd, codec);
    close(fd);
    ASSERT_EQ(got.size(), kStripe * kStripes);
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
        wrong += static_cast<uint8_t>(got[i]) != ((i / kStripe) % 2 ? 0xBB : 0xAA);
    EXPECT_EQ(wrong, 0u);
}

// Reads through one descriptor that run at once share its range locks: the
// one that ends first leaves locked what the other still reads, so a writer
// through another descriptor waits for both.
TEST(SectorIO, ReadsThroughOneDescriptorKeepEachOthersLocks) {
    // Holds the read that calls it inside its lock until released.
    class HoldingCodec : public SectorTestCodec {
      public:
        bool decrypt(uint64_t pos, uint8_t* d, size_t n) override {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            return SectorTestCodec::decrypt(pos, d, n);
        }
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
    };
    SectorTestCodec codec;
    HoldingCodec holding;
    testsupport::TempDir tmp;
    const std::string path = (tmp / "read").string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    const int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    const std::vector<uint8_t> data(3 * 4096, 0x5A);
    ASSERT_EQ(sector_io::writeAt(fd, codec, 0, data.data(), data.size()), 0);
    // Whether a write lock over [start, start + len) through `other` would wait.
    auto writerWaits = [&](off_t start, off_t len) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(sector_io::kLockBase) + start;
        fl.l_len = len;
        EXPECT_EQ(fcntl(other, F_OFD_GETLK, &fl), 0);
        return fl.l_type != F_UNLCK;
    };

    sector_io::SharedReads shared;
    std::vector<uint8_t> longRead(2 * 4096), shortRead(2 * 4096);
    std::thread holder([&] {
        size_t got = 0;
        EXPECT_EQ(
            sector_io::readAt(fd, holding, 0, longRead.data(), longRead.size(), &got, &shared), 0);
        EXPECT_EQ(got, longRead.size());
    });
    {
        std::unique_lock<std::mutex> lock(holding.m);
        holding.cv.wait(lock, [&] { return holding.entered; });
    }
    // Overlapping the held read's start, and running past its end.
    size_t got = 0;
    EXPECT_EQ(sector_io::readAt(fd, codec, 4096, shortRead.data(), shortRead.size(), &got, &shared),
              0);
    EXPECT_EQ(got, shortRead.size());
    EXPECT_TRUE(writerWaits(4096, 4096)) << "the held read lost its lock";
    EXPECT_FALSE(writerWaits(2 * 4096, 4096)) << "what no read holds stayed locked";
    {
        std::lock_guard<std::mutex> lock(holding.m);
        holding.released = true;
    }
    holding.cv.notify_all();
    holder.join();
    EXPECT_FALSE(writerWaits(0, 0)) << "a read left a lock behind";
    EXPECT_EQ(std::vector<uint8_t>(longRead.begin(), longRead.end()),
              std::vector<uint8_t>(data.begin(), data.begin() + 2 * 4096));
    close(other);
    close(fd);
}

namespace {

// Another program holding a classic POSIX lock on a file (as lockf(3) and
// fcntl(2) take them) until the object goes.
class ForeignLock {
  public:
    // `type` F_RDLCK or F_WRLCK over [start, start + len) (len 0: to any end).
    ForeignLock(const std::string& path, short type, off_t start, off_t len) {
        int ready[2], hold[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(hold), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            bool ok = fd >= 0;
            if (ok && type == F_WRLCK && start == 0 && len == 0) {
                ok = lockf(fd, F_TLOCK, 0) == 0;
            } else if (ok) {
                struct flock fl = {};
                fl.l_type = type;
                fl.l_whence = SEEK_SET;
                fl.l_start = start;
                fl.l_len = len;
                ok = fcntl(fd, F_SETLK, &fl) == 0;
            }
            char c = ok ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(hold[0], &c, 1);  // until the test lets go
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        locked_ = c == 'y';
    }
    ~ForeignLock() {
        close(hold_);
        waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool locked_ = false;
};

// Runs `fn` on a thread of its own and waits for it far longer than any
// deadline of the engine: a call that waits for ever ends the test program
// instead of hanging it.
template <typename Fn>
auto withWatchdog(Fn fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the call never returned";
        std::fflush(nullptr);
        std::abort();
    }
    return done.get();
}

}  // namespace

// Another program's lock on a raw file never holds the engine for ever: a
// lock over the file's bytes only is not in the engine's way at all, and
// one over the whole file makes the calls it blocks fail with kLockBusy once
// the wait is over.
TEST(SectorIO, AnotherProgramsLockNeverHoldsTheEngineForEver) {
    struct Case {
        const char* name;
        short type;
        off_t start, len;
        int read, write;  // what the engine's calls answer
    } cases[] = {
        {"shared, whole file", F_RDLCK, 0, 0, 0, sector_io::kLockBusy},
        {"exclusive (lockf), whole file", F_WRLCK, 0, 0, sector_io::kLockBusy,
         sector_io::kLockBusy},
        {"exclusive, the file's bytes", F_WRLCK, 0, 5000, 0, 0},
        {"exclusive, far past the end", F_WRLCK, 1 << 30, 1 << 20, 0, 0},
    };
    sector_io::setLockWait(std::chrono::milliseconds(200));
    SectorTestCodec codec;
    testsupport::TempDir tmp;
    const std::string path = (tmp / "locked").string();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data(5000, 0x42);
    ASSERT_EQ(sector_io::writeAt(fd, codec, 0, data.data(), data.size()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignLock lock(path, c.type, c.start, c.len);
        ASSERT_TRUE(lock.locked());
        std::vector<uint8_t> got(100);
        size_t n = 0;
        EXPECT_EQ(withWatchdog([&] {
                      return sector_io::readAt(fd, codec, 1000, got.data(), got.size(), &n);
                  }),
                  c.read);
        EXPECT_EQ(n, c.read ? 0u : got.size());
        sector_io::SharedReads shared;
        EXPECT_EQ(withWatchdog([&] {
                      return sector_io::readAt(fd, codec, 0, got.data(), got.size(), &n, &shared);
                  }),
                  c.read);
        EXPECT_EQ(withWatchdog([&] { return sector_io::writeAt(fd, codec, 10, data.data(), 7); }),
                  c.write);
        EXPECT_EQ(withWatchdog([&] { return sector_io::truncate(fd, codec, 4000); }), c.write);
        EXPECT_EQ(
            withWatchdog([&] { return sector_io::writeAt(fd, codec, 4000, data.data(), 1000); }),
            c.write);
    }
    // Once the other program lets go, everything works again.
    EXPECT_EQ(sector_io::writeAt(fd, codec, 0, data.data(), 20), 0);
    EXPECT_EQ(plainOf(fd, codec), std::string(data.begin(), data.end()));
    close(fd);
    sector_io::setLockWait(sector_io::kLockWait);
}
