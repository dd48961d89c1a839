// The sleep hook of the platform layer: while it is set, every SleepMs call
// reaches it with its length and returns without sleeping; cleared, the
// real sleep is back. A program of its own, since the hook is process-wide.
#include <gtest/gtest.h>

#include <vector>

#include "qxplatform/platform.h"

namespace {

std::vector<unsigned>& Seen() {
    static std::vector<unsigned> seen;
    return seen;
}

void Record(unsigned ms) { Seen().push_back(ms); }

TEST(SleepHook, EverySleepReachesTheHookWithItsLengthAndDoesNotSleep) {
    // Lengths no test could wait out: were any of them slept, the program
    // would run into ctest's time-out instead of passing.
    const std::vector<unsigned> lengths = {0u, 1u, 250u, 600000u, 0xFFFFFFFFu};
    Seen().clear();
    qx::SetSleepHook(Record);
    for (unsigned ms : lengths) qx::SleepMs(ms);
    qx::SetSleepHook(nullptr);
    EXPECT_EQ(lengths, Seen());
}

TEST(SleepHook, ClearedTheSleepNoLongerReachesIt) {
    Seen().clear();
    qx::SetSleepHook(Record);
    qx::SleepMs(3);
    qx::SetSleepHook(nullptr);
    qx::SleepMs(1);
    EXPECT_EQ(std::vector<unsigned>{3u}, Seen());
}

}  // namespace
