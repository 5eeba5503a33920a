/*
 * Checks the sector engines that CCryptoFactory::GetSE hands out against ReferenceWalk, a plain
 * model of the sector scheme built on the oracle's single-block cipher. The model splits a range
 * at byte position pos into four steps. First, a CBC head up to the next 512-byte boundary chained
 * from the caller's IV. Second, whole 512-byte sectors and then any remaining whole blocks, each
 * chained from an IV derived from its own position. Last, a sub-block tail. The main comparison is
 * repeated for each AES code path the CPU offers. The other tests pin down the stored layout, IV
 * and key rules, the factory's ids, refused calls and key import and export.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "CipherOracle.h"
#include "Crypto/AesCipher.h"
#include "Crypto/CipherTable.h"
#include "Crypto/CryptoFactory.h"
#include "Crypto/PFSpecials/SectorSE.h"

using cipheroracle::Bytes;
using cipheroracle::hex;
using namespace poi_crypto_api;

namespace {

// Ties an engine id to the cipher kind number that is passed to cipheroracle::crypt and to the
// block size in bytes. Every loop and IV length in the walk follows block.
struct EngineInfo {
    SE_ID id;
    int kind;
    size_t block;
};

// Block size is 8 for the DES and IDEA entries and 16 for the AES entries. The tests that loop
// over all engines use only these seven.
const EngineInfo kEngines[] = {{SE_DES, 3, 8},    {SE_TDES2, 11, 8},  {SE_IDEA_LE, 10, 8},
                               {SE_IDEA, 10, 8},  {SE_AES128, 4, 16}, {SE_AES192, 5, 16},
                               {SE_AES256, 6, 16}};

// Swaps each adjacent byte pair in place, so {1,2,3,4} becomes {2,1,4,3}. With an odd length the
// last byte stays where it is.
void swapWords(Bytes& b) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        std::swap(b[i], b[i + 1]);
    }
}

// The sector scheme written out plainly over the oracle's ECB block function.
class ReferenceWalk {
  public:
    // Both IDEA ids give the oracle a word-swapped key. Only SE_IDEA_LE also swaps its data, IVs
    // and keystream inside run.
    ReferenceWalk(const EngineInfo& e, Bytes key) : e_(e), key_(std::move(key)) {
        if (e_.id == SE_IDEA_LE || e_.id == SE_IDEA) {
            swapWords(key_);
        }
    }

    // Returns a transformed copy of data: encrypted when forward is true, decrypted otherwise. pos
    // is the position of data[0]. The cbc lambda advances its local copy so that each later
    // ivAt(pos) sees the position of the chunk it starts. callerIv is used only by the head.
    Bytes run(bool forward, uint64_t pos, Bytes data, const Bytes& callerIv) const {
        const size_t b = e_.block;
        size_t at = 0;
        // Runs CBC over len bytes at offset at, starting from iv, then advances both at and pos by
        // len. For SE_IDEA_LE the chunk and IV are swapped into the oracle's byte order before the
        // chain, and the chunk is swapped back afterwards.
        auto cbc = [&](size_t len, Bytes iv) {
            Bytes part(data.begin() + at, data.begin() + at + len);
            if (e_.id == SE_IDEA_LE) {
                swapWords(iv);
                swapWords(part);
            }
            for (size_t off = 0; off < len; off += b) {
                Bytes blk(part.begin() + off, part.begin() + off + b);
                if (forward) {
                    for (size_t i = 0; i < b; ++i) blk[i] ^= iv[i];
                    blk = ecb(true, blk);
                    iv = blk;
                } else {
                    // Decryption chains on the ciphertext, so the block is kept before ecb
                    // overwrites it.
                    const Bytes kept = blk;
                    blk = ecb(false, blk);
                    for (size_t i = 0; i < b; ++i) blk[i] ^= iv[i];
                    iv = kept;
                }
                std::copy(blk.begin(), blk.end(), part.begin() + off);
            }
            if (e_.id == SE_IDEA_LE) swapWords(part);
            std::copy(part.begin(), part.end(), data.begin() + at);
            at += len;
            pos += len;
        };
        size_t n = data.size();
        if (n == 0) return data;
        // A head exists only off the 512-byte grid and is cut down to whole blocks. Example: pos
        // 10, 1000 bytes, 16-byte block. The head is min(1000, 502) = 502, cut to 496, chained
        // from callerIv. pos then reaches 506. The 504 bytes left are under a sector, so 496 go to
        // the remaining-blocks step with ivAt(506). The last 8 bytes become the tail at 1002. At
        // pos 510 the head of 2 bytes rounds down to 0, so callerIv is never used.
        if (pos % 512) {
            size_t head = std::min<uint64_t>(n, 512 - pos % 512);
            head -= head % b;
            if (head) cbc(head, callerIv);
        }
        while (data.size() - at >= 512) cbc(512, ivAt(pos));
        // Whole blocks left after the sectors share one chain from the IV at their start.
        if (data.size() - at >= b) {
            const size_t rest = data.size() - at;
            cbc(rest - rest % b, ivAt(pos));
        }
        const size_t tail = data.size() - at;
        if (tail == 0) return data;
        // The tail, shorter than one block, starts from the IV at its own position.
        Bytes reg = ivAt(pos);
        // Byte-wise CFB: each byte is XORed with the first byte of the encrypted register. The
        // register then shifts left by one byte and takes in the ciphertext byte, which is out
        // when encrypting and in when decrypting. The block cipher runs forward in both
        // directions.
        if (e_.id == SE_DES || e_.id == SE_TDES2 || e_.id == SE_IDEA) {
            for (size_t i = 0; i < tail; ++i) {
                const uint8_t in = data[at + i];
                const uint8_t out = in ^ ecb(true, reg)[0];
                data[at + i] = out;
                reg.erase(reg.begin());
                reg.push_back(forward ? out : in);
            }
        } else {
            // SE_IDEA_LE and the AES engines XOR the tail with one encrypted position IV. That
            // operation is the same in both directions. For SE_IDEA_LE the register is swapped
            // before the cipher and the keystream after it.
            if (e_.id == SE_IDEA_LE) swapWords(reg);
            Bytes ks = ecb(true, reg);
            if (e_.id == SE_IDEA_LE) swapWords(ks);
            for (size_t i = 0; i < tail; ++i) data[at + i] ^= ks[i];
        }
        return data;
    }

    // Writes the low 32 bits of pos little-endian and repeats them across the block. Position 96
    // gives 60 00 00 00 four times for AES. Position 2^32 + 512 gives the same IV as 512.
    Bytes ivAt(uint64_t pos) const {
        Bytes iv(e_.block);
        for (size_t i = 0; i < e_.block; ++i) iv[i] = uint8_t(uint32_t(pos) >> (8 * (i % 4)));
        return iv;
    }

  private:
    // SE_DES sees only the first 8 key bytes. ECB takes an empty IV.
    Bytes ecb(bool forward, const Bytes& block) const {
        Bytes k = key_;
        if (e_.id == SE_DES) k.resize(8);
        return cipheroracle::crypt(e_.kind, cipheroracle::ECB, forward, k, {}, block);
    }

    EngineInfo e_;
    Bytes key_;
};

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
// functions that return void.
std::unique_ptr<CSectorSK> makeKey(const Bytes& bytes) {
    auto k = std::make_unique<CSectorSK>();
    EXPECT_TRUE(k->Import(bytes.data(), bytes.size()));
    return k;
}

// The parameter is an AES path. SetUp skips paths this CPU lacks and caps the engines at the
// chosen path. TearDown restores the previous cap, because gtest runs it even after a skip. In
// that case previous_ still holds its VAES default.
class SectorEngine : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (GetParam() > poi::AesCipher::bestPath()) {
            GTEST_SKIP() << "this CPU has no " << poi::AesCipher::pathName(GetParam());
        }
        previous_ = poi::AesCipher::setPathLimit(GetParam());
    }
    void TearDown() override { poi::AesCipher::setPathLimit(previous_); }
    int previous_ = poi::AES_PATH_VAES;
};

// Every engine over positions and lengths that reach each step of the walk
// (head, sectors, remaining blocks, tail; high position bits ignored),
// against the reference; decryption restores the plaintext.
TEST_P(SectorEngine, MatchesReferenceWalk) {
    // The positions are chosen to hit each branch. 0 and 512 lie on the grid. 10 gives a head. 510
    // gives a head that rounds to nothing. 2^32 + 512 shows that the high bits are dropped. The
    // lengths cover empty input, one small block, a tail only, sector crossings, exactly two
    // sectors, and 17 sectors plus 40 bytes.
    const uint64_t positions[] = {0, 10, 510, 512, (uint64_t(1) << 32) + 512};
    const size_t lengths[] = {0, 8, 100, 1000, 1024, 512 * 17 + 40};
    for (const EngineInfo& e : kEngines) {
        // The key length comes from SEKeyLength, and the key varies with the engine id.
        const Bytes keyBytes = cipheroracle::randomBytes(SEKeyLength(e.id), e.id);
        const auto key = makeKey(keyBytes);
        auto engine = CCryptoFactory::GetSE(e.id);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->SetKey(key.get()));
        const ReferenceWalk ref(e, keyBytes);
        const Bytes callerIv = cipheroracle::randomBytes(e.block, 77);
        for (uint64_t pos : positions) {
            for (size_t len : lengths) {
                SCOPED_TRACE(testing::Message()
                             << "id " << e.id << " pos " << pos << " len " << len);
                const Bytes plain = cipheroracle::randomBytes(len, uint32_t(pos + len));
                // The reference result is checked three ways. The engine must produce it, the
                // reference must invert itself, and the engine's Decrypt must restore the
                // plaintext. Comparing hex strings makes failures readable.
                const Bytes expect = ref.run(true, pos, plain, callerIv);
                Bytes data = plain;
                ASSERT_TRUE(engine->Encrypt(pos, data.data(), len, nullptr, callerIv.data(),
                                            callerIv.size()));
                ASSERT_EQ(hex(data), hex(expect));
                ASSERT_EQ(hex(ref.run(false, pos, expect, callerIv)), hex(plain));
                ASSERT_TRUE(engine->Decrypt(pos, data.data(), len, nullptr, callerIv.data(),
                                            callerIv.size()));
                ASSERT_EQ(data, plain);
            }
        }
    }
}

// Indexes by the parameter value, so the names must be listed in the order of the path constants'
// values.
std::string pathParamName(const ::testing::TestParamInfo<int>& info) {
    static const char* const kNames[] = {"Portable", "AesNi", "Vaes"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, SectorEngine,
                         ::testing::Values(poi::AES_PATH_PORTABLE, poi::AES_PATH_AESNI,
                                           poi::AES_PATH_VAES),
                         pathParamName);

// The stored layout of a 100-byte key record under AES-256 (buffer form):
// 96 bytes CBC with a zero IV, then 4 bytes XORed with the encryption of the
// position IV of 96.
TEST(SectorEngineLayout, KeyRecordUnderAes256) {
    // With 100 bytes at position 0 there is no head and no full sector. The first 96 bytes form
    // one chain from ivAt(0), which is all zeros, and the last 4 bytes are the tail at position
    // 96.
    const Bytes keyBytes = cipheroracle::randomBytes(32, 5);
    const auto key = makeKey(keyBytes);
    auto engine = CCryptoFactory::GetSE(SE_AES256);
    const Bytes plain = cipheroracle::randomBytes(100, 6);
    Bytes data = plain;
    const Bytes callerIv(16, 0xAA);  // plays no part at position 0
    ASSERT_TRUE(engine->Encrypt(data.data(), data.size(), key.get(), callerIv.data(), 16));

    const Bytes body = cipheroracle::crypt(6, cipheroracle::CBC, true, keyBytes, Bytes(16, 0),
                                           Bytes(plain.begin(), plain.begin() + 96));
    EXPECT_EQ(hex(Bytes(data.begin(), data.begin() + 96)), hex(body));
    Bytes iv96(16);
    // This builds ivAt(96) by hand, since 96 is 0x60.
    for (size_t i = 0; i < 16; i += 4) iv96[i] = 0x60;
    const Bytes ks = cipheroracle::blockEncrypt(6, keyBytes, iv96);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(data[96 + i], plain[96 + i] ^ ks[i]);

    // Decryption also encrypts the IV for the tail, and the buffer forms and
    // Init/Update/Final are the position-0 call.
    Bytes other = plain;
    // A null key here still works, because the engine keeps the key given to the earlier Encrypt.
    ASSERT_TRUE(engine->EncryptInit(other.data(), other.size(), nullptr, nullptr, 0));
    EXPECT_EQ(other, data);
    other = plain;
    ASSERT_TRUE(engine->EncryptUpdate(uint64_t(0), other.data(), other.size()));
    EXPECT_EQ(other, data);
    // The tail is a plain XOR, so decryption needs no special handling to restore it.
    ASSERT_TRUE(engine->DecryptFinal(other.data(), other.size()));
    EXPECT_EQ(other, plain);
}

// The walk depends on where a call starts and how long it is, not only on byte positions. For a
// 16-byte block, the 1000-byte call chains bytes 10 to 505 as one head. The 300-byte call stops
// its chain after 288 bytes and treats the next 12 as a tail, so data encrypted in one call and
// decrypted in two does not come back.
TEST(SectorEngineLayout, SplitRangesDoNotMix) {
    for (const EngineInfo& e : kEngines) {
        SCOPED_TRACE(e.id);
        const auto key = makeKey(cipheroracle::randomBytes(SEKeyLength(e.id), 9));
        auto engine = CCryptoFactory::GetSE(e.id);
        ASSERT_TRUE(engine->SetKey(key.get()));
        const Bytes plain = cipheroracle::randomBytes(1000, 10);
        Bytes data = plain;
        ASSERT_TRUE(engine->Encrypt(uint64_t(10), data.data(), 1000, nullptr, nullptr, 0));
        ASSERT_TRUE(engine->Decrypt(uint64_t(10), data.data(), 300, nullptr, nullptr, 0));
        ASSERT_TRUE(engine->Decrypt(uint64_t(310), data.data() + 300, 700, nullptr, nullptr, 0));
        EXPECT_NE(data, plain);
    }
}

// A caller IV shorter than the block is repeated to fill it (the positional
// reader hands AES an 8-byte IV); only the head off the sector grid sees it.
TEST(SectorEngineLayout, ShortCallerIvIsRepeated) {
    for (const EngineInfo& e : kEngines) {
        const auto key = makeKey(cipheroracle::randomBytes(SEKeyLength(e.id), 41));
        auto engine = CCryptoFactory::GetSE(e.id);
        ASSERT_TRUE(engine->SetKey(key.get()));
        const Bytes plain = cipheroracle::randomBytes(1000, 42);
        // IV lengths 4, then 8, up to but not including the block size. 8-byte engines try only 4,
        // and 16-byte engines try 4 and 8. Position 10 makes sure the head uses the IV.
        for (size_t ivLen = 4; ivLen < e.block; ivLen *= 2) {
            SCOPED_TRACE(testing::Message() << "id " << e.id << " iv of " << ivLen);
            const Bytes shortIv = cipheroracle::randomBytes(ivLen, 43);
            Bytes fullIv;
            while (fullIv.size() < e.block)
                fullIv.insert(fullIv.end(), shortIv.begin(), shortIv.end());
            Bytes viaShort = plain, viaFull = plain;
            ASSERT_TRUE(engine->Encrypt(uint64_t(10), viaShort.data(), viaShort.size(), nullptr,
                                        shortIv.data(), ivLen));
            ASSERT_TRUE(engine->Encrypt(uint64_t(10), viaFull.data(), viaFull.size(), nullptr,
                                        fullIv.data(), fullIv.size()));
            EXPECT_EQ(hex(viaShort), hex(viaFull));
            ASSERT_TRUE(engine->Decrypt(uint64_t(10), viaShort.data(), viaShort.size(), nullptr,
                                        shortIv.data(), ivLen));
            EXPECT_EQ(viaShort, plain);
        }
    }
}

// Id 1 takes the first 8 key bytes; id 2 turns an 8-byte key K into K K,
// which is single DES.
TEST(SectorEngineLayout, DesKeyRules) {
    const Bytes k8 = cipheroracle::randomBytes(8, 21);
    Bytes k32 = k8;
    // The padding bytes differ from k8, so any use of bytes past the eighth would change the DES
    // result.
    k32.resize(32, 0x5C);
    const Bytes plain = cipheroracle::randomBytes(1000, 22);
    auto run = [&](SE_ID id, const Bytes& keyBytes) {
        const auto key = makeKey(keyBytes);
        auto engine = CCryptoFactory::GetSE(id);
        Bytes data = plain;
        EXPECT_TRUE(engine->Encrypt(uint64_t(3), data.data(), data.size(), key.get(), nullptr, 0));
        return data;
    };
    const Bytes des = run(SE_DES, k8);
    EXPECT_EQ(run(SE_DES, k32), des);
    EXPECT_EQ(run(SE_TDES2, k8), des);
}

TEST(SectorEngineFactory, EveryId) {
    EXPECT_FALSE(CCryptoFactory::GetSE(SE_NONE));
    EXPECT_FALSE(CCryptoFactory::GetSE(SE_LAST));
    EXPECT_FALSE(CCryptoFactory::GetSE(SE_ID(1000)));
    const auto key = makeKey(Bytes(32, 0x42));
    for (uint32_t id = 1; id <= 12; ++id) {
        SCOPED_TRACE(id);
        auto engine = CCryptoFactory::GetSE(SE_ID(id));
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->GetID(), SE_ID(id));
        Bytes data(64, 1);
        // The same 32-byte key is accepted by ids 1 to 7 and refused by 8 to 12. Ids past 12,
        // SE_NONE and SE_LAST have no engine.
        EXPECT_EQ(engine->Encrypt(data.data(), data.size(), key.get(), nullptr, 0), id <= 7);
    }
    EXPECT_EQ(SEKeyLength(0), 0u);
    EXPECT_EQ(SEKeyLength(2), 16u);
    EXPECT_EQ(SEKeyLength(3), 16u);
    EXPECT_EQ(SEKeyLength(7), 32u);
    EXPECT_EQ(SEKeyLength(13), 0u);
    EXPECT_EQ(SEForCipherId(MOX_CIPHER_AES256), SE_AES256);
    EXPECT_EQ(SEForCipherId(MOX_CIPHER_TDES), SE_TDES2);
    EXPECT_EQ(SEForCipherId(MOX_CIPHER_IDEA), SE_IDEA_LE);
    // An unknown cipher id falls back to SE_AES256.
    EXPECT_EQ(SEForCipherId(77), SE_AES256);
}

// Calls the engine refuses: false, and the data is untouched.
TEST(SectorEngineRefusals, Table) {
    const Bytes original = cipheroracle::randomBytes(100, 31);
    const auto good = makeKey(cipheroracle::randomBytes(32, 32));
    const auto tooLong = makeKey(cipheroracle::randomBytes(33, 33));
    const auto shortForAes256 = makeKey(cipheroracle::randomBytes(16, 34));
    const auto weakDes = makeKey(Bytes(8, 0x01));
    const auto oddIdea = makeKey(cipheroracle::randomBytes(17, 35));
    const uint8_t iv16[16] = {};
    struct Case {
        const char* name;
        SE_ID id;
        std::function<bool(CSE&, uint8_t*)> call;
    };
    const Case cases[] = {
        {"key longer than 32 bytes", SE_AES256,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 100, tooLong.get(), nullptr, 0); }},
        {"key too short for the cipher", SE_AES256,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 100, shortForAes256.get(), nullptr, 0); }},
        {"weak DES key", SE_DES,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 100, weakDes.get(), nullptr, 0); }},
        {"odd key length for word swapping", SE_IDEA_LE,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 100, oddIdea.get(), nullptr, 0); }},
        {"null key to SetKey", SE_AES256, [&](CSE& e, uint8_t*) { return e.SetKey(nullptr); }},
        {"never keyed", SE_AES256,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 100, nullptr, nullptr, 0); }},
        {"IV longer than the block", SE_TDES2,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(uint64_t(7), d, 100, good.get(), iv16, 16); }},
        {"IV length not dividing the block", SE_AES256,
         [&](CSE& e, uint8_t* d) { return e.Decrypt(uint64_t(7), d, 100, good.get(), iv16, 3); }},
        {"engine without a cipher: SetKey", SE_RESERVED9,
         [&](CSE& e, uint8_t*) { return e.SetKey(good.get()); }},
        {"engine without a cipher: Decrypt", SE_RESERVED12,
         [&](CSE& e, uint8_t* d) { return e.Decrypt(d, 100, nullptr, nullptr, 0); }},
        {"engine without a cipher: empty range", SE_RESERVED8,
         [&](CSE& e, uint8_t* d) { return e.Encrypt(d, 0, nullptr, nullptr, 0); }},
    };
    // A fresh engine per case, so no earlier key carries over into a refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = CCryptoFactory::GetSE(c.id);
        ASSERT_TRUE(engine);
        Bytes data = original;
        EXPECT_FALSE(c.call(*engine, data.data()));
        EXPECT_EQ(data, original);
    }

    // A refused key leaves the engine unkeyed.
    auto engine = CCryptoFactory::GetSE(SE_AES256);
    ASSERT_TRUE(engine->SetKey(good.get()));
    // This refused SetKey also drops the good key set just before, as the next Encrypt with no key
    // shows.
    EXPECT_FALSE(engine->SetKey(shortForAes256.get()));
    Bytes data = original;
    EXPECT_FALSE(engine->Encrypt(data.data(), data.size(), nullptr, nullptr, 0));

    // An empty range succeeds without touching the key.
    auto fresh = CCryptoFactory::GetSE(SE_AES256);
    // An empty range returns true before the key is installed, so the next keyless call fails.
    EXPECT_TRUE(fresh->Encrypt(data.data(), 0, good.get(), nullptr, 0));
    EXPECT_FALSE(fresh->Encrypt(data.data(), data.size(), nullptr, nullptr, 0));

    uint8_t odd[3] = {1, 2, 3};
    // wordSwap refuses odd lengths and leaves the buffer as it was.
    EXPECT_FALSE(CSectorSE::wordSwap(odd, 3));
    EXPECT_EQ(odd[0], 1);
}

// GetLength counts bits, so 4 bytes give 32. Export pads with zeros into a larger buffer and
// truncates into a smaller one. A null or zero-length buffer is refused, as is importing a null or
// empty key.
TEST(SectorKey, ImportExportClear) {
    CSectorSK key;
    EXPECT_EQ(key.GetByteLength(), 0u);
    EXPECT_FALSE(key.Import(nullptr, 4));
    const uint8_t src[4] = {1, 2, 3, 4};
    EXPECT_FALSE(key.Import(src, 0));
    ASSERT_TRUE(key.Import(src, 4));
    EXPECT_EQ(key.GetByteLength(), 4u);
    EXPECT_EQ(key.GetLength(), 32u);
    uint8_t wide[6] = {9, 9, 9, 9, 9, 9}, narrow[2];
    ASSERT_TRUE(key.Export(wide, 6));
    EXPECT_EQ(Bytes(wide, wide + 6), (Bytes{1, 2, 3, 4, 0, 0}));
    ASSERT_TRUE(key.Export(narrow, 2));
    EXPECT_EQ(Bytes(narrow, narrow + 2), (Bytes{1, 2}));
    EXPECT_FALSE(key.Export(nullptr, 2));
    EXPECT_FALSE(key.Export(narrow, 0));
    key.Clear();
    EXPECT_EQ(key.GetByteLength(), 0u);
}

}  // namespace
