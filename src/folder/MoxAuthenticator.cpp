#include "folder/MoxAuthenticator.h"

#include <strings.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "Crypto/CipherTable.h"
#include "Crypto/CryptoFactory.h"
#include "Crypto/PFSpecials/SectorSE.h"
#include "Crypto/Prng.h"
#include "Crypto/TraceLog.h"
#include "folder/KeyDerivation.h"
#include "platform/core/Console.h"
#include "platform/core/ThreadHooks.h"

using poi_crypto_api::CSE;
using poi_crypto_api::CSectorSK;
using poi_crypto_api::SE_ID;

namespace {

// KeySpec layout: name[256] (NUL, then random bytes), salt[64], IV-PV[8], IV-EK[8].
constexpr size_t kNameOffset = 0;
constexpr size_t kSaltOffset = 256;
constexpr size_t kSaltSize = 64;
constexpr size_t kIvPvOffset = 320;
constexpr size_t kIvEkOffset = 328;
constexpr size_t kIvSize = 8;
constexpr size_t kDerivedSize = 96;

// Wipes a stack buffer of key material when the scope ends.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { explicit_bzero(bytes, N); }
};

// The KeySpec's name, bounded to its 256-byte area.
std::string specName(const MoxKeyData* rec) {
    const char* p = reinterpret_cast<const char*>(rec->KeySpec.data + kNameOffset);
    return std::string(p, strnlen(p, kSaltOffset));
}

}  // namespace

MoxCipherKey::~MoxCipherKey() {
    Clear();
}

