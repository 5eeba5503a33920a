#pragma once
// Identifiers and digests as text, one form for every room: the crash
// reporter's installation and session ids and its hashes, and the symbol
// upload tool's build folders and instance identifiers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A new random (version 4) UUID, upper case with dashes.
std::string newUUIDString();

// Lower-case hexadecimal, two digits per byte.
std::string hexString(const uint8_t* bytes, size_t length);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits; "" when the
// digest cannot be made.
std::string sha1Hex(std::string_view bytes);

}  // namespace platform
