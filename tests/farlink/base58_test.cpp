/*
 * Checks the fixed-width base58 decoder and the encoder against known texts. Decoding fills the
 * output buffer right-aligned, big-endian, with zero bytes on the left. Bad characters or an
 * out-of-range value make decoding fail, and encoding then decoding gives back the same bytes.
 */
#include "farlink/base58.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavlink {
namespace {

TEST(Base58, DecodesRightAlignedBigEndian) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    };
    // A text with extra leading '1's decodes to the same bytes, and both the empty text and "1111"
    // give all zeros. The characters 0 and I, which the base58 alphabet leaves out, are refused.
    for (const Case& c : {Case{"2VfUX", true, {1, 2, 3, 4}}, Case{"1112VfUX", true, {1, 2, 3, 4}},
                          Case{"", true, {0, 0, 0, 0}}, Case{"1111", true, {0, 0, 0, 0}},
                          Case{"z", true, {0, 0, 0, 57}}, Case{"7YXq9G", true, {0xff, 0xff, 0xff, 0xff}},
                          Case{"7YXq9H", false, {}}, Case{"2Vf0X", false, {}}, Case{"2VfIX", false, {}}}) {
        // Filled with 9s beforehand, so any byte the decoder fails to write shows up in the
        // comparison.
        std::uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(decodeBase58(c.text, out, 4), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), c.bytes) << c.text;
        }
    }
}

TEST(Base58, EncodeRoundTrips) {
    std::uint8_t id[16];
    for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(encodeBase58(id, 16), "12drXXUifSrRnXLGbXg8E");
    std::uint8_t back[16] = {};
    ASSERT_TRUE(decodeBase58(encodeBase58(id, 16), back, 16));
    EXPECT_EQ(std::memcmp(id, back, 16), 0);
}

TEST(Base58, IdentityTable) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // Leading zero bytes each encode as one '1': sixteen zero bytes give sixteen '1's, and
    // {0,0,0,5} gives "1116".
    for (const Case& c : {Case{std::vector<std::uint8_t>(16, 0), "1111111111111111"},
                          Case{std::vector<std::uint8_t>(16, 0xff), "YcVfxkQb6JRzqk5kF2tNLv"},
                          Case{{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
                          Case{{0, 0, 0, 5}, "1116"}}) {
        EXPECT_EQ(encodeBase58(c.bytes.data(), c.bytes.size()), c.text);
        std::vector<std::uint8_t> back(c.bytes.size(), 9);
        ASSERT_TRUE(decodeBase58(c.text, back.data(), back.size())) << c.text;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
    std::uint8_t id[16];
    // Rejects excluded letters, a space, too many characters for 16 bytes, and bytes outside
    // ASCII.
    for (const char* bad : {"0", "O", "I", "l", "2Vf X", "zzzzzzzzzzzzzzzzzzzzzzz", "2Vf\xc3\xa9"}) {
        EXPECT_FALSE(decodeBase58(bad, id, sizeof(id))) << bad;
    }
}

}  // namespace
}  // namespace tavlink
