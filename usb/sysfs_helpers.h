#pragma once
// Reading the kernel's view of USB devices: sysfs names and attributes and the
// uevent text of a device. Every path is built through the platform roots.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlink {

// The decimal digits of a sysfs name read as one number: 1-1.4 gives 114,
// usb2 gives 2. At most 15 digits; saturates at 2147483647.
std::uint32_t deviceAddressFromName(std::string_view sysfsName);
// The same rule applied to the last component of a path.
std::uint32_t deviceAddressFromPath(std::string_view path);
std::string_view lastPathComponent(std::string_view path);

// Value (at most 127 characters) of the first KEY=value line of a uevent text.
std::optional<std::string> getUeventValue(std::string_view uevent, std::string_view key);

// A path below the sys root as given, or any other path joined below it
// (the kernel's device paths such as /devices/...).
bool isSysfsPath(std::string_view path);
std::string sysfsFullPath(std::string_view path);

// Up to 1023 bytes of dir/name, dir taken below the sys root unless it already
// is a sysfs path. Reports failures when asked.
std::optional<std::string> readSysfsFile(std::string_view dir, std::string_view name, bool report);

// Reads a whole file (binary attributes included) until end of file, at most
// maxBytes. errno is left set when nothing could be opened or read.
enum class FileRead { Ok, OpenFailed, Empty };
FileRead readWholeFile(const std::string& path, std::string& out, std::size_t maxBytes);

// Text up to the first newline.
std::string firstLine(std::string_view text);

// A sysfs name or uevent device path naming a USB device, not an interface.
bool isUsbDeviceName(std::string_view name);
// The directory entries of /sys/bus/usb/devices that enumeration considers.
bool isUsbDeviceEntry(std::string_view entry);

// The device's serial attribute up to its first line end, at most 127 bytes; empty when it has none.
std::string readDeviceSerial(const std::string& path);

// Node path of a uevent's DEVICE or DEVNAME value.
std::optional<std::string> ueventDevicePath(std::string_view uevent);

// strtol-style decimal value of a text; 0 when it holds none.
long decimalValue(std::string_view text);
// strtol-style hexadecimal value of a text, optionally reporting whether digits were found.
long hexValue(std::string_view text, bool* any = nullptr);

// The sysfs speed text (Mb/s): "1.5" low (0), "12" full (1), "480" high (2), else super (3).
std::uint8_t speedFromText(const std::string& text);
// Port on the parent hub: the number after the last "." of the last component,
// else after the last "-" of the path; low 8 bits.
std::uint8_t portFromPath(const std::string& path);

}  // namespace tavlink
