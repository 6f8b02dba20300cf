// A budget or count given back more than it holds hides a double release when
// it is clamped: the sanitizer and fuzzer builds stop there instead, naming
// the figure; a release build keeps the figure at zero, so the fault cannot
// wrap a bound around.
#include <gtest/gtest.h>

#include <functional>

#include "net/memory/receive_memory.h"
#include "net/memory/reply_memory.h"
#include "runtime/accounting_check.h"
#include "runtime/admission_count.h"

namespace tavlink {
namespace {

TEST(AccountingRelease, GivingBackMoreThanIsHeldStopsACheckedBuildAndIsClampedOtherwise) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* figure;  // as the fault names it
        std::function<std::size_t()> overReleased;  // the figure after a release past it, then what its budget holds
    };
    const Case cases[] = {
        {"receive memory of a connection",
         [] {
             ReceiveMemoryBudget budget(1 << 20);
             ReceiveMemory memory(budget);
             memory.add(100);
             memory.release(100);
             memory.release(1);
             return memory.held() + budget.held();
         }},
        {"queued-reply memory of a connection",
         [] {
             ReplyMemoryBudget budget(1 << 20);
             auto memory = std::make_shared<ReplyMemory>(budget);
             memory->add(100);
             memory->release(60);
             memory->release(60);
             return memory->held() + memory->queued() + budget.held();
         }},
        {"admission count",
         [] {
             AdmissionCount count(2);
             EXPECT_EQ(count.admit(), AdmissionCount::Admission::Admitted);
             count.release();
             count.release();
             // Wrapped around, it would refuse every admission after it.
             const bool admits = count.admit() == AdmissionCount::Admission::Admitted;
             count.release();
             return admits ? count.waitIdle(std::chrono::milliseconds(0)) : std::size_t{1};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.figure);
        if constexpr (kAccountingChecks) {
            EXPECT_DEATH(c.overReleased(), std::string("Accounting fault: .* released from the ") + c.figure);
        } else {
            EXPECT_EQ(c.overReleased(), 0u);
        }
    }
}

}  // namespace
}  // namespace tavlink
