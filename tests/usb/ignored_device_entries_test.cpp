#include "usb/ignored_device_entries.h"

#include <gtest/gtest.h>

namespace tavlink {
namespace {

struct AddCase {
    const char* current;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::optional<std::string> serial;
    std::optional<std::string> expected;  // none: already covered, nothing written
};

TEST(IgnoredDeviceEntries, AddingAnEntry) {
    const AddCase cases[] = {
        // The default already covers these ids.
        {"424/ec00,424/7800", 0x0424, 0xec00, std::nullopt, std::nullopt},
        {"424/ec00,424/7800", 0x0424, 0x7800, std::string("X1"), std::nullopt},
        // An entry without a serial covers every serial.
        {"1234/5678", 0x1234, 0x5678, std::string("ABC"), std::nullopt},
        // An entry with a serial covers only that serial.
        {"1234/5678/ABC", 0x1234, 0x5678, std::nullopt, "1234/5678/ABC,1234/5678"},
        {"1234/5678/ABC", 0x1234, 0x5678, std::string("ABC"), std::nullopt},
        {"1234/5678/ABC", 0x1234, 0x5678, std::string("ABD"), "1234/5678/ABC,1234/5678/ABD"},
        // Lower case, no leading zeros.
        {"", 0x0A5C, 0x00F0, std::nullopt, "a5c/f0"},
        {"424/ec00", 0x0A5C, 0x00F0, std::string("s/n 1"), "424/ec00,a5c/f0/s/n 1"},
        // Entries are read as numbers: upper case and leading zeros still match.
        {"0A5C/00F0", 0x0a5c, 0x00f0, std::nullopt, std::nullopt},
        // Only a "/" directly after the product starts a serial.
        {"1234/5678 /X", 0x1234, 0x5678, std::string("Y"), std::nullopt},
        // A text without "/" is no entry.
        {"0", 0, 0, std::nullopt, "0,0/0"},
    };
    for (const AddCase& c : cases) {
        EXPECT_EQ(ignoredDevicesAdding(c.current, c.vendorId, c.productId, c.serial), c.expected)
            << "current=\"" << c.current << "\" serial=" << c.serial.value_or("(none)");
    }
}

TEST(IgnoredDeviceEntries, LongSerialsCompareAndStoreTheirFirst127Characters) {
    std::string serial(140, 'S');
    std::optional<std::string> value = ignoredDevicesAdding("", 1, 2, serial);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "1/2/" + std::string(127, 'S'));
    EXPECT_EQ(ignoredDevicesAdding(*value, 1, 2, serial), std::nullopt);
}

TEST(IgnoredDeviceEntries, SerialsThatWouldChangeTheListAreRefused) {
    EXPECT_TRUE(isAcceptableIgnoreSerial("A1B2-c3 d4_+/\xc3\xa9"));
    EXPECT_TRUE(isAcceptableIgnoreSerial("$HOME"));  // read back with expansion only in the ${} form
    for (std::string bad : {std::string("a,b"), std::string("x${HOME}"), std::string("a\nb"), std::string("a\x7f"),
                            std::string("tab\t"), std::string("nul\0x", 5)}) {
        EXPECT_FALSE(isAcceptableIgnoreSerial(bad)) << bad;
    }
}

}  // namespace
}  // namespace tavlink
