#pragma once
// The one timer of the process that discards control URBs still in flight
// once ControlTimeout has passed: it sleeps until the nearest deadline of the
// engines that have one and is woken only when a URB's deadline comes before
// the time it sleeps until, so a steady stream of control transfers wakes it
// about once per time-out, never per transfer.
#include <chrono>

namespace tavlink {

class DeviceEngine;

// While listed, the timer may call engine.discardOverdueControls; unlisting
// waits until it is done with the engine.
void listControlDeadlines(DeviceEngine& engine);
void unlistControlDeadlines(DeviceEngine& engine);
// A control URB of a listed engine will be overdue at that time.
void noteControlDeadline(std::chrono::steady_clock::time_point deadline);
// Shutdown, after every engine was unlisted.
void stopControlDeadlineTimer();

}  // namespace tavlink
