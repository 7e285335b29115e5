// Which lines the first pass of an ASCII to binary conversion extracted, as
// the second pass asks for them: whether a line goes to the G-code.
//
// The first pass decides each line when it reads it, from what came before
// it, so the second pass may follow it on another thread: it needs only the
// lines decided so far. DecisionChannel carries them across, one chunk at a
// time; DecidedLines is the second pass's view, which waits for the first
// pass when it catches up with it.
#pragma once

#include "core/bits.hpp"
#include "core/enums.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zantic::convert {

// The lines the first pass extracted, one bit per line from the first word
// kept to the last extracted line. A list of 64-bit indices would need 8
// bytes per such line, eight times the size of a file of blank lines; the
// bits never take more than one byte per eight lines read. A reader that
// goes forward may drop the words behind it.
class LineSet {
public:
    void add(uint64_t index) { or_word(index / 64, uint64_t{1} << (index % 64)); }

    // Takes line `index` out of the set (a line the first pass took back).
    void remove(uint64_t index) {
        const uint64_t at = index / 64;
        if (at >= first_word && at < end_word())
            words[static_cast<size_t>(at - first_word)] &= ~(uint64_t{1} << (index % 64));
    }

    bool contains(uint64_t index) const { return (word(index / 64) >> (index % 64) & 1) != 0; }

    // How many lines from `index` on are not in the set, up to the first
    // that is (UINT64_MAX after the last one).
    uint64_t gap_from(uint64_t index) const {
        uint64_t at = index / 64;
        if (at < first_word)
            at = first_word;
        uint64_t bits = word(at);
        if (at == index / 64)
            bits = bits >> (index % 64) << (index % 64);
        while (bits == 0) {
            if (++at >= end_word())
                return UINT64_MAX;
            bits = word(at);
        }
        return at * 64 + core::lowest_set_bit(bits) - index;
    }

    // The 64 lines from 64 * `at` on, one bit each (0 for words not kept).
    uint64_t word(uint64_t at) const {
        return at >= first_word && at < end_word() ? words[static_cast<size_t>(at - first_word)] : 0;
    }

    // Adds the lines of `bits` to word `at`, in any order, but not below the
    // words dropped or moved out.
    void or_word(uint64_t at, uint64_t bits) {
        if (bits == 0 || at < floor_word)
            return;
        if (words.empty())
            first_word = at;
        for (; at < first_word; --first_word)
            words.push_front(0);
        while (at >= end_word())
            words.push_back(0);
        words[static_cast<size_t>(at - first_word)] |= bits;
    }

    // Forgets the words before word `at`.
    void drop_before(uint64_t at) {
        while (!words.empty() && first_word < at) {
            words.pop_front();
            ++first_word;
        }
        if (words.empty() && first_word < at)
            first_word = at;
        floor_word = std::max(floor_word, at);
    }

    // Moves the words before word `at` into `into`.
    void move_before(uint64_t at, LineSet& into) {
        while (!words.empty() && first_word < at) {
            into.or_word(first_word, words.front());
            words.pop_front();
            ++first_word;
        }
        floor_word = std::max(floor_word, at);
    }

private:
    uint64_t end_word() const { return first_word + words.size(); }

    std::deque<uint64_t> words;
    uint64_t first_word{0};
    uint64_t floor_word{0}; // no word below it is kept
};

// The first pass's decisions on their way to a second pass on another
// thread, and the first pass's end. The first pass publishes after each
// chunk: the lines decided so far and those of them it extracted since the
// last publication (a chunk's worth). The channel keeps the published lines
// as bits until the second pass takes them into a LineSet of its own, so
// that the two hold one bit per line between the passes, whatever the gap.
// The second pass may ask the first to stop.
class DecisionChannel {
public:
    // First pass: lines [0, decided) are decided, and `extracted` (emptied)
    // lists those extracted since the last call; `bytes` have been read.
    void publish(std::vector<uint64_t>& extracted, uint64_t decided, uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const uint64_t line : extracted)
                published.add(line);
            decided_lines = decided;
            ++publications;
        }
        extracted.clear();
        bytes_read.store(bytes, std::memory_order_relaxed);
        changed.notify_all();
    }

    // First pass: it has ended with `result` (after its last publication).
    void finish(core::EResult result) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            first_result = result;
            ended = true;
        }
        changed.notify_all();
    }

    // First pass: true once the second pass asked it to stop.
    bool stop_requested() const { return stop.load(std::memory_order_relaxed); }

    // Second pass: asks the first pass to stop at its next chunk.
    void request_stop() { stop.store(true, std::memory_order_relaxed); }

    // Bytes the first pass has read, for the progress report.
    uint64_t bytes() const { return bytes_read.load(std::memory_order_relaxed); }

    // Second pass: waits until more than `index` lines are decided, or the
    // first pass has ended; gives `set` every extracted line published so
    // far (the words wholly decided are moved, the last one copied: lines
    // after the decided ones may still join it). The count of lines decided.
    uint64_t wait_beyond(uint64_t index, LineSet& set) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || decided_lines > index; });
        const uint64_t last_word = decided_lines / 64;
        published.move_before(last_word, set);
        set.or_word(last_word, published.word(last_word));
        return decided_lines;
    }

    // Second pass: waits until the first pass has ended or published again.
    // True when it has ended; its result is then `result`.
    bool wait_for_news(core::EResult& result) {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t seen = publications;
        changed.wait(lock, [&] { return ended || publications != seen; });
        result = first_result;
        return ended;
    }

    // Second pass: whether the first pass has ended, without waiting.
    bool has_ended() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

private:
    std::mutex mutex; // guards everything but the atomics
    std::condition_variable changed;
    LineSet published;
    uint64_t decided_lines{0};
    uint64_t publications{0};
    bool ended{false};
    core::EResult first_result{core::EResult::Success};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<bool> stop{false};
};

// The second pass's view of the decisions: all of them once the first pass
// has run, or those published so far by a first pass still running. The
// second pass asks of its lines in order, so the words behind the line it
// asks for are dropped as it goes.
class DecidedLines {
public:
    // Every line decided: the first pass has ended.
    explicit DecidedLines(LineSet all) : set(std::move(all)) {}

    // Lines decided as `channel` publishes them.
    explicit DecidedLines(DecisionChannel& channel) : decided(0), channel(&channel) {}

    // True once line `index` is decided, after waiting for the first pass if
    // it has not come that far; false when it ended without deciding it.
    // `index` never goes back.
    bool known(uint64_t index) {
        if (index < decided)
            return true;
        if (channel == nullptr)
            return false;
        set.drop_before(index / 64);
        decided = channel->wait_beyond(index, set);
        return index < decided;
    }

    // For a line known(): whether it was extracted.
    bool extracted(uint64_t index) const { return set.contains(index); }

    // For a line known(): how many lines from it on are decided and not
    // extracted, up to the first extracted one.
    uint64_t gap_from(uint64_t index) const { return std::min(set.gap_from(index), decided - index); }

private:
    LineSet set;
    uint64_t decided{UINT64_MAX};
    DecisionChannel* channel{nullptr};
};

} // namespace zantic::convert
