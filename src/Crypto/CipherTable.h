#pragma once
// Every sector engine and the folder cipher it serves, in one table: the
// engine factory, the folder's authenticator, the new-folder sheet's choices
// and the folder handle's cipher name all read it. Adding a folder cipher is
// its cipher class (with its kind), its two numbers in EngineIds.h and one
// row here (see README.md).

#include <cstddef>
#include <cstdint>

#include "Crypto/EngineIds.h"
#include "Crypto/SymetricCipher.h"

namespace poi_crypto_api {

struct CipherEntry {
    SE_ID engineId;
    // The engine's block cipher (poi::CIPHER_KIND_ENUM); ids 8 to 12 carry
    // kinds that no cipher has.
    int kind;
    // Key bytes imported into a key object for the engine.
    size_t keyLength;
    // The folder-key cipher id that selects this engine; 0 when no folder
    // uses it.
    uint32_t folderCipherId;
    // The name shown for such folders; null with no folder cipher id.
    const char* displayName;
};

inline constexpr CipherEntry kCipherTable[] = {
    // The folder ciphers, in the order the new-folder sheet offers them (the
    // first is its default) and a login tries their engines.
    {SE_AES256, poi::KIND_AES256, 32, MOX_CIPHER_AES256, "AES 256"},
    {SE_TDES2, poi::KIND_TDES2, 16, MOX_CIPHER_TDES, "Tripple DES"},
    {SE_IDEA_LE, poi::KIND_IDEA, 16, MOX_CIPHER_IDEA, "IDEA"},
    // Engines that no folder cipher names.
    {SE_DES, poi::KIND_DES, 8, 0, nullptr},
    {SE_IDEA, poi::KIND_IDEA, 16, 0, nullptr},
    {SE_AES128, poi::KIND_AES128, 16, 0, nullptr},
    {SE_AES192, poi::KIND_AES192, 24, 0, nullptr},
    {SE_RESERVED8, 243, 32, 0, nullptr},
    {SE_RESERVED9, 251, 32, 0, nullptr},
    {SE_RESERVED10, 244, 32, 0, nullptr},
    {SE_RESERVED11, 245, 32, 0, nullptr},
    {SE_RESERVED12, 246, 32, 0, nullptr},
};

// The row of an engine id; null for ids without an engine (0, 13 and above).
constexpr const CipherEntry* cipherForEngine(uint32_t engineId) {
    for (const CipherEntry& e : kCipherTable)
        if (e.engineId == engineId) return &e;
    return nullptr;
}

// The row of a folder-key cipher id; null for an id no folder cipher has.
constexpr const CipherEntry* cipherForFolderId(uint32_t cipherId) {
    if (cipherId == 0) return nullptr;
    for (const CipherEntry& e : kCipherTable)
        if (e.folderCipherId == cipherId) return &e;
    return nullptr;
}

// Key bytes for an engine id; 0 for ids without an engine.
constexpr size_t SEKeyLength(uint32_t id) {
    const CipherEntry* e = cipherForEngine(id);
    return e ? e->keyLength : 0;
}

// The engine that encrypts a folder with the given cipher id; an id no folder
// cipher has means AES-256.
constexpr SE_ID SEForCipherId(uint32_t cipherId) {
    const CipherEntry* e = cipherForFolderId(cipherId);
    return e ? e->engineId : SE_AES256;
}

}  // namespace poi_crypto_api
