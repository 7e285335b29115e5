// The extracted-line bits and their way from a first pass on one thread to a
// second pass on another: whatever the chunking of the publications and the
// pace of the two, the second pass sees, line by line, exactly the set the
// first pass built, with the words behind it dropped as it goes.
#include "convert/line_decisions.hpp"

#include "support/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

using zantic::convert::DecidedLines;
using zantic::convert::DecisionChannel;
using zantic::convert::LineSet;
using zantic::core::EResult;

namespace {

// The plain rule for gap_from: count the lines from `index` up to the next
// one in `lines`.
uint64_t plain_gap(const std::set<uint64_t>& lines, uint64_t index) {
    const auto next = lines.lower_bound(index);
    return next == lines.end() ? UINT64_MAX : *next - index;
}

// `count` lines, each extracted with the given odds; runs of extracted lines
// and long gaps both occur (the odds change every 500 lines).
std::set<uint64_t> random_lines(zantic::test::Rng& rng, uint64_t count) {
    std::set<uint64_t> lines;
    uint64_t odds = 2;
    for (uint64_t i = 0; i < count; ++i) {
        if (i % 500 == 0)
            odds = uint64_t{1} << rng.below(12);
        if (rng.below(odds) == 0)
            lines.insert(i);
    }
    return lines;
}

TEST(LineSet, AnswersAsThePlainSetAndDropsOnlyWhatIsBehind) {
    zantic::test::Rng rng(7);
    const std::set<uint64_t> lines = random_lines(rng, 20000);
    LineSet set;
    for (const uint64_t line : lines)
        set.add(line);
    for (uint64_t i = 0; i < 20100; i += 1 + rng.below(uint64_t{5})) {
        ASSERT_EQ(set.contains(i), lines.count(i) == 1) << i;
        ASSERT_EQ(set.gap_from(i), plain_gap(lines, i)) << i;
        set.drop_before(i / 64); // what a forward reader does
    }
    EXPECT_EQ(LineSet().gap_from(5), UINT64_MAX);
}

// The any-producer conversion adds the lines its recognition claimed (a
// producer line near the top) after those it extracted further down, and
// takes back the lines of a thumbnail section that did not check out.
TEST(LineSet, TakesLinesInAnyOrderAndGivesBackRemovedOnes) {
    zantic::test::Rng rng(11);
    const std::set<uint64_t> lines = random_lines(rng, 5000);
    std::vector<uint64_t> order(lines.rbegin(), lines.rend());
    LineSet set;
    for (const uint64_t line : order)
        set.add(line);
    std::set<uint64_t> kept = lines;
    for (uint64_t i = 0; i < 5000; i += 1 + rng.below(uint64_t{40})) {
        set.remove(i);
        kept.erase(i);
    }
    set.remove(1u << 20); // beyond the last word: nothing to take out
    for (uint64_t i = 0; i < 5100; ++i) {
        ASSERT_EQ(set.contains(i), kept.count(i) == 1) << i;
        ASSERT_EQ(set.gap_from(i), plain_gap(kept, i)) << i;
    }
    set.drop_before(10);
    set.add(5); // behind the words dropped: not kept
    EXPECT_FALSE(set.contains(5));
}

TEST(LineSet, MovingWordsKeepsEveryLine) {
    LineSet from;
    for (const uint64_t line : {3u, 64u, 130u, 640u, 641u})
        from.add(line);
    LineSet into;
    from.move_before(3, into); // words 0 to 2: lines 0 to 191
    EXPECT_TRUE(into.contains(3) && into.contains(64) && into.contains(130));
    EXPECT_FALSE(from.contains(130));
    EXPECT_TRUE(from.contains(640) && from.contains(641));
    EXPECT_EQ(into.gap_from(131), UINT64_MAX);
}

::testing::AssertionResult walk(DecidedLines& decided, const std::set<uint64_t>& lines, uint64_t count);

// A first pass on a thread of its own publishes `lines` over `count` lines in
// chunks of random sizes; the second pass walks every line in order, asking
// known() first, and takes runs of lines from gap_from as a reader would.
void walk_behind_a_first_pass(const std::set<uint64_t>& lines, uint64_t count, uint64_t seed) {
    DecisionChannel channel;
    std::thread first([&] {
        zantic::test::Rng rng(seed);
        std::vector<uint64_t> pending;
        auto next = lines.begin();
        uint64_t decided = 0;
        while (decided < count) {
            decided = std::min(count, decided + 1 + rng.below(uint64_t{3000}));
            for (; next != lines.end() && *next < decided; ++next)
                pending.push_back(*next);
            channel.publish(pending, decided, decided);
            EXPECT_TRUE(pending.empty());
        }
        channel.finish(EResult::Success);
    });
    DecidedLines decided(channel);
    const ::testing::AssertionResult walked = walk(decided, lines, count);
    first.join(); // also after a failure, which must not leave the thread running
    EXPECT_TRUE(walked);
}

::testing::AssertionResult walk(DecidedLines& decided, const std::set<uint64_t>& lines, uint64_t count) {
    uint64_t index = 0;
    while (index < count) {
        if (!decided.known(index))
            return ::testing::AssertionFailure() << "line " << index << " never decided";
        const bool extracted = decided.extracted(index);
        if (extracted != (lines.count(index) == 1))
            return ::testing::AssertionFailure() << "line " << index << " extracted: " << extracted;
        if (extracted) {
            ++index;
            continue;
        }
        const uint64_t gap = decided.gap_from(index);
        if (gap < 1 || gap > plain_gap(lines, index)) // within what is decided
            return ::testing::AssertionFailure() << "gap " << gap << " from line " << index;
        index += gap;
    }
    if (decided.known(count))
        return ::testing::AssertionFailure() << "a line past the end is decided";
    return ::testing::AssertionSuccess();
}

TEST(DecisionChannel, TheSecondPassSeesTheFirstPassSetWhateverThePace) {
    zantic::test::Rng rng(11);
    for (const uint64_t count : {uint64_t{1}, uint64_t{64}, uint64_t{5000}, uint64_t{200000}}) {
        SCOPED_TRACE(count);
        walk_behind_a_first_pass(random_lines(rng, count), count, count);
        std::set<uint64_t> all;
        for (uint64_t i = 0; i < count; ++i)
            all.insert(i);
        walk_behind_a_first_pass(all, count, count + 1); // a file of blank lines
        walk_behind_a_first_pass({}, count, count + 2);
    }
}

TEST(DecisionChannel, EndAndStopAreSeenAcrossThreads) {
    DecisionChannel channel;
    EXPECT_FALSE(channel.has_ended());
    EXPECT_FALSE(channel.stop_requested());
    std::thread first([&] {
        while (!channel.stop_requested())
            std::this_thread::yield();
        std::vector<uint64_t> none;
        channel.publish(none, 10, 123);
        channel.finish(EResult::InvalidAsciiGCodeFile);
    });
    channel.request_stop();
    EResult result = EResult::Success;
    while (!channel.wait_for_news(result)) {
    }
    first.join();
    EXPECT_EQ(result, EResult::InvalidAsciiGCodeFile);
    EXPECT_TRUE(channel.has_ended());
    EXPECT_EQ(channel.bytes(), 123u);
    DecidedLines decided(channel);
    EXPECT_TRUE(decided.known(9));
    EXPECT_FALSE(decided.known(10));
}

} // namespace
