/*
 * Tests the device nickname list: parsing the DeviceNicknames setting and writing it back,
 * rejecting corrupt text, looking up a device's nickname, applying changes and the list's size
 * limit. Each test goes through load(), which writes a config file, loads it into configStore and
 * then calls loadDeviceNicknames. The list and the installed lookup are process-wide, so TearDown
 * empties both before the next test. Most tests are tables walked in a loop, with SCOPED_TRACE
 * naming the row that failed.
 */
#include "usb/device_nicknames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "runtime/config_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "usb/nickname_lookup.h"

namespace tavlink {
namespace {

class Nicknames : public ::testing::Test {
protected:
    void load(const std::optional<std::string>& setting) {
        {
            // The inner block closes the stream, so the file is flushed before loadConfig reads
            // it; with no setting the file stays empty and the key is absent.
            std::ofstream config(dir_.file("config.ini"));
            if (setting) config << "DeviceNicknames=" << *setting << "\n";
        }
        // loadConfig is expected to return 1, and only then are the nicknames parsed from the
        // freshly loaded setting.
        ASSERT_EQ(configStore().loadConfig(dir_.file("config.ini").c_str(), false), 1);
        loadDeviceNicknames();
    }
    void TearDown() override {
        // The nickname list and the lookup are global, so both are reset here or the next test
        // would start with this one's entries.
        replaceDeviceNicknames({});
        setNicknameLookup({});
    }
    // Gives the raw stored text, or "<absent>" when the key is missing, so an empty value and a
    // missing key can be told apart.
    std::string setting() { return getConfigRaw("DeviceNicknames").value_or("<absent>"); }

    test::TempDir dir_;
};

DeviceNickname entry(std::uint32_t vendor, std::uint32_t product, std::uint32_t address, std::string serial,
                     std::string nickname) {
    // Fields go in the order vendor, product, address, serial, nickname.
    return DeviceNickname{vendor, product, address, std::move(serial), std::move(nickname)};
}

TEST_F(Nicknames, LoadsTheSettingAndSavesItBackUnchanged) {
    const std::string longName(60, 'n');
    const std::string longSerial(20, 's');
    struct Case {
        std::string text;
        std::vector<DeviceNickname> entries;
        std::string saved;  // "" : the text itself
    };
    // A serial entry has ids 0000,0000 and the serial length as its address; that many trailing
    // characters of the name field are the serial. For example "ScannerAB12" with address 4 splits
    // into nickname "Scanner" and serial "AB12".
    const Case cases[] = {
        {"Printer,04b8,0005,114", {entry(0x04b8, 5, 114, "", "Printer")}, ""},
        {"Printer,04b8,0005,114,ScannerAB12,0000,0000,4",
         {entry(0x04b8, 5, 114, "", "Printer"), entry(0, 0, 4, "AB12", "Scanner")},
         ""},
        {"Any,ffff,ffff,114,Kbd,0627,0001,0", {entry(0xffff, 0xffff, 114, "", "Any"), entry(0x627, 1, 0, "", "Kbd")}, ""},
        // Runs of commas separate like one; ids are written with four digits at least.
        {",,Disk,46f4,,1,26,,", {entry(0x46f4, 1, 26, "", "Disk")}, "Disk,46f4,0001,26"},
        // Nickname and serial together beyond 63 characters: the nickname stays whole.
        {longName + longSerial + ",0000,0000,20", {entry(0, 0, 20, longSerial, longName)}, ""},
        // Vendor 0 with address 0 is an address entry, not a serial entry.
        {"Zero,0000,0000,0", {entry(0, 0, 0, "", "Zero")}, ""},
        // Read as stored, never expanded: a set variable would show its value, an unset one
        // would shorten the field below the serial's length and delete every nickname.
        {"Cam${X},0000,0000,3,a${NICKNAME_TEST_UNSET}b,0000,0000,1",
         {entry(0, 0, 3, "{X}", "Cam$"), entry(0, 0, 1, "b", "a${NICKNAME_TEST_UNSET}")},
         ""},
    };
    ::setenv("X", "value", 1);
    ::unsetenv("NICKNAME_TEST_UNSET");
    // Each row is a round trip: parse, save, compare the stored text, then parse the saved text
    // again and expect the same entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(deviceNicknames(), c.entries);
        saveDeviceNicknames();
        EXPECT_EQ(setting(), c.saved.empty() ? c.text : c.saved);
        std::string saved = setting();
        load(saved);
        EXPECT_EQ(deviceNicknames(), c.entries);
    }
    ::unsetenv("X");
}

TEST_F(Nicknames, CorruptSettingDeletesEveryNicknameAndSaysWhy) {
    // Any of these errors empties the whole list. In the last row "AB12" has address 9, more
    // characters than the field holds, so the serial length is wrong.
    const std::pair<const char*, const char*> cases[] = {
        {"Printer", "1st comma missing"},
        {"Printer,04b8", "2nd comma missing"},
        {"Good,0627,0001,0,Printer,04b8,0005", "3rd comma missing"},
        {"Printer,zz,0005,1", "invalid vendorId zz"},
        {"Printer,04b8,qq,1", "invalid productId qq"},
        {"Printer,04b8,0005,x1", "invalid address x1"},
        {"Good,0627,0001,0,AB12,0000,0000,9", "serial nickname length wrong 4 9"},
    };
    for (const auto& [text, why] : cases) {
        SCOPED_TRACE(text);
        test::LogCapture log;
        load(std::string(text));
        EXPECT_TRUE(deviceNicknames().empty());
        EXPECT_TRUE(log.contains(std::string("Corrupt nicknames in server configuration (") + why + "), deleting..."))
            << log.text();
        // The corrupt setting is stored back as an empty value, not removed.
        EXPECT_EQ(setting(), "");
    }
    test::LogCapture log;
    // A missing key is neither logged nor written, so it stays absent.
    load(std::nullopt);
    EXPECT_EQ(setting(), "<absent>");
    EXPECT_EQ(log.text(), "");
}

TEST_F(Nicknames, LookupTakesTheFirstEntryThatNamesTheDevice) {
    // Entries are tried in list order. ffff,ffff matches any ids at its address, and address 0
    // matches any address for its ids.
    replaceDeviceNicknames({entry(0, 0, 4, "AB12", "by serial"), entry(0xffff, 0xffff, 114, "", "at 114"),
                            entry(0x04b8, 5, 0, "", "any printer"), entry(0x04b8, 5, 7, "", "printer 7")});
    struct Case {
        std::uint32_t address;
        std::uint16_t vendor, product;
        std::string serial, expected;
    };
    const Case cases[] = {
        {9, 0x1234, 1, "AB12", "by serial"},
        {114, 0x1234, 1, "AB12", "by serial"},
        {114, 0x1234, 1, "other", "at 114"},
        {114, 0x1234, 1, "", "at 114"},
        {7, 0x04b8, 5, "", "any printer"},  // address 0 comes first in the list
        {8, 0x04b8, 5, "X", "any printer"},
        {8, 0x04b9, 5, "", ""},
        // No serial, ids 0:0: the serial entry's ids match and its address is the serial length.
        {4, 0, 0, "", "by serial"},
        {5, 0, 0, "", ""},
        // A device with a serial of its own never takes another serial's entry by ids.
        {4, 0, 0, "ZZ", ""},
    };
    // For instance address 7 with ids 04b8:0005 reaches "any printer" before "printer 7", because
    // the address-0 entry comes first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(findDeviceNickname(c.address, c.vendor, c.product, c.serial), c.expected);
    }
}

