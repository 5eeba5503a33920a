#include "Crypto/CipherTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Crypto/CryptoFactory.h"
#include "Crypto/PFSpecials/SectorSE.h"

using namespace poi_crypto_api;

namespace {

std::vector<uint8_t> keyBytes(size_t n) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) k[i] = uint8_t(0x35 + 7 * i);
    return k;
}

bool engineTakes(const CipherEntry& e, size_t keyLength) {
    auto engine = CCryptoFactory::GetSE(e.engineId);
    if (!engine) return false;
    CSectorSK key;
    const std::vector<uint8_t> bytes = keyBytes(keyLength);
    return key.Import(bytes.data(), bytes.size()) && engine->SetKey(&key);
}

}  // namespace

TEST(CipherTable, IdsAndNamesAreUniqueAndEveryEngineHasARow) {
    std::set<uint32_t> engines, folderIds;
    std::set<std::string> names;
    for (const CipherEntry& e : kCipherTable) {
        SCOPED_TRACE(e.engineId);
        EXPECT_TRUE(engines.insert(e.engineId).second) << "engine id twice";
        EXPECT_GT(e.engineId, SE_NONE);
        EXPECT_LT(e.engineId, SE_LAST);
        EXPECT_GT(e.keyLength, 0u);
        // A folder cipher has a name, an engine-only row neither.
        EXPECT_EQ(e.folderCipherId != 0, e.displayName != nullptr);
        if (!e.folderCipherId) continue;
        EXPECT_TRUE(folderIds.insert(e.folderCipherId).second) << "folder cipher id twice";
        EXPECT_TRUE(names.insert(e.displayName).second) << "display name twice";
        EXPECT_EQ(cipherForFolderId(e.folderCipherId), &e);
        EXPECT_EQ(SEForCipherId(e.folderCipherId), e.engineId);
    }
    for (uint32_t id = SE_NONE + 1; id < SE_LAST; ++id)
        EXPECT_TRUE(cipherForEngine(id)) << "engine " << id << " without a row";
    EXPECT_FALSE(cipherForEngine(SE_NONE));
    EXPECT_FALSE(cipherForEngine(SE_LAST));
    EXPECT_FALSE(cipherForFolderId(0)) << "engine-only rows must not answer id 0";
    EXPECT_EQ(kCipherTable[0].folderCipherId, uint32_t(MOX_CIPHER_AES256))
        << "the sheet's default moved";
}

// The key length a row states is the one its cipher and its engine take:
// a folder key exported at that length must key the engine, and one byte
// less must not (else a key record could open under a shorter key).
TEST(CipherTable, KeyLengthsMatchWhatTheEnginesAccept) {
    for (const CipherEntry& e : kCipherTable) {
        SCOPED_TRACE(e.engineId);
        const size_t kindLength = poi::KindKeyLength(e.kind);
        if (kindLength == 0) {
            // Ids 8 to 12: an engine without a cipher refuses every key.
            EXPECT_FALSE(engineTakes(e, e.keyLength));
            continue;
        }
        EXPECT_EQ(e.keyLength, kindLength);
        EXPECT_TRUE(engineTakes(e, e.keyLength));
        if (e.folderCipherId) {
            EXPECT_FALSE(engineTakes(e, e.keyLength - 1));
        }

        auto engine = CCryptoFactory::GetSE(e.engineId);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->GetID(), e.engineId);
    }
}
