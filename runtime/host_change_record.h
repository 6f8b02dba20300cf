#pragma once
// What the daemon changed on the host and what it found there, in a small file
// of its state directory that is written before each change: a run that ends
// without its clean stop leaves the next run the list of what to undo.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlink {

// A device whose drivers were detached or whose configuration was changed.
struct RecordedDevice {
    std::string name;  // sysfs name: 1-3.1
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    unsigned configuration = 0;  // bConfigurationValue as found, 0 for none
    std::string serial;
};

struct RecordedPort {
    std::string hub;  // the hub's sysfs name: 1-4, usb1
    unsigned port = 0;
    bool operator==(const RecordedPort&) const = default;
};

struct HostChanges {
    std::optional<char> autoprobe;  // drivers_autoprobe as found, before the daemon switched it
    std::optional<unsigned long> usbfsMemoryMb;  // as found, before the daemon raised it
    std::vector<RecordedDevice> devices;
    std::vector<RecordedPort> ports;  // powered off
    std::vector<std::string> nodes;   // device nodes made
    bool empty() const;
};

enum class RecordParse { Ok, Torn, Damaged, Foreign, Newer };

std::string formatHostChanges(const HostChanges& changes);
// Every name and number is checked against what this daemon writes: a record
// that holds anything else is not used at all.
RecordParse parseHostChanges(std::string_view text, HostChanges& out);

// A USB device's sysfs name (1-3.1), and a hub's, which may be a root hub (usb1).
bool isRecordableDeviceName(std::string_view name);
bool isRecordableHubName(std::string_view name);

// Start-up: the record in that directory is this run's from now on. Returns
// what an earlier run left in it (nothing, with a log line, when the file is
// not a record this daemon can use); those changes stay listed until undone.
HostChanges openHostChangeRecord(const std::string& directory);

// Each writes the record before it returns (the first value found is kept).
void noteAutoprobe(char found);
void noteUsbfsMemory(unsigned long found);
void noteDevice(RecordedDevice device);
void notePort(RecordedPort port);
void noteNode(std::string path);
// Once the change is undone.
void forgetAutoprobe();
void forgetUsbfsMemory();
void forgetDevice(std::string_view name);
void forgetPort(const RecordedPort& port);
void forgetNode(std::string_view path);

HostChanges recordedHostChanges();
// Clean stop, every change undone: the file goes.
void removeHostChangeRecord();
// Tests: an empty record kept in memory only.
void resetHostChangeRecord();

}  // namespace tavlink
