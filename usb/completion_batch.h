#pragma once
// How a device's reaper tells the layer that sends replies that it is about
// to complete several transfers in a row (the URBs one reap returned), so
// their replies can leave together instead of one write each.
namespace tavlink {

class CompletionBatch {
public:
    virtual ~CompletionBatch() = default;
    virtual void begin() = 0;
    // The completion that follows is the batch's last.
    virtual void lastFollows() = 0;
    virtual void end() = 0;
};

// The listener lives as long as the process; nullptr: completions go one by one.
void setCompletionBatch(CompletionBatch* batch);
CompletionBatch* completionBatch();

}  // namespace tavlink
