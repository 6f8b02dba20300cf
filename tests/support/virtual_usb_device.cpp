/*
 * Adds a hot-plug test device by cloning fixture device 1-1's sysfs directory under
 * devices/virtual/net/NAME and replacing its uevent. It then creates node 001/007 as empty files
 * and links the clone from usb1's directory and from bus/usb/devices. The returned path is the
 * kernel device path, without the sys prefix.
 */
#include "tests/support/virtual_usb_device.h"

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tavlink::test {

namespace fs = std::filesystem;

std::string addVirtualUsbDevice(const UsbFixtureTree& tree, const std::string& name, const std::string& nodeDir) {
    std::string kernelPath = "/devices/virtual/net/" + name;
    fs::path dir = tree.sysDir() + kernelPath;
    fs::create_directories(dir.parent_path());
    // Copies every attribute of 1-1, then overwrites uevent with the fixed text below.
    fs::copy(tree.deviceDir("1-1"), dir, fs::copy_options::recursive);
    writeFile(dir / "uevent",
              "MAJOR=189\nMINOR=6\nDEVNAME=bus/usb/001/007\nDEVTYPE=usb_device\nDRIVER=usb\n"
              "PRODUCT=627/1/0\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=007\n");
    writeFile(tree.devDir() + "/bus/usb/001/007", "");
    // Written only when the caller gave a node directory, using the bus_usb_BBB_DDD form of the
    // name.
    if (!nodeDir.empty()) writeFile(nodeDir + "/bus_usb_001_007", "");
    fs::create_symlink("../../../virtual/net/" + name, tree.deviceDir("usb1") + "/" + name);
    fs::create_symlink("../../../devices/virtual/net/" + name, tree.sysDir() + "/bus/usb/devices/" + name);
    return kernelPath;
}

}  // namespace tavlink::test
