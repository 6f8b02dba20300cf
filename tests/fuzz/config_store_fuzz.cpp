// Feeds arbitrary config.ini text to the loader, reads every setting back
// through ${} expansion against variables that refer to each other, runs the
// start-up review over it, and checks that a setting changed and written
// survives the next load with everything else the file held, the lines
// without "=" included, in their order.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/config_review.h"
#include "runtime/config_store.h"
#include "runtime/fd_io.h"
#include "runtime/logger.h"

namespace {

// A tmpfs when there is one: every write is fsynced.
std::string makeWorkDir() {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/config-fuzz-XXXXXX");
    if (!mkdtemp(pattern.data())) __builtin_trap();
    return pattern;
}

struct Setup {
    std::string dir = makeWorkDir();
    std::string path = dir + "/config.ini";
    Setup() {
        tavlink::setLogStream(std::fopen("/dev/null", "we"));
        // Plain, empty, self-referring, mutually referring and doubling values.
        setenv("FUZZ_A", "alpha", 1);
        setenv("FUZZ_EMPTY", "", 1);
        setenv("FUZZ_SELF", "${FUZZ_SELF}s", 1);
        // Doubles every round up to the length bound: slow, so no seed names it.
        setenv("FUZZ_TWICE", "${FUZZ_TWICE}${FUZZ_TWICE}", 1);
        setenv("FUZZ_B", "${FUZZ_C}b", 1);
        setenv("FUZZ_C", "${FUZZ_B}c", 1);
        setenv("FUZZ_OPEN", "${", 1);
        setenv("FUZZ_WIDE", std::string(256, 'w').c_str(), 1);
    }
    ~Setup() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

// The lines without "=", in order (the last one need not end with a line feed).
std::vector<std::string> keptLines(const std::string& text) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find('=') == std::string::npos) kept.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return kept;
}

std::string readAll(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) __builtin_trap();
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

void writeFileOrTrap(const std::string& path, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) __builtin_trap();
    if (size && !tavlink::writeAll(fd, data, size)) __builtin_trap();
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    tavlink::ConfigStore store;
    writeFileOrTrap(setup.path, data, size);
    if (store.loadConfig(setup.path.c_str(), false) != 1) __builtin_trap();

    (void)tavlink::reviewConfiguration(store);
    std::vector<tavlink::ConfigEntry> loaded = store.snapshot();
    for (const tavlink::ConfigEntry& entry : loaded) {
        std::optional<std::string> value = store.getConfigString(entry.key);
        if (!value) __builtin_trap();
        // Expansion is bounded however the variables refer to each other.
        if (value->size() > (std::size_t{2} << 20)) __builtin_trap();
        store.getConfigInt(entry.key, 7);
        store.getConfigBool(entry.key);
    }

    // The first line names the setting to change: key before '=', value after.
    std::string first(reinterpret_cast<const char*>(data), size);
    first = first.substr(0, first.find('\n'));
    std::size_t eq = first.find('=');
    std::string key = eq == std::string::npos ? std::string("FuzzKey") : first.substr(0, eq);
    std::string value = eq == std::string::npos ? first : first.substr(eq + 1) + "!";
    if (!store.setConfigProperty(key, value)) return 0;
    if (!store.writePending()) __builtin_trap();
    if (keptLines(std::string(reinterpret_cast<const char*>(data), size)) != keptLines(readAll(setup.path))) {
        __builtin_trap();
    }

    std::optional<std::string> before = store.getConfigRaw(key);
    std::vector<tavlink::ConfigEntry> written = store.snapshot();
    tavlink::ConfigStore again;
    if (again.loadConfig(setup.path.c_str(), false) != 1) __builtin_trap();
    std::vector<tavlink::ConfigEntry> reread = again.snapshot();
    if (reread.size() != written.size()) __builtin_trap();
    for (std::size_t i = 0; i < reread.size(); ++i) {
        if (reread[i].key != written[i].key || reread[i].value != written[i].value) __builtin_trap();
    }
    if (again.getConfigRaw(key) != before) __builtin_trap();
    return 0;
}
