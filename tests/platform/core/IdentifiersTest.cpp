/*
 * Checks the identifier helpers. hexString writes two lowercase digits for each byte and nothing
 * for a zero length. sha1Hex hashes the string's full length, and newUUIDString yields distinct
 * upper-case version-4 UUID strings.
 */
#include "platform/core/Identifiers.h"

#include <gtest/gtest.h>

#include <string>

TEST(Identifiers, HexAndSha1CoverEveryByte) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0x5a};
    EXPECT_EQ(platform::hexString(bytes, sizeof bytes), "000ff0ff5a");
    EXPECT_EQ(platform::hexString(bytes, 0), "");
    // FIPS 180 vectors; a NUL inside the bytes counts (no C-string cut).
    EXPECT_EQ(platform::sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(platform::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_NE(platform::sha1Hex(std::string("abc\0d", 5)), platform::sha1Hex("abc"));
}

TEST(Identifiers, NewUUIDsAreRandomVersionFourInUpperCase) {
    const std::string id = platform::newUUIDString();
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
        SCOPED_TRACE(i);
        // The 8-4-4-4-12 grouping puts hyphens at these four offsets; every other character must
        // be an upper-case hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-');
        else
            EXPECT_NE(std::string("0123456789ABCDEF").find(id[i]), std::string::npos);
    }
    EXPECT_EQ(id[14], '4');
    // The variant's top two bits are 10, so this digit can only be 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);
    EXPECT_NE(platform::newUUIDString(), id);
}
