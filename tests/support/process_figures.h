#pragma once
// What a running process holds, read from /proc/PID: the threads, descriptors,
// memory and children that tests and benchmarks bound or compare.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace tavlink::test {

// A number field of /proc/PID/status ("VmRSS", "VmHWM" in kB, "Threads"); -1 when absent.
long procStatusField(pid_t pid, const char* field);
// Its threads; -1 when the process is gone.
long threadCount(pid_t pid);
// True once the process has at most that many threads (a connection's threads
// end a little after its removal is logged); false after the timeout.
bool waitForThreadsAtMost(pid_t pid, long count, std::chrono::milliseconds timeout);
// Its open descriptors (the entries of /proc/PID/fd); 0 when the process is gone.
std::size_t openDescriptorCount(pid_t pid);
// Its child processes, whichever of its threads started them.
long childProcessCount(pid_t pid);
// One thread's context switches so far (voluntary and not), with its name.
struct ThreadSwitches {
    std::string name;
    long switches = 0;
};
// Those of each of its threads, by thread id; empty when the process is gone.
std::map<pid_t, ThreadSwitches> contextSwitchesByThread(pid_t pid);
// Its wake-ups between two readings: the switches each thread made since the
// first (a thread started meanwhile counts from none), with each that switched named.
struct WakeUps {
    long total = 0;
    std::string byThread;  // "name (tid): count, ..." for the threads that switched
};
WakeUps wakeUpsBetween(const std::map<pid_t, ThreadSwitches>& before, const std::map<pid_t, ThreadSwitches>& after);
// User and system time it has used so far.
double cpuSeconds(pid_t pid);

}  // namespace tavlink::test
