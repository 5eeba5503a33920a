#pragma once
// Password key derivation of key records: PBKDF2 (RFC 2898) with HMAC
// (RFC 2104) over one of six hash variants chosen by the record's hash id.
// The id fixes hash, implementation and iteration count.

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kHashIdSha1 = 0x10000;  // own SHA-1 core
constexpr uint32_t kHashIdRipemd160 = 0x20000;
constexpr uint32_t kHashIdWhirlpool = 0x40000;
constexpr uint32_t kHashIdSha1Fips = 0x1000000;  // SHA-1 through libcrypto
constexpr uint32_t kHashIdSha256Fips = 0x2000000;
constexpr uint32_t kHashIdSha512Fips = 0x4000000;

constexpr size_t kKdfSaltLength = 64;
constexpr size_t kKdfKeyLength = 96;
constexpr size_t kKdfMaxPassword = 1023;  // longer passwords are cut

// One key derivation of key records: what the new-folder sheet offers, the
// info panel names, folder creation accepts and login tries all come from
// these rows. A new derivation is its PRF in KeyDerivation.cpp and one row.
struct KdfEntry {
    uint32_t hashId;
    // The name shown for it; ids of one function share their name.
    const char* name;
    // Part of the stored format: a record opens only with its count.
    unsigned iterations;
    // Place in the new-folder sheet's choices (1 is its default); 0 for an
    // id only tried at login.
    int sheetOrder;
    bool (*derive)(const unsigned char* password, size_t length, const unsigned char* salt,
                   unsigned iterations, unsigned char* key);
};

// Every derivation, in the order login tries them.
constexpr size_t kHashAlgoCount = 6;
extern const KdfEntry g_HashAlgos[kHashAlgoCount];

// The row of a hash id; null for an id without one.
const KdfEntry* KdfForHashId(uint32_t hashId);
// The rows the new-folder sheet offers, in its order (the first its default).
std::vector<const KdfEntry*> KdfSheetChoices();

// Derives the 96-byte key of password (NUL-terminated UTF-8, only its first
// 1023 bytes count) and the 64-byte salt. Returns false, with key all zero,
// for an unknown hash id or when a digest cannot be computed.
bool DeriveKeyFromPassword(const char* password, const unsigned char* salt, uint32_t hashId,
                           unsigned char* key);

// HMAC of msg under key into out (20, 20, 64, 20, 32, 64 bytes in the order below).
bool hmac_sha1(const unsigned char* key, size_t keyLen, const unsigned char* msg, size_t msgLen,
               unsigned char* out);
bool hmac_ripemd160(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out);
bool hmac_whirlpool(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out);
bool hmac_sha1_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out);
bool hmac_sha2_256_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                        size_t msgLen, unsigned char* out);
bool hmac_sha2_512_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                        size_t msgLen, unsigned char* out);

// PBKDF2 block T_blockIndex (a full digest) of pwd and salt after `iterations` rounds.
bool derive_u_sha1(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                   size_t saltLen, unsigned iterations, unsigned char* u, unsigned blockIndex);
bool derive_u_ripemd160(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u, unsigned blockIndex);
bool derive_u_whirlpool(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u, unsigned blockIndex);
bool derive_u_sha1_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u, unsigned blockIndex);
bool derive_u_sha2_256_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                            size_t saltLen, unsigned iterations, unsigned char* u,
                            unsigned blockIndex);
bool derive_u_sha2_512_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                            size_t saltLen, unsigned iterations, unsigned char* u,
                            unsigned blockIndex);
