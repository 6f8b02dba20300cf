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
    for (const Case& c : {Case{"2VfUX", true, {1, 2, 3, 4}}, Case{"1112VfUX", true, {1, 2, 3, 4}},
                          Case{"", true, {0, 0, 0, 0}}, Case{"1111", true, {0, 0, 0, 0}},
                          Case{"z", true, {0, 0, 0, 57}}, Case{"7YXq9G", true, {0xff, 0xff, 0xff, 0xff}},
                          Case{"7YXq9H", false, {}}, Case{"2Vf0X", false, {}}, Case{"2VfIX", false, {}}}) {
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

}  // namespace
}  // namespace tavlink
