/*
 * Reads figures of a live process from /proc/PID: status fields, thread and child counts, open
 * descriptors, CPU time, and per-thread context switches. contextSwitchesByThread takes a snapshot
 * keyed by thread id, and wakeUpsBetween compares two snapshots taken in order. For a process that
 * is gone, each reader returns -1, 0 or an empty result.
 */
#include "tests/support/process_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tavlink::test {
namespace {

std::string procPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Calls back with each entry of the directory but "." and "..".
void forEachEntry(const std::string& dir, const std::function<void(const char*)>& visit) {
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) return;
    while (dirent* entry = ::readdir(stream)) {
        // Skipping every name that starts with a dot drops "." and "..". Otherwise the /proc
        // directories walked here hold only numbers.
        if (entry->d_name[0] != '.') visit(entry->d_name);
    }
    ::closedir(stream);
}

}  // namespace

std::map<pid_t, ThreadSwitches> contextSwitchesByThread(pid_t pid) {
    std::map<pid_t, ThreadSwitches> threads;
    const std::string tasks = procPath(pid, "task");
    forEachEntry(tasks, [&](const char* tid) {
        std::istringstream lines(readFile(tasks + "/" + tid + "/status"));
        ThreadSwitches thread;
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("Name:", 0) == 0) thread.name = line.substr(line.find_first_not_of(" \t", 5));
            // Both voluntary_ctxt_switches and nonvoluntary_ctxt_switches contain this text, so
            // the two counts are summed.
            if (line.find("ctxt_switches:") != std::string::npos) {
                thread.switches += std::stol(line.substr(line.find(':') + 1));
            }
        }
        // A thread that ended between listing and reading gives an empty status and no name, so it
        // is left out.
        if (!thread.name.empty()) threads[static_cast<pid_t>(std::stol(tid))] = thread;
    });
    return threads;
}

WakeUps wakeUpsBetween(const std::map<pid_t, ThreadSwitches>& before, const std::map<pid_t, ThreadSwitches>& after) {
    WakeUps wakeUps;
    for (const auto& [tid, thread] : after) {
        const auto earlier = before.find(tid);
        // A thread missing from before counts from 0. One that had 10 switches before and 14 after
        // adds 4 and is listed as "name (tid): 4". Threads found only in before are ignored.
        const long made = thread.switches - (earlier == before.end() ? 0 : earlier->second.switches);
        if (made <= 0) continue;
        wakeUps.total += made;
        if (!wakeUps.byThread.empty()) wakeUps.byThread += ", ";
        wakeUps.byThread += thread.name + " (" + std::to_string(tid) + "): " + std::to_string(made);
    }
    return wakeUps;
}

long procStatusField(pid_t pid, const char* field) {
    std::istringstream lines(readFile(procPath(pid, "status")));
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(lines, line)) {
        // The colon in the key stops a field name from matching a longer name that starts with it.
        // stol skips the blanks and stops at a trailing " kB".
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

long threadCount(pid_t pid) { return procStatusField(pid, "Threads"); }

bool waitForThreadsAtMost(pid_t pid, long count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A process that is gone reads as -1 threads, which ends the wait with true.
    while (threadCount(pid) > count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::size_t openDescriptorCount(pid_t pid) {
    std::size_t count = 0;
    forEachEntry(procPath(pid, "fd"), [&](const char*) { ++count; });
    return count;
}

long childProcessCount(pid_t pid) {
    long count = 0;
    const std::string tasks = procPath(pid, "task");
    forEachEntry(tasks, [&](const char* task) {
        std::istringstream children(readFile(tasks + "/" + task + "/children"));
        // Each thread's children file lists the pids it started, separated by blanks.
        for (std::string child; children >> child;) ++count;
    });
    return count;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = stat.rfind(')');  // the name may hold blanks
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    unsigned long long ticks = 0;
    // Counting restarts at 3 after the name, so fields 14 and 15, the user and system ticks, are
    // summed. For example, 150 and 50 ticks at 100 per second give 2.0.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tavlink::test
