#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Crypto/CipherTable.h"
#include "Crypto/PFSpecials/SectorSE.h"
#include "Crypto/Prng.h"
#include "folder/KeyDerivation.h"
#include "folder/MoxAuthenticator.h"

namespace {

MoxCipherKey folderKey(uint32_t cipherId) {
    MoxCipherKey k;
    k.SetCipherId(cipherId);
    for (size_t i = 0; i < MoxCipherKey::kKeyBytes; ++i) k.Key()[i] = (uint8_t)(0xA0 ^ i);
    return k;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// Records are tried side by side, yet the answer is the one trying them in
// turn gives: of several records that the password opens, the most likely
// (the newest) wins, wherever it stands and whichever finishes first.
TEST(Authenticator, TheMostLikelyOfSeveralThatOpenWins) {
    CMoxAuthenticator a;
    std::vector<std::unique_ptr<MoxKeyData>> owned;
    std::vector<MoxKeyData*> records;
    for (size_t i = 0; i < kMoxMaxTriedRecords; ++i) {
        MoxCipherKey key = folderKey(1);
        key.Key()[0] = static_cast<uint8_t>(i);
        owned.emplace_back(a.GetKeyFromPassword("ann", "pw", 0x2000000, 1, &key));
        ASSERT_TRUE(owned.back());
        owned.back()->ModifyTime = static_cast<int64_t>(i);
        records.push_back(owned.back().get());
    }
    for (size_t newest : {size_t(0), size_t(7), kMoxMaxTriedRecords - 1}) {
        SCOPED_TRACE(newest);
        records[newest]->ModifyTime = 1000;
        for (int round = 0; round < 3; ++round) {
            MoxCipherKey out;
            EXPECT_EQ(a.AuthenticatePassword("ann", "pw", records, &out), records[newest]);
            EXPECT_EQ(out.Key()[0], newest) << "the key of the record that won";
        }
        records[newest]->ModifyTime = static_cast<int64_t>(newest);
    }
}

}  // namespace

// Every hash and every cipher of a folder: the record opens with its
// password (the trial finds both), gives back exactly the wrapped 100 bytes,
// and refuses any other password.
TEST(Authenticator, EveryHashAndCipherRoundTrips) {
    for (const poi_crypto_api::CipherEntry& entry : poi_crypto_api::kCipherTable) {
        if (!entry.folderCipherId) continue;
        const uint32_t cipher = entry.folderCipherId;
        for (const KdfEntry& kdf : g_HashAlgos) {
            const uint32_t hash = kdf.hashId;
            SCOPED_TRACE(testing::Message()
                         << "cipher " << cipher << " hash 0x" << std::hex << hash);
            CMoxAuthenticator a;
            MoxCipherKey key = folderKey(cipher);
            std::unique_ptr<MoxKeyData> rec(
                a.GetKeyFromPassword("User", "pässword", hash, cipher, &key));
            ASSERT_TRUE(rec);
            EXPECT_EQ(0u, a.GetError());
            EXPECT_EQ(kMoxKeyTypeUserPassword, rec->KeyType);
            ASSERT_EQ(336u, rec->KeySpec.length);
            ASSERT_EQ(100u, rec->EK.length);
            ASSERT_EQ(64u, rec->PV.length);
            EXPECT_NE(0, std::memcmp(rec->EK.data, key.bytes, 100)) << "EK stored in clear";

            std::vector<MoxKeyData*> records{rec.get()};
            MoxCipherKey out;
            EXPECT_EQ(rec.get(), a.AuthenticatePassword("user", "pässword", records, &out));
            EXPECT_EQ(hex(key.bytes, 100), hex(out.bytes, 100));
            MoxCipherKey none;
            EXPECT_EQ(nullptr, a.AuthenticatePassword("user", "password", records, &none));
            EXPECT_EQ(hex(MoxCipherKey().bytes, 100), hex(none.bytes, 100));
        }
    }
}

TEST(Authenticator, NameRules) {
    CMoxAuthenticator a;
    MoxCipherKey key = folderKey(1);
    std::unique_ptr<MoxKeyData> alice(a.GetKeyFromPassword("Alice", "pw", 0x2000000, 1, &key));
    std::unique_ptr<MoxKeyData> nameless(a.GetKeyFromPassword("", "pw", 0x2000000, 1, &key));
    MoxCipherKey other = folderKey(1);
    other.Key()[0] ^= 1;
    std::unique_ptr<MoxKeyData> alice2(a.GetKeyFromPassword("alice", "pw", 0x2000000, 1, &other));
    ASSERT_TRUE(alice && nameless && alice2);
    EXPECT_EQ(kMoxKeyTypePassword, nameless->KeyType);

    struct Case {
        const char* name;
        std::vector<MoxKeyData*> records;
        MoxKeyData* expect;
    };
    const Case cases[] = {
        {"alice", {alice.get()}, alice.get()},
        {"ALICE", {alice.get()}, alice.get()},
        {"Alic", {alice.get()}, nullptr},
        {"bob", {alice.get()}, nullptr},
        {"", {alice.get()}, nullptr},
        {"", {alice.get(), nameless.get()}, nameless.get()},
        {"x", {nameless.get()}, nullptr},
        {"alice", {nameless.get(), alice.get()}, alice.get()},
        {"alice", {alice2.get(), alice.get()}, alice2.get()},  // first of equal names wins
    };
    for (const Case& c : cases) {
        MoxCipherKey out;
        EXPECT_EQ(c.expect, a.AuthenticatePassword(c.name, "pw", c.records, &out))
            << "name '" << c.name << "'";
    }
    MoxCipherKey out;
    EXPECT_EQ(alice.get(), a.AuthenticatePassword(nullptr, "pw", {alice.get()}, &out))
        << "a null name skips the name test";
}

TEST(Authenticator, RecordLayoutAndRefusals) {
    // KeySpec: the name, its NUL, then random bytes; salt, IV-PV, IV-EK in
    // the order the random source gives them.
    std::vector<uint8_t> drawn;
    auto counting = CPrng::CountingSource(7);
    CPrng::ScopedSource source([&](uint8_t* dst, size_t len) {
        counting(dst, len);
        drawn.insert(drawn.end(), dst, dst + len);
    });
    CMoxAuthenticator a;
    MoxCipherKey key = folderKey(2);
    MoxAuthentication req;
    req.SetName("bob");
    req.SetPassword("pw");
    req.displayName = "Bob B";
    req.userId = "bob-login";
    req.cipherId = 2;
    std::unique_ptr<MoxKeyData> rec(a.GetKey(&req, &key));
    ASSERT_TRUE(rec);
    ASSERT_EQ(336u, drawn.size());
    EXPECT_EQ(0, std::memcmp("bob", rec->KeySpec.data, 4));
    EXPECT_EQ(0, std::memcmp(drawn.data() + 4, rec->KeySpec.data + 4, 332));
    EXPECT_STREQ("bob-login", rec->UserId);
    EXPECT_STREQ("", rec->Sid);
    EXPECT_STREQ("Bob B", rec->DispName);
    EXPECT_EQ(36u, std::strlen(rec->KeyId));
    EXPECT_EQ(0u, rec->Perms);

    req.userId.reset();
    std::unique_ptr<MoxKeyData> byName(a.GetKey(&req, &key));
    ASSERT_TRUE(byName);
    EXPECT_STREQ("bob", byName->UserId);

    // An unknown hash id derives an all-zero key: such a record would open
    // for any password, so none is made.
    for (uint32_t bad : {0u, 0x80000u, 0x2000001u}) {
        req.hashId = bad;
        EXPECT_EQ(nullptr, a.GetKey(&req, &key));
        EXPECT_EQ(kMoxErrInvalidParameter, a.GetError());
    }
    req.hashId = 0x2000000;
    // A record whose key names another cipher than the one wrapping it, or
    // none, would only ever be refused as damaged: none is made.
    for (uint32_t keyCipher : {1u, 0u, 3u}) {
        MoxCipherKey other = folderKey(keyCipher);
        EXPECT_EQ(nullptr, a.GetKey(&req, &other));
        EXPECT_EQ(kMoxErrInvalidParameter, a.GetError());
    }
    req.type = kMoxAuthTypeSavedPassword;
    EXPECT_EQ(nullptr, a.GetKey(&req, &key));
    MoxCipherKey out;
    EXPECT_EQ(nullptr, a.Authenticate(&req, {rec.get()}, &out));
    req.type = 2;
    EXPECT_EQ(nullptr, a.Authenticate(&req, {rec.get()}, &out));
    req.type = kMoxAuthTypePassword;
    EXPECT_EQ(rec.get(), a.Authenticate(&req, {rec.get()}, &out));
}

TEST(Authenticator, EngineKeys) {
    struct Case {
        uint32_t cipherId;
        poi_crypto_api::SE_ID engine;
        size_t keyBytes;
    };
    const Case cases[] = {{1, poi_crypto_api::SE_AES256, 32},
                          {2, poi_crypto_api::SE_TDES2, 16},
                          {512, poi_crypto_api::SE_IDEA_LE, 16},
                          {0, poi_crypto_api::SE_AES256, 32},
                          {3, poi_crypto_api::SE_AES256, 32}};
    for (const Case& c : cases) {
        MoxCipherKey key = folderKey(c.cipherId);
        poi_crypto_api::CSectorSK csk;
        poi_crypto_api::SE_ID engine = poi_crypto_api::SE_NONE;
        ASSERT_TRUE(PoiConvertMoxCipherKeyToCSK(&key, &csk, &engine));
        EXPECT_EQ(c.engine, engine);
        EXPECT_EQ(c.keyBytes, csk.GetByteLength());
        uint8_t exported[32] = {};
        csk.Export(exported, sizeof exported);
        EXPECT_EQ(0, std::memcmp(key.Key(), exported, c.keyBytes));
        std::unique_ptr<poi_crypto_api::CSE> se;
        EXPECT_TRUE(PoiInitCryptContext(key.Key(), engine, se));
        EXPECT_EQ(c.engine, se->GetID());
    }
    EXPECT_FALSE(PoiConvertMoxCipherKeyToCSK(nullptr, nullptr, nullptr));
    std::unique_ptr<poi_crypto_api::CSE> se;
    EXPECT_FALSE(PoiInitCryptContext(folderKey(1).Key(), poi_crypto_api::SE_NONE, se));
    EXPECT_FALSE(se);
}

// A wrong password costs a bounded number of key derivations whatever the
// folder holds: records of other names are passed over before any
// derivation, repeats of one record are tried once, and no more than
// kMoxMaxTriedRecords records are tried: the most likely ones (the exact
// name, then the newest), so a bound that cuts records off says so.
TEST(Authenticator, WorkPerAttemptIsBounded) {
    CMoxAuthenticator a;
    MoxCipherKey folderKey;
    folderKey.SetCipherId(1);
    std::vector<std::unique_ptr<MoxKeyData>> owned;
    auto add = [&](const char* name, const char* password, int64_t modified = 0) {
        owned.emplace_back(a.GetKeyFromPassword(name, password, 0x2000000, 1, &folderKey));
        owned.back()->ModifyTime = modified;
        return owned.back().get();
    };
    std::vector<MoxKeyData*> records;
    for (int i = 0; i < 40; ++i) records.push_back(add("other", "pw"));
    MoxKeyData* copy = add("ann", "old");
    for (int i = 0; i < 100; ++i) records.push_back(copy);
    MoxKeyData* right = add("ann", "pw");
    records.push_back(right);
    MoxCipherKey out;
    EXPECT_EQ(a.AuthenticatePassword("ann", "pw", records, &out), right)
        << "other names and repeats count nothing";

    // The right record and kMoxMaxTriedRecords others of the name, all
    // modified at 100 but for the right one.
    struct Case {
        const char* name;
        bool rightFirst;  // in database order, else last
        int64_t rightModified;
        const char* othersName;  // requested: "ann"
        bool opens;
    };
    const Case cases[] = {
        {"the newest of equals, last in the table", false, 100, "ann", true},
        {"first in the table but newer", true, 200, "ann", true},
        {"the exact name among older ones of another case", true, 0, "ANN", true},
        {"first in the table and as old", true, 100, "ann", false},
        {"last in the table but older", false, 50, "ann", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        MoxKeyData* mine = add("ann", "pw", c.rightModified);
        if (c.rightFirst) records.push_back(mine);
        for (size_t i = 0; i < kMoxMaxTriedRecords; ++i)
            records.push_back(add(c.othersName, "old", 100));
        if (!c.rightFirst) records.push_back(mine);
        EXPECT_EQ(a.AuthenticatePassword("ann", "pw", records, &out), c.opens ? mine : nullptr);
        EXPECT_EQ(a.GetError(), c.opens ? 0u : kMoxErrTooManyRecords)
            << "a record left out for the bound is named in the error";
    }
    // Within the bound a wrong password is only that.
    records.clear();
    for (size_t i = 0; i < kMoxMaxTriedRecords; ++i) records.push_back(add("ann", "old"));
    EXPECT_EQ(a.AuthenticatePassword("ann", "wrong", records, &out), nullptr);
    EXPECT_EQ(a.GetError(), 0u);
}
