// The text form of durations at its edges: zero units left out, rounding to
// whole seconds, values that are no time, and values no count can hold.
#include "analyse/analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using zantic::analyse::format_duration;

TEST(FormatDuration, LeavesOutLeadingZeroUnitsAndRounds) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0s"},  {0.49, "0s"},         {59.5, "1m 0s"}, {3600.0, "1h 0m 0s"}, {90061.0, "1d 1h 1m 1s"},
        {-5.0, "0s"}, {std::nan(""), "0s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

// A print time computed from absurd moves (say a feedrate of 1e-300) is far
// beyond any integer; converting it unchecked is undefined behaviour.
TEST(FormatDuration, HugeTimesShowAsTheLongestDuration) {
    const std::string longest = format_duration(1e18);
    EXPECT_EQ(longest.rfind("11574074074074d ", 0), 0u) << longest;
    EXPECT_EQ(format_duration(1e300), longest);
    EXPECT_EQ(format_duration(std::numeric_limits<double>::max()), longest);
}

} // namespace
