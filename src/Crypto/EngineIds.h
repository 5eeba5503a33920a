#pragma once

// Numberings of the sector-encryption engines and of the folder-key ciphers,
// shared by the crypto library and the folder engine. What each number means
// (its cipher, key length, name) is in CipherTable.h.

#include <cstdint>

namespace poi_crypto_api {

// Engine ids. Stored folders name their engine by these values.
enum SE_ID : uint32_t {
    SE_NONE = 0,
    SE_DES = 1,      // DES
    SE_TDES2 = 2,    // two-key Triple-DES (EDE, K1 K2 K1)
    SE_IDEA_LE = 3,  // IDEA over little-endian 16-bit words
    SE_IDEA = 4,     // IDEA
    SE_AES128 = 5,
    SE_AES192 = 6,
    SE_AES256 = 7,
    SE_RESERVED8 = 8,  // 8 to 12: engines without a cipher
    SE_RESERVED9 = 9,
    SE_RESERVED10 = 10,
    SE_RESERVED11 = 11,
    SE_RESERVED12 = 12,
    SE_LAST = 13,
};

// Folder-key cipher ids, as stored with the folder key.
enum MOX_CIPHER_ID : uint32_t {
    MOX_CIPHER_AES256 = 1,
    MOX_CIPHER_TDES = 2,
    MOX_CIPHER_IDEA = 512,
};

}  // namespace poi_crypto_api
