/*
 * Tests how mountinfo-format text becomes entries of device, mount point and file-system type,
 * then checks the live table and isMountRoot against what statx reports. Octal escapes in a point
 * are undone only when complete, and the type is read after the optional fields' end mark.
 */
#include "platform/core/MountTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(MountTable, FieldsAreUnescapedAndShortLinesSkipped) {
    // Here \040, \011, \134 and \012 stand for a space, a tab, a backslash and a newline; \08 is
    // not three octal digits and stays literal.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "90 22 0:52 / /media/u/My\\040Files-decrypted rw - fuse /dev/fuse rw\n"
        "91 22 0:53 / /tmp/tab\\011and\\134back\\012line rw - tmpfs tmpfs rw\n"
        "92 22 0:54 / /tmp/not\\08octal rw - tmpfs tmpfs rw\n"
        "93 22 0:55 /\n"
        "94 22 0:56 / /tmp/end\\04";  // no line end, a cut escape
    const auto entries = platform::parseMountInfo(text);
    // The line that ends after its root field is dropped, so six lines give five entries. The last
    // line, with no separator and no line end, still gives an entry, and its type is empty.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].device, "8:1");
    EXPECT_EQ(entries[0].point, "/");
    EXPECT_EQ(entries[1].device, "0:52");
    EXPECT_EQ(entries[1].point, "/media/u/My Files-decrypted");
    EXPECT_EQ(entries[2].point, "/tmp/tab\tand\\back\nline");
    EXPECT_EQ(entries[3].point, "/tmp/not\\08octal");
    EXPECT_EQ(entries[4].point, "/tmp/end\\04");
    // The type follows the optional fields' end mark, however many there are.
    const char* types[] = {"ext4", "fuse", "tmpfs", "tmpfs", ""};
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].type, types[i]) << i;
    // Two optional fields come before the end mark here, and the dotted subtype stays part of the
    // type.
    EXPECT_EQ(platform::parseMountInfo("95 22 0:57 / /v rw shared:3 master:1 - fuse.tessaro box "
                                       "rw\n")[0]
                  .type,
              "fuse.tessaro");
    EXPECT_TRUE(platform::parseMountInfo("").empty());
}

TEST(MountTable, TheRealTableAndStatxAgreeOnTheRoot) {
    const auto entries = platform::mountTable();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const platform::MountEntry& e) { return e.point == "/proc"; }));
    struct statx sx;
    ASSERT_EQ(::statx(AT_FDCWD, "/proc", AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx), 0);
    // The mount-root attribute means something only where the kernel sets it in the mask.
    if (!(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) GTEST_SKIP() << "kernel does not tell";
    EXPECT_TRUE(platform::isMountRoot(sx));
    // Without AT_SYMLINK_NOFOLLOW the link is followed to the process's folder, which lies inside
    // /proc and is no mount root.
    ASSERT_EQ(::statx(AT_FDCWD, "/proc/self", 0, STATX_TYPE, &sx), 0);
    EXPECT_FALSE(platform::isMountRoot(sx));
}

}  // namespace
