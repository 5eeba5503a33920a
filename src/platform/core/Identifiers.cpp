/*
 * Makes random UUID text through libuuid, lower-case hex from bytes, and SHA-1 hex through
 * OpenSSL's one-shot EVP_Digest.
 */
#include "platform/core/Identifiers.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

namespace platform {

std::string newUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminator that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::string hexString(const uint8_t* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

std::string sha1Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On success length is SHA-1's 20 bytes, so 40 digits result.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return hexString(digest, length);
}

}  // namespace platform
