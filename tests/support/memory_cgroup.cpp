/*
 * Sets up a memory-limited cgroup for tests and reads back what the kernel charged and killed
 * there. memoryCgroups picks v2 when the root's cgroup.subtree_control enables memory, else v1's
 * memory mount. ownPath gives this process's own cgroup, so bornInside can move back to it. The
 * version string chosen there decides which control files every later read and write uses.
 */
#include "tests/support/memory_cgroup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tavlink::test {
namespace {

// version points at a string literal, so it stays valid for as long as any MemoryCgroup that
// copies it.
struct CgroupTree {
    std::string mount;  // where new cgroups go, right below its root
    std::string own;    // this process's cgroup directory
    const char* version;
};

// The controller's path of this process in /proc/self/cgroup, for v1
// ("4:memory:/x") or the unified hierarchy ("0::/x").
std::optional<std::string> ownPath(bool unified) {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // Wrapping the controller list in commas makes the memory check match a whole entry:
        // "4:cpu,memory:/x" gives ",cpu,memory,", which holds ",memory,", and the path returned is
        // "/x".
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (unified ? line.compare(0, 3, "0::") == 0 : controllers.find(",memory,") != std::string::npos) {
            return line.substr(second + 1);
        }
    }
    return std::nullopt;
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Flushing before checking the stream makes a value the kernel rejects show up as false here
    // instead of being lost at close.
    file.flush();
    return static_cast<bool>(file);
}

// The number after `key ` in a flat keyed file (memory.events, memory.oom_control).
long keyedField(const std::string& path, const std::string& key) {
    std::istringstream text(readText(path));
    std::string name;
    long value = 0;
    while (text >> name >> value) {
        if (name == key) return value;
    }
    // A missing file or key reads as 0.
    return 0;
}

std::optional<CgroupTree> memoryCgroups() {
    if (readText("/sys/fs/cgroup/cgroup.subtree_control").find("memory") != std::string::npos) {
        if (auto path = ownPath(true)) return CgroupTree{"/sys/fs/cgroup", "/sys/fs/cgroup" + *path, "v2"};
    }
    if (std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
        if (auto path = ownPath(false)) {
            return CgroupTree{"/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory" + *path, "v1"};
        }
    }
    return std::nullopt;
}

bool isV2(const char* version) { return std::string(version) == "v2"; }

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(std::uint64_t limit, std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root to make a cgroup";
        return nullptr;
    }
    const auto tree = memoryCgroups();
    if (!tree) {
        why = "no cgroup memory controller this test can use";
        return nullptr;
    }
    static int made = 0;
    // The pid and a per-process counter keep names apart across concurrent test processes and
    // repeated calls, as in "/tavlink-4242-1". The new cgroup goes right below the mount's root,
    // not below this process's own cgroup.
    const std::string name = "/tavlink-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    std::error_code error;
    if (!std::filesystem::create_directory(tree->mount + name, error)) {
        why = "cannot make a cgroup under " + tree->mount;
        return nullptr;
    }
    std::unique_ptr<MemoryCgroup> cgroup(new MemoryCgroup(tree->own, tree->mount + name, name, tree->version));
    const std::string limitFile = isV2(tree->version) ? "/memory.max" : "/memory.limit_in_bytes";
    if (!writeText(cgroup->path_ + limitFile, std::to_string(limit))) {
        why = "cannot set the limit of " + cgroup->path_;
        // Returning here destroys cgroup, and its destructor removes the directory just made.
        return nullptr;
    }
    // The v1 memory-plus-swap limit is written too, but its result is not checked, so the cgroup
    // is kept even when that file cannot be written.
    if (!isV2(tree->version)) writeText(cgroup->path_ + "/memory.memsw.limit_in_bytes", std::to_string(limit));
    return cgroup;
}

MemoryCgroup::MemoryCgroup(std::string own, std::string path, std::string name, const char* version)
    : own_(std::move(own)), path_(std::move(path)), name_(std::move(name)), version_(version) {}

// rmdir succeeds only once no process is left in the cgroup; a failure is ignored.
MemoryCgroup::~MemoryCgroup() { ::rmdir(path_.c_str()); }

bool MemoryCgroup::bornInside(const std::function<void()>& start) {
    const std::string self = std::to_string(::getpid());
    // Writing the pid to cgroup.procs moves the whole process. Children forked in start are born
    // in the cgroup and stay there after this process moves back.
    if (!writeText(path_ + "/cgroup.procs", self)) return false;
    start();
    return writeText(own_ + "/cgroup.procs", self);
}

long MemoryCgroup::usageKb() const {
    const std::string text = readText(path_ + (isV2(version_) ? "/memory.current" : "/memory.usage_in_bytes"));
    // Shifting by 10 turns bytes into kB, so 1048576 becomes 1024.
    return text.empty() ? -1 : static_cast<long>(std::stoull(text) >> 10);
}

long MemoryCgroup::oomKills() const {
    return isV2(version_) ? keyedField(path_ + "/memory.events", "oom_kill")
                          : keyedField(path_ + "/memory.oom_control", "oom_kill");
}

}  // namespace tavlink::test
