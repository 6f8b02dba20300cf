/*
 * Picks a hardware id from a network interface's MAC address and reads 16 random bytes from the
 * kernel's UUID generator. macHardwareId lists the sysfs net class directory, keeps the names
 * netInterfaceFilter accepts, sorts them and returns the first readable, non-zero address with
 * colons removed. initHardwareId stores that in the shared server state with an "nb" prefix.
 * readKernelUuid turns the 36-character UUID text into bytes and writes the destination only when
 * all 16 parse.
 */
#include "runtime/server_identity.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "runtime/logger.h"
#include "runtime/platform_paths.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"

namespace tavlink {

bool netInterfaceFilter(std::string_view name) {
    // The empty check has to come before front(), which is undefined on an empty view.
    if (name == "." || name == ".." || name.empty()) return false;
    char first = name.front();
    if (first == 'e' || first == 'v' || first == 'w') return true;
    if (name.starts_with("mlan") || name.starts_with("lan")) return true;
    // A p* name passes only without a dot: "p2p0" is kept, "p1.100" is not.
    return first == 'p' && name.find('.') == std::string_view::npos;
}

std::optional<std::string> macHardwareId() {
    std::string base = platform::sysPath("class/net");
    std::vector<std::string> names;
    if (DIR* dir = opendir(base.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (netInterfaceFilter(entry->d_name)) names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    // Sorting makes the winner independent of readdir order, so the same interface is chosen on
    // every start.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream file(base + "/" + name + "/address");
        std::string line;
        if (!file || !std::getline(file, line)) continue;
        if (line.size() > 31) line.resize(31);
        std::string mac;
        for (char c : line) {
            if (c != ':' && c != '\n') mac += c;
        }
        // An empty line or an all-zero address such as "000000000000" is passed over for the next
        // interface.
        if (mac.empty() || mac.find_first_not_of('0') == std::string::npos) continue;
        return mac;
    }
    return std::nullopt;
}

void initHardwareId() {
    if (auto mac = macHardwareId()) serverState().hardwareId = "nb" + *mac;
}

void readKernelUuid(std::uint8_t (&destination)[16]) {
    FILE* file = std::fopen(platform::procPath("sys/kernel/random/uuid").c_str(), "re");
    if (!file) {
        logError("Error opening uuid generator");
        return;
    }
    char text[37] = {};
    if (std::fread(text, 1, 36, file) != 36) {
        logError("Error obtaining generated uuid");
        std::fclose(file);
        return;
    }
    std::fclose(file);
    std::uint8_t bytes[16];
    int count = 0;
    int high = -1;
    // Hyphens are skipped and each pair of hex digits makes one byte, "a3" giving 0xa3; the count
    // guard drops any digits past the sixteenth byte.
    for (char c : std::string_view(text, 36)) {
        if (c == '-') continue;
        int v = hexDigitValue(c);
        if (v < 0) {
            logError("Error obtaining generated uuid");
            return;
        }
        if (high < 0) {
            high = v;
        } else if (count < 16) {
            bytes[count++] = static_cast<std::uint8_t>(high << 4 | v);
            high = -1;
        }
    }
    // Fewer than 32 hex digits leaves count short of 16.
    if (count != 16) {
        logError("Error obtaining generated uuid");
        return;
    }
    // Copying only here keeps the destination untouched on every failure path above.
    std::copy(bytes, bytes + 16, destination);
}

}  // namespace tavlink