uint32_t MoxCipherKey::CipherId() const {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

void MoxCipherKey::SetCipherId(uint32_t id) {
    for (int i = 0; i < 4; ++i) bytes[i] = (uint8_t)(id >> (8 * i));
}

void MoxCipherKey::Clear() {
    explicit_bzero(bytes, sizeof bytes);
}

MoxAuthentication::~MoxAuthentication() {
    explicit_bzero(password, sizeof password);
}

namespace {

// A bounded copy that never ends inside a UTF-8 sequence: creating a folder
// and unlocking it both go through here, so a long password is cut the same
// way each time, and what is kept is still valid text.
template <size_t N>
void setUtf8Text(char (&field)[N], const char* text) {
    MoxKeyData::SetText(field, text);
    if (!text) return;
    size_t len = strnlen(field, N);
    if (text[len] == 0) return;  // nothing was cut
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
    explicit_bzero(field + len, N - len);
}

}  // namespace

void MoxAuthentication::SetName(const char* text) {
    setUtf8Text(name, text);
}

void MoxAuthentication::SetPassword(const char* text) {
    explicit_bzero(password, sizeof password);
    setUtf8Text(password, text);
}

SE_ID MoxEngineForCipherId(uint32_t cipherId) {
    return poi_crypto_api::SEForCipherId(cipherId);
}

bool MoxIsKnownHashId(uint32_t hashId) {
    return KdfForHashId(hashId) != nullptr;
}

bool PoiInitCryptContext(const uint8_t* keyBytes, SE_ID engineId, std::unique_ptr<CSE>& out) {
    out.reset();
    size_t length = poi_crypto_api::SEKeyLength(engineId);
    std::unique_ptr<CSE> se = poi_crypto_api::CCryptoFactory::GetSE(engineId);
    if (!se || !keyBytes || length == 0) return false;
    CSectorSK key;
    if (!key.Import(keyBytes, length) || !se->SetKey(&key)) return false;
    out = std::move(se);
    return true;
}

bool PoiConvertMoxCipherKeyToCSK(const MoxCipherKey* key, poi_crypto_api::CSK* csk,
                                 SE_ID* engineOut) {
    if (!key || !csk) return false;
    SE_ID engine = MoxEngineForCipherId(key->CipherId());
    if (engineOut) *engineOut = engine;
    return csk->Import(key->Key(), poi_crypto_api::SEKeyLength(engine));
}

MoxKeyData* CMoxAuthenticator::GetKeyFromPassword(const char* name, const char* password,
                                                  uint32_t hashId, uint32_t cipherId,
                                                  const MoxCipherKey* folderKey) {
    m_error = 0;
    // Derivation with an unknown id gives an all-zero key: a record wrapped
    // under it would open for any password.
    if (!MoxIsKnownHashId(hashId)) {
        m_error = kMoxErrInvalidParameter;
        TRACE_MSG("GetKeyFromPassword", "unknown hash id 0x%X", hashId);
        return nullptr;
    }
    if (!folderKey || !password || folderKey->CipherId() != cipherId ||
        !poi_crypto_api::cipherForFolderId(cipherId)) {
        m_error = kMoxErrInvalidParameter;
        return nullptr;
    }
    std::unique_ptr<MoxKeyData> rec(new (std::nothrow) MoxKeyData);
    if (!rec) {
        m_error = kMoxErrOutOfMemory;
        TRACE_MSG("GetKeyFromPassword", "Out of memory");
        return nullptr;
    }
    uint8_t* keySpec = rec->KeySpec.data;
    bool random = CPrng::GetRandomBytes(keySpec + kNameOffset, kSaltOffset);
    if (name && *name) {
        size_t n = strnlen(name, kSaltOffset - 1);
        std::memcpy(keySpec + kNameOffset, name, n);
        keySpec[kNameOffset + n] = 0;
    } else {
        keySpec[kNameOffset] = 0;
    }
    random = random && CPrng::GetRandomBytes(keySpec + kSaltOffset, kSaltSize) &&
             CPrng::GetRandomBytes(keySpec + kIvPvOffset, kIvSize) &&
             CPrng::GetRandomBytes(keySpec + kIvEkOffset, kIvSize);
    if (!random) {
        m_error = kMoxErrWrapping;
        TRACE_MSG("GetKeyFromPassword", "no random bytes");
        return nullptr;
    }

    Secret<kDerivedSize> derived;
    if (!DeriveKeyFromPassword(password, keySpec + kSaltOffset, hashId, derived.bytes)) {
        m_error = kMoxErrWrapping;
        TRACE_MSG("GetKeyFromPassword", "key derivation failed");
        return nullptr;
    }
    std::unique_ptr<CSE> se;
    if (!PoiInitCryptContext(derived.bytes, MoxEngineForCipherId(cipherId), se)) {
        m_error = kMoxErrWrapping;
        TRACE_MSG("GetKeyFromPassword", "PoiInitCryptContext failed");
        return nullptr;
    }
    rec->KeyType = name && *name ? kMoxKeyTypeUserPassword : kMoxKeyTypePassword;
    rec->KeySpec.length = kMoxKeySpecLength;
    rec->EK.length = kMoxWrappedKeyLength;
    std::memcpy(rec->EK.data, folderKey->bytes, MoxCipherKey::kSize);
    rec->PV.length = kMoxVerifierLength;
    std::memcpy(rec->PV.data, keySpec + kSaltOffset, kSaltSize);
    // A record whose wrapping failed would carry the folder key in clear:
    // never hand one out.
    if (!se->Encrypt(rec->EK.data, MoxCipherKey::kSize, nullptr, keySpec + kIvEkOffset, kIvSize)) {
        m_error = kMoxErrWrapping;
        TRACE_MSG("GetKeyFromPassword", "PoiEncrypt[EK] failed");
        return nullptr;
    }
    if (!se->Encrypt(rec->PV.data, kSaltSize, nullptr, keySpec + kIvPvOffset, kIvSize)) {
        m_error = kMoxErrWrapping;
        TRACE_MSG("GetKeyFromPassword", "PoiEncrypt[PV] failed");
        return nullptr;
    }
    return rec.release();
}

MoxKeyData* CMoxAuthenticator::GetKey(const MoxAuthentication* request,
                                      const MoxCipherKey* folderKey) {
    if (!request || request->type != kMoxAuthTypePassword) {
        m_error = kMoxErrInvalidParameter;
        return nullptr;
    }
    MoxKeyData* rec = GetKeyFromPassword(request->name, request->password, request->hashId,
                                         request->cipherId, folderKey);
    if (!rec) return nullptr;
    rec->KeyType = request->keyType;
    const char* userId = request->userId    ? request->userId->c_str()
                         : request->name[0] ? request->name
                                            : request->displayName.c_str();
    MoxKeyData::SetText(rec->UserId, userId);
    MoxKeyData::SetText(rec->Sid, request->sid ? request->sid->c_str() : "");
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_upper(id, text);
    MoxKeyData::SetText(rec->KeyId, text);
    MoxKeyData::SetText(rec->DispName, request->displayName.c_str());
    return rec;
}

MoxKeyData* CMoxAuthenticator::Authenticate(const MoxAuthentication* request,
                                            const std::vector<MoxKeyData*>& records,
                                            MoxCipherKey* folderKeyOut) {
    if (!request) return nullptr;
    if (request->type == kMoxAuthTypeSavedPassword) {
        platform::outputLog(
            "Authenticator > Authenticate > called with MOXAUTHTYPE_SAVEDPWD which is not "
            "supported\n");
        return nullptr;
    }
    if (request->type != kMoxAuthTypePassword) return nullptr;
    return AuthenticatePassword(request->name, request->password, records, folderKeyOut);
}

struct MoxLoginCandidates::Entry {
    MoxKeyData* rec;
    std::unique_ptr<MoxKeyData> owned;
    bool exact;
    size_t order;  // in database order

    bool moreLikelyThan(const Entry& o) const {
        if (exact != o.exact) return exact;
        if (rec->ModifyTime != o.rec->ModifyTime) return rec->ModifyTime > o.rec->ModifyTime;
        return order > o.order;
    }
    // Same salt, IVs and verifier: one cannot open where the other did not.
    bool repeats(const MoxKeyData* other) const {
        return std::memcmp(rec->KeySpec.data + kSaltOffset, other->KeySpec.data + kSaltOffset,
                           kMoxKeySpecLength - kSaltOffset) == 0 &&
               std::memcmp(rec->PV.data, other->PV.data, kSaltSize) == 0;
    }
};

MoxLoginCandidates::MoxLoginCandidates(const char* name, size_t limit)
    : m_name(name ? name : ""), m_anyName(name == nullptr), m_limit(limit) {}

MoxLoginCandidates::~MoxLoginCandidates() = default;

void MoxLoginCandidates::offer(MoxKeyData* rec) {
    keep(rec, nullptr);
}

void MoxLoginCandidates::offer(std::unique_ptr<MoxKeyData>& rec) {
    keep(rec.get(), &rec);
}

bool MoxLoginCandidates::keep(MoxKeyData* rec, std::unique_ptr<MoxKeyData>* owned) {
    if (!rec || rec->KeySpec.length != kMoxKeySpecLength ||
        rec->EK.length != kMoxWrappedKeyLength || rec->PV.length != kMoxVerifierLength)
        return false;
    const std::string stored = specName(rec);
    if (!m_anyName && strcasecmp(m_name.c_str(), stored.c_str()) != 0) return false;
    Entry e{rec, nullptr, m_anyName || m_name == stored, m_offered++};
    // A record of its own that is let go goes back to the caller, who fills
    // it with the next row: a table of any size costs the kept records and
    // one more, allocated once.
    for (Entry& kept : m_entries) {
        if (!kept.repeats(rec)) continue;
        if (!e.moreLikelyThan(kept)) return false;
        if (owned) e.owned = std::move(*owned);
        if (owned && kept.owned) *owned = std::move(kept.owned);
        kept = std::move(e);
        return true;
    }
    if (owned) e.owned = std::move(*owned);
    m_entries.push_back(std::move(e));
    if (m_entries.size() > m_limit) {
        auto least =
            std::min_element(m_entries.begin(), m_entries.end(),
                             [](const Entry& a, const Entry& b) { return b.moreLikelyThan(a); });
        const bool wasThis = least == m_entries.end() - 1;
        if (owned && least->owned) *owned = std::move(least->owned);
        m_entries.erase(least);
        m_leftOut = true;
        if (wasThis) return false;
    }
    return true;
}

std::vector<MoxKeyData*> MoxLoginCandidates::ordered() const {
    std::vector<const Entry*> entries;
    for (const Entry& e : m_entries) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->moreLikelyThan(*b); });
    std::vector<MoxKeyData*> out;
    for (const Entry* e : entries) out.push_back(e->rec);
    return out;
}

