/*
 * Derives a key of kKdfKeyLength bytes from a password with PBKDF2, using HMAC over one of several
 * hash cores that share one small interface. DeriveKeyFromPassword finds the entry for a hash id
 * in g_HashAlgos and calls its derive function. That function keys an Hmac once, then runs
 * deriveBlock once per output block, each block with its own iterations. The hmac_* and derive_u_*
 * wrappers give a single HMAC, or a single PBKDF2 block, and key a fresh Hmac on each call. Local
 * buffers that hold secrets are wiped with explicit_bzero before returning.
 */
#include "folder/KeyDerivation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "Crypto/Rmd160.h"
#include "Crypto/Sha1.h"
#include "Crypto/TraceLog.h"
#include "Crypto/Whirlpool.h"

namespace {

// The hash variants behind one interface: init, update, final and a copy of
// a running state, so that HMAC keys its two pads once per derivation.
struct Sha1Core {
    // kBlock is the width HMAC pads its key to, and kOut is the digest length.
    static constexpr size_t kBlock = 64, kOut = 20;
    sha1_ctx c;
    // The context holds state derived from the password-keyed pads, so it is wiped when the core
    // goes away.
    ~Sha1Core() { explicit_bzero(&c, sizeof c); }
    bool init() { return sha1_begin(&c), true; }
    bool update(const unsigned char* d, size_t n) { return sha1_hash(d, n, &c), true; }
    bool final(unsigned char* out) { return sha1_end(out, &c), true; }
    // Copying a running context lets mac start again from a keyed pad without hashing the pad
    // again.
    bool copyFrom(const Sha1Core& o) { return c = o.c, true; }
};

struct Rmd160Core {
    static constexpr size_t kBlock = 64, kOut = 20;
    RMD160_CTX c;
    ~Rmd160Core() { explicit_bzero(&c, sizeof c); }
    bool init() { return RMD160Init(&c), true; }
    bool update(const unsigned char* d, size_t n) { return RMD160Update(&c, d, n), true; }
    bool final(unsigned char* out) { return RMD160Final(out, &c), true; }
    bool copyFrom(const Rmd160Core& o) { return c = o.c, true; }
};

// Whirlpool's block is 64 bytes, as is its digest.
struct WhirlpoolCore {
    static constexpr size_t kBlock = 64, kOut = 64;
    WHIRLPOOL_CTX c;
    ~WhirlpoolCore() { explicit_bzero(&c, sizeof c); }
    bool init() { return WHIRLPOOL_init(&c), true; }
    bool update(const unsigned char* d, size_t n) {
        // WHIRLPOOL_add takes its length in bits, so n bytes are passed as 8 * n; 64 bytes become
        // 512.
        return WHIRLPOOL_add(d, 8 * static_cast<unsigned long>(n), &c), true;
    }
    bool final(unsigned char* out) { return WHIRLPOOL_finalize(&c, out), true; }
    bool copyFrom(const WhirlpoolCore& o) { return c = o.c, true; }
};

// libcrypto digests; freeing a context cleanses its state.
template <const EVP_MD* (*Md)(), size_t Block, size_t Out>
struct EvpCore {
    static constexpr size_t kBlock = Block, kOut = Out;
    // The context is allocated on construction and can be null; init and copyFrom then report
    // false, and the && chains in Hmac stop before update or final touch it.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EvpCore() = default;
    // A copy would share the context pointer and free it twice.
    EvpCore(const EvpCore&) = delete;
    ~EvpCore() { EVP_MD_CTX_free(c); }
    bool init() { return c && EVP_DigestInit_ex(c, Md(), nullptr) == 1; }
    bool update(const unsigned char* d, size_t n) { return EVP_DigestUpdate(c, d, n) == 1; }
    bool final(unsigned char* out) { return EVP_DigestFinal_ex(c, out, nullptr) == 1; }
    bool copyFrom(const EvpCore& o) { return c && EVP_MD_CTX_copy_ex(c, o.c) == 1; }
};

using Sha1Fips = EvpCore<EVP_sha1, 64, 20>;
using Sha256Fips = EvpCore<EVP_sha256, 64, 32>;
using Sha512Fips = EvpCore<EVP_sha512, 128, 64>;

// Keeps the hash states for the inner and outer pads so that many MACs under one key each cost two
// digests plus the message.
template <class H>
class Hmac {
  public:
    // A key longer than the block is first hashed down to kOut bytes; a shorter key is padded with
    // zeros, and an empty key leaves the block all zeros. For example, a 100-byte key under SHA-1
    // becomes 20 digest bytes followed by 44 zero bytes.
    bool setKey(const unsigned char* key, size_t len) {
        unsigned char k[H::kBlock] = {};
        unsigned char pad[H::kBlock];
        bool ok = true;
        if (len > H::kBlock) {
            H h;
            ok = h.init() && h.update(key, len) && h.final(k);
        } else if (len) {
            memcpy(k, key, len);
        }
        for (size_t i = 0; i < H::kBlock; ++i) pad[i] = k[i] ^ 0x36;
        // m_inner and m_outer keep their state after absorbing the pad; every later mac copies
        // from them and never changes them.
        ok = ok && m_inner.init() && m_inner.update(pad, H::kBlock);
        for (size_t i = 0; i < H::kBlock; ++i) pad[i] = k[i] ^ 0x5C;
        ok = ok && m_outer.init() && m_outer.update(pad, H::kBlock);
        explicit_bzero(k, sizeof k);
        explicit_bzero(pad, sizeof pad);
        return ok;
    }

