/*
 * Checks uuid_v4_text, which writes 16 bytes as hyphenated lowercase hex with the version and
 * variant bits set over them. Also checks utf8_lossy, which puts one replacement sequence in place
 * of each maximal ill-formed part, and for every case here yields valid UTF-8. latin1_to_utf8 is
 * checked on one word.
 */
#include <gtest/gtest.h>

#include "base/utf8_check.hpp"
#include "base/uuid.hpp"

namespace kp {
namespace {

TEST(UuidV4Text, VersionAndVariantBitsOverTheRandomBytes) {
    struct Case {
        std::uint8_t fill;
        const char* text;
    } cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
    };
    for (const auto& c : cases) {
        UuidBytes bytes;
        bytes.fill(c.fill);
        // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. So 0x5a
        // gives 4a and 9a, 0xff gives 4f and bf, and the counting bytes 06 and 08 give 46 and 88.
        EXPECT_EQ(uuid_v4_text(bytes), c.text);
    }
    UuidBytes counting;
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(uuid_v4_text(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedPart) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe2\x82"
         "x",
         r + "x"},                            // truncated three-byte form
        {"\xf0\x9f\x98", r},                  // truncated at the end
        {"\xc0\xaf", r + r},                  // overlong: each byte on its own
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Each result is also fed to is_valid_utf8, so a replacement that left stray bytes would
        // fail here.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace kp