MoxKeyData* CMoxAuthenticator::AuthenticatePassword(const char* name, const char* password,
                                                    const std::vector<MoxKeyData*>& records,
                                                    MoxCipherKey* folderKeyOut) {
    // Key derivation is the whole cost of a try. The name is in clear in the
    // KeySpec, so records of other users are passed over before it, and no
    // folder can make one wrong password cost more than kMoxMaxTriedRecords
    // records; the most likely ones are tried.
    MoxLoginCandidates candidates(name);
    for (MoxKeyData* rec : records) candidates.offer(rec);
    return AuthenticateCandidates(password, candidates, folderKeyOut);
}

namespace {

// What trying one record with a password found.
struct TryOutcome {
    bool opened = false;
    bool wrapping = false;  // the password fit, the wrapped key did not unwrap
    bool damaged = false;   // the password fit, the wrapped key is no folder key
    uint32_t hashId = 0;
    MoxCipherKey key;
};

// Tries `rec` under every hash and every folder cipher, as the record does
// not say which it was made with.
void tryRecord(const char* password, const MoxKeyData* rec, TryOutcome& out) {
    const uint8_t* keySpec = rec->KeySpec.data;
    for (const KdfEntry& kdf : g_HashAlgos) {
        const uint32_t hashId = kdf.hashId;
        Secret<kDerivedSize> derived;
        if (!DeriveKeyFromPassword(password, keySpec + kSaltOffset, hashId, derived.bytes))
            continue;
        for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
            if (!cipher.folderCipherId) continue;
            std::unique_ptr<CSE> se;
            if (!PoiInitCryptContext(derived.bytes, cipher.engineId, se)) {
                TRACE_MSG("AuthenticatePassword", "PoiInitCryptContext failed");
                continue;
            }
            Secret<kSaltSize> pv;
            std::memcpy(pv.bytes, rec->PV.data, kSaltSize);
            if (!se->Decrypt(pv.bytes, kSaltSize, nullptr, keySpec + kIvPvOffset, kIvSize) ||
                std::memcmp(pv.bytes, keySpec + kSaltOffset, kSaltSize) != 0)
                continue;
            std::memcpy(out.key.bytes, rec->EK.data, MoxCipherKey::kSize);
            if (!se->Decrypt(out.key.bytes, MoxCipherKey::kSize, nullptr, keySpec + kIvEkOffset,
                             kIvSize)) {
                out.wrapping = true;
                continue;
            }
            // The verifier is bound to the password, the wrapped key is not:
            // one swapped from another record, edited or decayed unwraps to
            // bytes that would read and write every file as garbage. The
            // cipher id it names is the check; no other hash or cipher can
            // open this verifier as well.
            if (out.key.CipherId() != cipher.folderCipherId) {
                TRACE_MSG("AuthenticatePassword", "wrapped key of %.63s names cipher %u, not %u",
                          rec->KeyId, out.key.CipherId(), cipher.folderCipherId);
                out.key.Clear();
                out.damaged = true;
                return;
            }
            out.opened = true;
            out.hashId = hashId;
            return;
        }
    }
}