    // HMAC of m1 followed by m2.
    bool mac(const unsigned char* m1, size_t n1, const unsigned char* m2, size_t n2,
             unsigned char* out) {
        unsigned char inner[H::kOut];
        // The chain stops at the first step that fails. n2 of 0 skips the second update, so a
        // single message needs no empty call.
        bool ok = m_work.copyFrom(m_inner) && m_work.update(m1, n1) &&
                  (n2 == 0 || m_work.update(m2, n2)) && m_work.final(inner) &&
                  m_work.copyFrom(m_outer) && m_work.update(inner, H::kOut) && m_work.final(out);
        explicit_bzero(inner, sizeof inner);
        return ok;
    }

  private:
    // m_work is scratch space, which leaves the keyed pad states untouched from one call to the
    // next.
    H m_inner, m_outer, m_work;
};

// T_index = U_1 ^ ... ^ U_c with U_1 = PRF(P, S || INT(index)), U_j = PRF(P, U_j-1).
template <class H>
bool deriveBlock(Hmac<H>& prf, const unsigned char* salt, size_t saltLen, unsigned iterations,
                 unsigned char* t, unsigned index) {
    // Zero iterations is refused as a failure.
    if (iterations == 0) return false;
    // The block index is appended to the salt as four big-endian bytes; index 2 becomes 00 00 00
    // 02.
    const unsigned char be[4] = {
        static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
        static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    unsigned char u[H::kOut], next[H::kOut];
    bool ok = prf.mac(salt, saltLen, be, sizeof be, u);
    if (ok) memcpy(t, u, H::kOut);
    // Each round feeds the previous U back in as the message, and t collects the XOR of all of
    // them.
    for (unsigned j = 2; ok && j <= iterations; ++j) {
        ok = prf.mac(u, H::kOut, nullptr, 0, next);
        memcpy(u, next, H::kOut);
        for (size_t i = 0; i < H::kOut; ++i) t[i] ^= u[i];
    }
    explicit_bzero(u, sizeof u);
    explicit_bzero(next, sizeof next);
    // On failure the partial block is cleared, so no intermediate value leaves the function.
    if (!ok) explicit_bzero(t, H::kOut);
    return ok;
}

// Keys a fresh Hmac, which fits a single MAC.
template <class H>
bool hmacOnce(const unsigned char* key, size_t keyLen, const unsigned char* msg, size_t msgLen,
              unsigned char* out) {
    Hmac<H> prf;
    return prf.setKey(key, keyLen) && prf.mac(msg, msgLen, nullptr, 0, out);
}

// Computes just one PBKDF2 block, the one numbered blockIndex; u receives H::kOut bytes.
template <class H>
bool deriveUOnce(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt, size_t saltLen,
                 unsigned iterations, unsigned char* u, unsigned blockIndex) {
    Hmac<H> prf;
    return prf.setKey(pwd, pwdLen) && deriveBlock(prf, salt, saltLen, iterations, u, blockIndex);
}

template <class H>
bool derive(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt, unsigned iterations,
            unsigned char* key) {
    Hmac<H> prf;
    if (!prf.setKey(pwd, pwdLen)) return false;
    unsigned char t[H::kOut];
    bool ok = true;
    // Blocks are numbered from 1, and the last one is cut to what the key still needs. With a
    // 20-byte digest and a key of L bytes, L/20 blocks are taken whole (rounded up when there is a
    // remainder), and a final block gives the L mod 20 bytes left over.
    for (unsigned index = 1, done = 0; ok && done < kKdfKeyLength; ++index) {
        // The salt length here is always kKdfSaltLength; salt carries no length of its own.
        ok = deriveBlock(prf, salt, kKdfSaltLength, iterations, t, index);
        size_t take = kKdfKeyLength - done < H::kOut ? kKdfKeyLength - done : H::kOut;
        memcpy(key + done, t, take);
        done += static_cast<unsigned>(take);
    }
    explicit_bzero(t, sizeof t);
    return ok;
}

}  // namespace

// Lookups take the first entry whose hash id matches. KdfSheetChoices lists only the entries with
// a positive sheetOrder, in that order.
const KdfEntry g_HashAlgos[kHashAlgoCount] = {
    {kHashIdSha1, "SHA-1", 2000, 4, &derive<Sha1Core>},
    {kHashIdRipemd160, "RIPEMD-160", 2000, 5, &derive<Rmd160Core>},
    {kHashIdWhirlpool, "Whirlpool", 1000, 3, &derive<WhirlpoolCore>},
    // The same function as kHashIdSha1 through libcrypto: read, never made.
    {kHashIdSha1Fips, "SHA-1", 2000, 0, &derive<Sha1Fips>},
    {kHashIdSha256Fips, "SHA-2 256", 1000, 1, &derive<Sha256Fips>},
    {kHashIdSha512Fips, "SHA-2 512", 1000, 2, &derive<Sha512Fips>},
};

// A linear search over the table; an unknown id gives nullptr.
const KdfEntry* KdfForHashId(uint32_t hashId) {
    for (const KdfEntry& e : g_HashAlgos)
        if (e.hashId == hashId) return &e;
    return nullptr;
}

// Entries with a sheetOrder of 0 or less are left out. Sorting ascending puts the lowest order
// first; std::sort keeps no particular order among ties.
std::vector<const KdfEntry*> KdfSheetChoices() {
    std::vector<const KdfEntry*> out;
    for (const KdfEntry& e : g_HashAlgos)
        if (e.sheetOrder > 0) out.push_back(&e);
    std::sort(out.begin(), out.end(),
              [](const KdfEntry* a, const KdfEntry* b) { return a->sheetOrder < b->sheetOrder; });
    return out;
}

// Each hmac_* wrapper keys a new Hmac for one message and returns false if any digest step fails.
bool hmac_sha1(const unsigned char* key, size_t keyLen, const unsigned char* msg, size_t msgLen,
               unsigned char* out) {
    return hmacOnce<Sha1Core>(key, keyLen, msg, msgLen, out);
}
bool hmac_ripemd160(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out) {
    return hmacOnce<Rmd160Core>(key, keyLen, msg, msgLen, out);
}
bool hmac_whirlpool(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out) {
    return hmacOnce<WhirlpoolCore>(key, keyLen, msg, msgLen, out);
}
bool hmac_sha1_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                    size_t msgLen, unsigned char* out) {
    return hmacOnce<Sha1Fips>(key, keyLen, msg, msgLen, out);
}
bool hmac_sha2_256_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                        size_t msgLen, unsigned char* out) {
    return hmacOnce<Sha256Fips>(key, keyLen, msg, msgLen, out);
}
bool hmac_sha2_512_fips(const unsigned char* key, size_t keyLen, const unsigned char* msg,
                        size_t msgLen, unsigned char* out) {
    return hmacOnce<Sha512Fips>(key, keyLen, msg, msgLen, out);
}

