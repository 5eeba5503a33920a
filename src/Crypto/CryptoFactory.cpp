/*
 * Turns an engine id into a sector engine: the id's row in the cipher table gives a block-cipher
 * kind, makeCipher builds that cipher, and a CSectorSE takes ownership of it. Ids without a row
 * give null.
 */
#include "Crypto/CryptoFactory.h"

#include <new>

#include "Crypto/AesCipher.h"
#include "Crypto/CipherTable.h"
#include "Crypto/DesCipher.h"
#include "Crypto/IdeaCipher.h"
#include "Crypto/PFSpecials/SectorSE.h"

namespace poi_crypto_api {

namespace {

// Null for kinds no cipher class handles, such as those of ids 8 to 12, and when nothrow
// allocation fails.
std::unique_ptr<poi::SymetricCipher> makeCipher(int kind) {
    switch (kind) {
        case poi::KIND_TDES3:
        case poi::KIND_DES:
        case poi::KIND_TDES2:
            return std::unique_ptr<poi::SymetricCipher>(new (std::nothrow) poi::DesCipher(kind));
        case poi::KIND_AES128:
        case poi::KIND_AES192:
        case poi::KIND_AES256:
            return std::unique_ptr<poi::SymetricCipher>(new (std::nothrow) poi::AesCipher(kind));
        case poi::KIND_IDEA:
            return std::unique_ptr<poi::SymetricCipher>(new (std::nothrow) poi::IdeaCipher());
        default:
            return nullptr;
    }
}

}  // namespace

std::unique_ptr<CSE> CCryptoFactory::GetSE(SE_ID id) {
    const CipherEntry* entry = cipherForEngine(id);
    if (!entry) {
        return nullptr;
    }
    std::unique_ptr<poi::SymetricCipher> cipher = makeCipher(entry->kind);
    // A missing cipher is fatal only for ids 1 to 7; ids 8 to 12 still get an engine, built around
    // a null cipher.
    if (!cipher && id <= SE_AES256) {
        return nullptr;
    }
    // Null as well if allocating the engine itself fails.
    return std::unique_ptr<CSE>(new (std::nothrow) CSectorSE(id, std::move(cipher)));
}

}  // namespace poi_crypto_api
