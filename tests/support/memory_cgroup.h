#pragma once
// A real cgroup with a memory limit, made below this process's hierarchy (v2
// where the root hands the memory controller down, else v1's memory mount),
// for a daemon child born inside it. Needs root; removed when destroyed, so
// the children born in it must have ended by then.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavlink::test {

class MemoryCgroup {
public:
    // A new cgroup limited to `limit` bytes, or none with why it could not be made.
    static std::unique_ptr<MemoryCgroup> make(std::uint64_t limit, std::string& why);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Runs `start` with this process inside the cgroup, so the children it
    // starts are born there, and moves this process back after; false when
    // either move failed.
    bool bornInside(const std::function<void()>& start);
    // Its name below the mount ("/tavlink-..."), and "v1" or "v2".
    const std::string& name() const { return name_; }
    const char* version() const { return version_; }
    // What its processes are charged now, in kB; -1 when unreadable.
    long usageKb() const;
    // How many of its processes the kernel killed for want of memory (0 where
    // the kernel does not count them).
    long oomKills() const;

private:
    MemoryCgroup(std::string own, std::string path, std::string name, const char* version);

    std::string own_;   // this process's cgroup, to go back to
    std::string path_;  // the new cgroup's directory
    std::string name_;
    const char* version_;
};

}  // namespace tavlink::test