// Each derive_u_* wrapper computes one block for the caller's salt length, block index and
// iteration count.
bool derive_u_sha1(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                   size_t saltLen, unsigned iterations, unsigned char* u, unsigned blockIndex) {
    return deriveUOnce<Sha1Core>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}
bool derive_u_ripemd160(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u,
                        unsigned blockIndex) {
    return deriveUOnce<Rmd160Core>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}
bool derive_u_whirlpool(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u,
                        unsigned blockIndex) {
    return deriveUOnce<WhirlpoolCore>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}
bool derive_u_sha1_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                        size_t saltLen, unsigned iterations, unsigned char* u,
                        unsigned blockIndex) {
    return deriveUOnce<Sha1Fips>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}
bool derive_u_sha2_256_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                            size_t saltLen, unsigned iterations, unsigned char* u,
                            unsigned blockIndex) {
    return deriveUOnce<Sha256Fips>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}
bool derive_u_sha2_512_fips(const unsigned char* pwd, size_t pwdLen, const unsigned char* salt,
                            size_t saltLen, unsigned iterations, unsigned char* u,
                            unsigned blockIndex) {
    return deriveUOnce<Sha512Fips>(pwd, pwdLen, salt, saltLen, iterations, u, blockIndex);
}

// Fills key with kKdfKeyLength bytes; on any failure the key is left all zeros and false is
// returned.
bool DeriveKeyFromPassword(const char* password, const unsigned char* salt, uint32_t hashId,
                           unsigned char* key) {
    static const char kName[] = "DeriveKeyFromPassword";
    TRACE_ENTRY(kName);
    if (!key) {
        TRACE_EXIT(kName);
        return false;
    }
    // The key is zeroed before any other check, so every failing exit after a non-null key leaves
    // zeros.
    memset(key, 0, kKdfKeyLength);
    if (!password || !salt) {
        TRACE_MSG(kName, "DeriveKey > missing password or salt");
        TRACE_EXIT(kName);
        return false;
    }

    char pwd[kKdfMaxPassword + 1];
    // A password longer than kKdfMaxPassword bytes is cut to that length. Copying it into a local
    // buffer allows the copy to be wiped afterwards.
    size_t len = strnlen(password, kKdfMaxPassword);
    memcpy(pwd, password, len);
    pwd[len] = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(pwd);

    // The iteration counts are low by today's measure, but a key record only
    // opens with the count it was made with: they are part of the stored format.
    const KdfEntry* kdf = KdfForHashId(hashId);
    const bool known = kdf != nullptr;
    // An unknown hash id short-circuits before derive is called, and the entry's stored iteration
    // count is the one used.
    const bool ok = known && kdf->derive(p, len, salt, kdf->iterations, key);
    explicit_bzero(pwd, sizeof pwd);
    if (!known)
        TRACE_MSG(kName, "DeriveKey > hash id 0x%X no algo", hashId);
    else if (!ok)
        TRACE_MSG(kName, "DeriveKey > hash id 0x%X digest failed", hashId);
    // Zeroed again because a failing derive may already have written part of the key.
    if (!ok) explicit_bzero(key, kKdfKeyLength);
    TRACE_EXIT(kName);
    return ok;
}
