#include "folder/ZelFileKey.h"

#include <cstring>

#include "Crypto/CipherTable.h"
#include "Crypto/CryptoApi.h"
#include "Crypto/CryptoFactory.h"
#include "Crypto/EngineIds.h"
#include "Crypto/PFSpecials/SectorSE.h"
#include "Crypto/StackScrub.h"
#include "folder/KeyDerivation.h"
#include "folder/MoxAuthenticator.h"
#include "folder/SectorWorkers.h"

using poi_crypto_api::CSE;

namespace {

// Every run starts on a sector, so the caller IV never enters; it is passed as
// the reader always has.
const uint8_t kZeroIv[8] = {};

// What the resize-record key is derived for: a key of its own, never the
// cipher key itself.
constexpr char kRecordKeyLabel[] = "Tessaro resize record check";

}  // namespace

CZelFileKey::CZelFileKey() = default;

CZelFileKey::~CZelFileKey() {
    wipe();
}

std::shared_ptr<CZelFileKey> CZelFileKey::fromFolderKey(const MoxCipherKey* folderKey) {
    // Bytes that name no folder cipher are no folder key: nothing is read or
    // written with them.
    if (!folderKey || !poi_crypto_api::cipherForFolderId(folderKey->CipherId())) return nullptr;
    std::shared_ptr<CZelFileKey> k(new CZelFileKey());
    k->m_key = std::make_unique<poi_crypto_api::CSectorSK>();
    poi_crypto_api::SE_ID id = poi_crypto_api::SE_NONE;
    if (!PoiConvertMoxCipherKeyToCSK(folderKey, k->m_key.get(), &id)) return nullptr;
    k->m_engineId = id;
    const size_t keyLength = poi_crypto_api::SEKeyLength(id);
    if (keyLength == 0 ||
        !hmac_sha2_256_fips(folderKey->Key(), keyLength,
                            reinterpret_cast<const unsigned char*>(kRecordKeyLabel),
                            sizeof kRecordKeyLabel - 1, k->m_recordKey))
        return nullptr;
    std::unique_ptr<CSE> first = k->checkout();
    poi::scrubStack();  // the key expansion ran on this stack
    if (!first) return nullptr;
    k->checkin(std::move(first));
    return k;
}

void CZelFileKey::wipe() {
    std::unique_lock<std::shared_mutex> lock(m_lifetime);
    m_wiped = true;
    std::lock_guard<std::mutex> pool(m_poolMutex);
    m_idle.clear();  // each engine's cipher wipes its schedules
    if (m_key) m_key->Clear();
    explicit_bzero(m_recordKey, sizeof m_recordKey);
}

std::unique_ptr<CSE> CZelFileKey::checkout() {
    {
        std::lock_guard<std::mutex> pool(m_poolMutex);
        if (!m_idle.empty()) {
            std::unique_ptr<CSE> e = std::move(m_idle.back());
            m_idle.pop_back();
            return e;
        }
    }
    std::unique_ptr<CSE> e =
        poi_crypto_api::CCryptoFactory::GetSE(static_cast<poi_crypto_api::SE_ID>(m_engineId));
    if (!e || !e->SetKey(m_key.get())) return nullptr;
    return e;
}

void CZelFileKey::checkin(std::unique_ptr<CSE> engine) {
    std::lock_guard<std::mutex> pool(m_poolMutex);
    m_idle.push_back(std::move(engine));
}

bool CZelFileKey::run(bool forward, uint64_t pos, uint8_t* data, size_t n) {
    if (m_wiped) return false;
    bool ok = transform(forward, pos, data, n);
    poi::scrubStack();  // the calling thread ran part of the work
    return ok;
}

bool CZelFileKey::transform(bool forward, uint64_t pos, uint8_t* data, size_t n) {
    return sector_workers::parallelFor(n, sector_io::kSectorSize, [&](size_t b, size_t e) {
        std::unique_ptr<CSE> engine = checkout();
        if (!engine) return false;
        bool ok = forward ? engine->Encrypt(pos + b, data + b, e - b, nullptr, kZeroIv, 8)
                          : engine->Decrypt(pos + b, data + b, e - b, nullptr, kZeroIv, 8);
        checkin(std::move(engine));
        return ok;
    });
}

bool CZelFileKey::encrypt(uint64_t pos, uint8_t* data, size_t n) {
    return run(true, pos, data, n);
}

bool CZelFileKey::decrypt(uint64_t pos, uint8_t* data, size_t n) {
    return run(false, pos, data, n);
}

bool CZelFileKey::checkRecord(const uint8_t* data, size_t n, uint8_t* out) {
    if (m_wiped) return false;
    return hmac_sha2_256_fips(m_recordKey, sizeof m_recordKey, data, n, out);
}