TEST_F(Nicknames, ChangeReplacesByRuleAndAppends) {
    const auto before = std::vector<DeviceNickname>{
        entry(0x04b8, 5, 114, "", "real ids"), entry(0, 0, 4, "AB12", "old serial"),
        entry(0xffff, 0xffff, 114, "", "any at 114"), entry(0x04b8, 5, 115, "", "other address")};
    struct Case {
        const char* name;
        NicknameChange change;
        std::vector<DeviceNickname> after;
    };
    const Case cases[] = {
        {"serial form replaces the serial and the any-device entry of its address",
         {0x04b8, 5, 114, "new", std::string("AB12")},
         {before[0], before[3], entry(0, 0, 114, "AB12", "new")}},
        {"address form replaces only the exact ids and address",
         {0x04b8, 5, 114, "new", std::nullopt},
         {before[1], before[2], before[3], entry(0x04b8, 5, 114, "", "new")}},
        {"an empty nickname only removes", {0x04b8, 5, 115, "", std::nullopt}, {before[0], before[1], before[2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replaceDeviceNicknames(before);
        // nicknameBeforeChange gives the nickname the change would replace: the serial entry for
        // the serial form, otherwise the entry with exact ids and address.
        EXPECT_EQ(nicknameBeforeChange(c.change), c.change.serial ? "old serial" : (c.change.address == 114 ? "real ids" : "other address"));
        ASSERT_TRUE(applyNicknameChange(c.change));
        // Replaced entries are dropped, the others keep their order, and the new one is appended
        // at the end.
        EXPECT_EQ(deviceNicknames(), c.after);
    }
}

TEST_F(Nicknames, ListIsBoundedButReplacingStillWorks) {
    std::vector<DeviceNickname> full;
    // Fills the list to exactly kMaxDeviceNicknames entries, addresses 1 up to that limit.
    for (std::uint32_t a = 1; a <= kMaxDeviceNicknames; ++a) full.push_back(entry(0x1234, 1, a, "", "n"));
    replaceDeviceNicknames(full);
    // A new entry beyond the limit is refused with false and leaves the list as it was.
    EXPECT_FALSE(applyNicknameChange({0x1234, 1, 9999, "one too many", std::nullopt}));
    EXPECT_EQ(deviceNicknames(), full);
    // Replacing an existing entry needs no extra room: the size stays at the limit and the renamed
    // entry moves to the end.
    ASSERT_TRUE(applyNicknameChange({0x1234, 1, 3, "renamed", std::nullopt}));
    EXPECT_EQ(deviceNicknames().size(), kMaxDeviceNicknames);
    EXPECT_EQ(deviceNicknames().back(), entry(0x1234, 1, 3, "", "renamed"));
}

TEST_F(Nicknames, LoadInstallsTheLookupEveryPartUses) {
    load("Printer,04b8,0005,114");
    // Loading also installs the lookup used through nickname_lookup.h, so that call sees the
    // loaded list.
    EXPECT_EQ(lookupNickname(114, 0x04b8, 5, ""), "Printer");
}

}  // namespace
}  // namespace tavlink
