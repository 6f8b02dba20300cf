// The host change record: its text, what a damaged or foreign file gives, and
// the file the daemon keeps in its state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/host_change_record.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tavlink {
namespace {

using test::readFile;
using test::writeFile;

// Matches kEveryKind line for line; the second device's configuration 0 and empty serial show up
// there as "0 " with a trailing space.
HostChanges everyKind() {
    HostChanges changes;
    changes.autoprobe = '1';
    changes.usbfsMemoryMb = 16;
    changes.devices = {{"1-1", 0x0627, 0x0001, 1, "68284-0000:00:04.0-1"}, {"1-3.1", 0x0403, 0x6001, 0, ""}};
    changes.ports = {{"1-4", 1}, {"usb2", 6}};
    changes.nodes = {"/var/lib/tavlinkd/bus_usb_001_005"};
    return changes;
}

// A version 1 header, the changes in the order autoprobe, usbfs memory, devices, ports, nodes, and
// a closing end line; device ids are written as four hex digits each.
constexpr const char* kEveryKind =
    "tavlinkd host changes 1\n"
    "autoprobe 1\n"
    "usbfs_memory_mb 16\n"
    "device 1-1 0627:0001 1 68284-0000:00:04.0-1\n"
    "device 1-3.1 0403:6001 0 \n"
    "port 1-4 1\n"
    "port usb2 6\n"
    "node /var/lib/tavlinkd/bus_usb_001_005\n"
    "end\n";

// The size ASSERT keeps the member-wise loop from indexing past the shorter device list.
void expectSame(const HostChanges& a, const HostChanges& b) {
    EXPECT_EQ(a.autoprobe, b.autoprobe);
    EXPECT_EQ(a.usbfsMemoryMb, b.usbfsMemoryMb);
    ASSERT_EQ(a.devices.size(), b.devices.size());
    for (std::size_t i = 0; i < a.devices.size(); ++i) {
        EXPECT_EQ(a.devices[i].name, b.devices[i].name);
        EXPECT_EQ(a.devices[i].vendorId, b.devices[i].vendorId);
        EXPECT_EQ(a.devices[i].productId, b.devices[i].productId);
        EXPECT_EQ(a.devices[i].configuration, b.devices[i].configuration);
        EXPECT_EQ(a.devices[i].serial, b.devices[i].serial);
    }
    EXPECT_EQ(a.ports, b.ports);
    EXPECT_EQ(a.nodes, b.nodes);
}

// An empty HostChanges also formats to a record that parses Ok and reads back empty.
TEST(HostChangeRecord, RoundTripOfEveryKindOfChange) {
    EXPECT_EQ(formatHostChanges(everyKind()), kEveryKind);
    HostChanges read;
    ASSERT_EQ(parseHostChanges(kEveryKind, read), RecordParse::Ok);
    expectSame(read, everyKind());
    ASSERT_EQ(parseHostChanges(formatHostChanges(HostChanges{}), read), RecordParse::Ok);
    EXPECT_TRUE(read.empty());
}

// Lengths run from the header without its newline up to one byte short of the whole, so the last
// case is "end" without its newline: a record only counts when its end line is complete.
TEST(HostChangeRecord, EveryCutShortRecordIsTornAndGivesNothing) {
    const std::string whole = kEveryKind;
    const std::size_t headerEnd = whole.find('\n');
    for (std::size_t length = headerEnd; length < whole.size(); ++length) {
        // read starts full, so the check below proves a failed parse clears it rather than leaving
        // old content.
        HostChanges read = everyKind();
        RecordParse parse = parseHostChanges(std::string_view(whole).substr(0, length), read);
        // A cut inside the last line may leave a shorter line that still reads: never an "end".
        EXPECT_TRUE(parse == RecordParse::Torn || parse == RecordParse::Damaged) << length;
        EXPECT_TRUE(read.empty()) << length;
    }
}

// Text without a valid header is Foreign: empty, another file type, or a missing, non-numeric or
// zero version. Any higher version is Newer whatever follows, while a repeated line, an unknown
// keyword or an overlong line is Damaged.
TEST(HostChangeRecord, ForeignNewerAndDamagedFilesGiveNothing) {
    // The body is everything after kEveryKind's header line.
    const std::string body = std::string(kEveryKind).substr(std::string(kEveryKind).find('\n') + 1);
    struct Case {
        std::string text;
        RecordParse parse;
    } cases[] = {
        {"", RecordParse::Foreign},
        {"[settings]\nTCPPort=7575\n", RecordParse::Foreign},
        {"tavlinkd host changes\n" + body, RecordParse::Foreign},
        {"tavlinkd host changes x1\n" + body, RecordParse::Foreign},
        {"tavlinkd host changes 0\n" + body, RecordParse::Foreign},
        {"tavlinkd host changes 2\n" + body, RecordParse::Newer},
        {"tavlinkd host changes 2\nwhatever a newer daemon writes\nend\n", RecordParse::Newer},
        {"tavlinkd host changes 1\n" + body + "autoprobe 0\n", RecordParse::Damaged},
        {"tavlinkd host changes 1\nhub 1-4\nend\n", RecordParse::Damaged},
        {"tavlinkd host changes 1\n" + std::string(70000, 'x') + "\nend\n", RecordParse::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        HostChanges read = everyKind();
        EXPECT_EQ(parseHostChanges(c.text, read), c.parse);
        EXPECT_TRUE(read.empty());
    }
}

// A record is only ever used for paths below /sys/bus/usb/devices and the
// state directory: a name that could lead elsewhere makes the whole record unused.
TEST(HostChangeRecord, ALineNamingAnythingButASysfsNameOrNodeIsNotUsed) {
    // Rejected: names that leave the device tree, an interface name, ids not four hex digits,
    // configuration 256 or port 0 and 256, a tab, too few or too many fields, a trailing blank, a
    // negative or too large memory size, and node paths that are relative or hold "..", "." or
    // "//".
    const char* lines[] = {
        "device ../../../../etc 0627:0001 1 x",
        "device 1-1/../../../kernel 0627:0001 1 x",
        "device usb1 1d6b:0002 1 x",
        "device 1-1:1.0 0627:0001 1 x",
        "device 1- 0627:0001 1 x",
        "device 1-1. 0627:0001 1 x",
        "device 1-1 627:1 1 x",
        "device 1-1 0627:0001 256 x",
        "device 1-1 0627:0001 1 tab\there",
        "device 1-1 0627:0001",
        "port ../1-4 1",
        "port 1-4 0",
        "port 1-4 256",
        "port usb 1",
        "port 1-4 1 2",
        "autoprobe 2",
        "autoprobe 1 ",
        "usbfs_memory_mb -1",
        "usbfs_memory_mb 4294967296",
        "node relative/bus_usb_001_005",
        "node /var/lib/tavlinkd/../../etc/passwd",
        "node /var/lib/tavlinkd/./bus_usb_001_005",
        "node /var//bus_usb_001_005",
        "node /",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        HostChanges read;
        EXPECT_EQ(parseHostChanges(std::string("tavlinkd host changes 1\n") + line + "\nend\n", read),
                  RecordParse::Damaged);
        EXPECT_TRUE(read.empty());
    }
    // Device names are bus-port chains with dotted hub ports; usb1 is accepted as a hub name but
    // refused as a device name.
    for (const char* name : {"1-1", "1-3.1", "12-3.4.5.6", "3-1"}) EXPECT_TRUE(isRecordableDeviceName(name)) << name;
    for (const char* name : {"usb1", "1-4"}) EXPECT_TRUE(isRecordableHubName(name)) << name;
    for (const char* name : {"", "usb1", "1-1:1.0", "..", "1-1/..", "1--1", "-1"}) {
        EXPECT_FALSE(isRecordableDeviceName(name)) << name;
    }
}

class HostChangeRecordFile : public ::testing::Test {
protected:
    // Resetting before and after keeps one test's in-memory record out of the next.
    void SetUp() override { resetHostChangeRecord(); }
    void TearDown() override { resetHostChangeRecord(); }
    std::string path() const { return dir_.file("host-changes"); }
    test::TempDir dir_;
};

// Mask 0 while writing shows that mode 0600 is set by the record code itself. Opening an empty
// directory returns nothing and creates no file until the first note; no .new file is left
// afterwards.
TEST_F(HostChangeRecordFile, EachChangeIsWrittenBeforeItIsMadeAndGoesOnceUndone) {
    const mode_t previous = ::umask(0);
    EXPECT_TRUE(openHostChangeRecord(dir_.path()).empty());
    EXPECT_FALSE(test::fileExists(path()));
    noteAutoprobe('1');
    noteAutoprobe('0');  // the first value found stays
    noteUsbfsMemory(16);
    noteDevice({"1-1", 0x0627, 0x0001, 1, "68284-0000:00:04.0-1"});
    noteDevice({"1-3.1", 0x0403, 0x6001, 0, ""});
    notePort({"1-4", 1});
    notePort({"usb2", 6});
    noteNode("/var/lib/tavlinkd/bus_usb_001_005");
    ::umask(previous);
    EXPECT_EQ(readFile(path()), kEveryKind);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(test::fileExists(path() + ".new"));

    // After each forget the file holds only what is still applied: the usbfs memory, the second
    // device and the first port.
    forgetDevice("1-1");
    forgetPort({"usb2", 6});
    forgetNode("/var/lib/tavlinkd/bus_usb_001_005");
    forgetAutoprobe();
    EXPECT_EQ(readFile(path()),
              "tavlinkd host changes 1\nusbfs_memory_mb 16\ndevice 1-3.1 0403:6001 0 \nport 1-4 1\nend\n");

    // What a run that ended without its stop left is the next run's to undo.
    resetHostChangeRecord();
    // The leftover is also taken as the in-memory record, which recordedHostChanges shows.
    HostChanges leftover = openHostChangeRecord(dir_.path());
    EXPECT_EQ(leftover.usbfsMemoryMb, 16u);
    ASSERT_EQ(leftover.devices.size(), 1u);
    EXPECT_EQ(leftover.devices[0].name, "1-3.1");
    EXPECT_EQ(recordedHostChanges().ports, leftover.ports);

    // The stop's removal deletes the file.
    removeHostChangeRecord();
    EXPECT_FALSE(test::fileExists(path()));
    noteAutoprobe('1');  // after the stop's removal: memory only
    EXPECT_FALSE(test::fileExists(path()));
}

// Each bad text gives exactly one log line naming the record and its reason, an empty result, and
// the file rewritten as an empty record, so the same text is not read again.
TEST_F(HostChangeRecordFile, AnUnusableFileIsIgnoredWithALineAndReplaced) {
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"tavlinkd host changes 1\nautoprobe 1\ndevice 1-1 06", "it ends before its last line"},
        {"tavlinkd host changes 1\ndevice ../../../etc 0627:0001 1 x\nend\n", "holds a line this daemon does not write"},
        {"#!/bin/sh\nrm -rf /\n", "is not a host change record"},
        {"tavlinkd host changes 7\nautoprobe 1\nend\n", "a newer version of the daemon wrote it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(path(), c.text);
        test::LogCapture log;
        EXPECT_TRUE(openHostChangeRecord(dir_.path()).empty());
        EXPECT_EQ(log.count("host change record"), 1u) << log.text();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(recordedHostChanges().empty());
        EXPECT_EQ(readFile(path()), "tavlinkd host changes 1\nend\n");
        // Reset between cases so the next open starts with no memory.
        resetHostChangeRecord();
    }
}

// The directory does not exist, so both notes fail to write, yet only one error line appears and
// both changes stay in memory.
TEST_F(HostChangeRecordFile, AFailedWriteIsLoggedOnceAndTheChangesStayKnown) {
    const std::string missing = dir_.file("no/such/dir");
    openHostChangeRecord(missing);
    test::LogCapture log;
    noteAutoprobe('1');
    noteUsbfsMemory(16);
    EXPECT_EQ(log.count("Error 2 writing the host change record " + missing + "/host-changes"), 1u) << log.text();
    EXPECT_EQ(recordedHostChanges().autoprobe, '1');
    EXPECT_EQ(recordedHostChanges().usbfsMemoryMb, 16u);
}

}  // namespace
}  // namespace tavlink