// Tries the records side by side, at most one per hardware thread, each
// record's whole derivation on one thread; records after one that opened are
// not started. Outcomes keep the records' order.
void tryRecords(const char* password, const std::vector<MoxKeyData*>& records,
                std::vector<TryOutcome>& outcomes) {
    const size_t n = records.size();
    std::atomic<size_t> next{0};
    std::atomic<size_t> firstOpened{n};
    auto work = [&]() noexcept {
        for (size_t i = next++; i < n && i < firstOpened; i = next++) {
            try {
                tryRecord(password, records[i], outcomes[i]);
            } catch (...) {
                outcomes[i].opened = false;  // out of memory: as if it did not open
            }
            if (!outcomes[i].opened) continue;
            size_t seen = firstOpened;
            while (i < seen && !firstOpened.compare_exchange_weak(seen, i)) {
            }
        }
    };
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min({n, cores, kMoxMaxTriedRecords}); ++t) {
        try {
            helpers.emplace_back([&work] {
                platform::threadDidStart();
                work();
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer do the work
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

MoxKeyData* CMoxAuthenticator::AuthenticateCandidates(const char* password,
                                                      const MoxLoginCandidates& candidates,
                                                      MoxCipherKey* folderKeyOut) {
    m_error = 0;
    if (!password || !folderKeyOut) return nullptr;
    // The first record in the candidates' order that opens wins, as if they
    // were tried one after the other; trying them side by side only makes a
    // folder of many records of the name answer sooner.
    const std::vector<MoxKeyData*> records = candidates.ordered();
    std::vector<TryOutcome> outcomes(records.size());
    tryRecords(password, records, outcomes);
    bool damaged = false;
    for (size_t i = 0; i < records.size(); ++i) {
        if (outcomes[i].wrapping) m_error = kMoxErrWrapping;
        damaged = damaged || outcomes[i].damaged;
        if (!outcomes[i].opened) continue;
        *folderKeyOut = outcomes[i].key;
        m_error = 0;
        m_hashId = outcomes[i].hashId;
        return records[i];
    }
    if (damaged) {
        m_error = kMoxErrDamagedRecord;
    } else if (candidates.leftOut()) {
        TRACE_MSG("AuthenticatePassword", "stopped after %zu records of the name",
                  kMoxMaxTriedRecords);
        m_error = kMoxErrTooManyRecords;
    }
    CTraceLog::TraceExit("AuthenticatePassword", "Cannot authenticate", __FILE__, __LINE__);
    return nullptr;
}
