// The second pass of an ASCII to binary conversion: hands every line that
// the first pass did not extract, with an LF, to the binarizer, which cuts
// the G-code into blocks of whole lines.
//
// The plain rule: for each line of the text, in order, if it is not
// extracted, append it and an LF. The fast form hands over runs: the lines
// that lie whole in the reader's chunk, each already followed by its LF, are
// collected up to the next extracted line (or the next line that is not
// given as it lies: ending in CR, cut at a NUL, assembled across chunks) and
// appended at once. The binarizer cuts blocks from the G-code text alone, so
// it makes the same blocks either way.
#pragma once

#include "binarize/binarizer.hpp"
#include "convert/gcode_reader.hpp"
#include "convert/line_decisions.hpp"
#include "core/enums.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace zantic::convert {

// Where the second pass tells of each chunk it reads.
class GCodePassObserver {
public:
    virtual ~GCodePassObserver() = default;
    // `chunk` was read, `bytes` in all so far by this pass, before its
    // lines are handed over; false stops the pass.
    virtual bool chunk_read(std::string_view chunk, uint64_t bytes) = 0;
};

// The second pass: hands every line that the first pass did not extract to
// the binarizer; a receiver of GCodeReader::read_lines_to.
class GCodePass {
public:
    GCodePass(binarize::Binarizer& binarizer, DecidedLines& lines, GCodePassObserver& observer, uint64_t input_size)
        : binarizer(binarizer), lines(lines), observer(observer), input_size(input_size) {}

    // Reads the text to its end. ReadError on a read error, when another
    // number of bytes than `input_size` was read or the first pass left a
    // line undecided (the file changed under the conversion); else the
    // binarizer's first failure, or Success (also after a stop).
    core::EResult run(GCodeReader& reader) {
        Consumer consumer{*this};
        if (!reader.read_lines_to(consumer))
            return core::EResult::ReadError;
        if (result == core::EResult::Success && !stopped && bytes_read != input_size)
            return core::EResult::ReadError;
        return result;
    }

private:
    struct Consumer {
        GCodePass& pass;
        bool chunk(const char* chunk, size_t size) { return pass.chunk_read(chunk, size); }
        bool line(std::string_view raw) { return pass.emit_line(raw); }
        void chunk_end() { pass.emit_run(); }
        // Lines that were not extracted go to the G-code alike, so the
        // reader may give those up to the next extracted one at once.
        // Counted, since the line index goes on. None while the next line is
        // undecided for good: line() then ends the pass.
        uint64_t run_length() {
            if (!pass.lines.known(pass.line_index))
                return 0;
            return std::min(pass.lines.gap_from(pass.line_index), ANY_LINES - 1);
        }
        bool lines(std::string_view run, uint64_t count) { return pass.emit_lines(run, count); }
    };

    bool chunk_read(const char* chunk, size_t size) {
        bytes_read += size;
        chunk_begin = chunk;
        chunk_end = chunk + size;
        stopped = !observer.chunk_read(std::string_view(chunk, size), bytes_read);
        return !stopped;
    }

    // True when `line` lies in the current chunk.
    bool inside_chunk(std::string_view line) const { return line.data() >= chunk_begin && line.data() < chunk_end; }

    // Lines that go to the G-code as they lie in the chunk, each followed by
    // its LF, are collected into one run [run_begin, run_end) and handed over
    // at once; any other line (ending in CR, cut at a NUL, or assembled across
    // chunks) is handed over with an LF of its own. The binarizer gets the
    // same lines in the same order either way.
    bool emit_line(std::string_view raw) {
        if (!lines.known(line_index)) {
            result = core::EResult::ReadError; // the first pass ended before this line
            return false;
        }
        if (lines.extracted(line_index++))
            return emit_run();
        const char* const end = raw.data() + raw.size();
        // A line in the chunk ends before the chunk does, so `*end` is its
        // line end or the NUL that cut it.
        if (inside_chunk(raw) && *end == '\n') {
            if (run_end != raw.data() && !emit_run())
                return false;
            if (run_begin == nullptr)
                run_begin = raw.data();
            run_end = end + 1;
            return true;
        }
        if (!emit_run())
            return false;
        line_buffer.assign(raw.data(), raw.size());
        line_buffer.push_back('\n');
        result = binarizer.append_gcode(line_buffer);
        return result == core::EResult::Success;
    }

    // `count` lines of the chunk that were not extracted, each with its LF:
    // as emit_line for each of them, they join the collected run.
    bool emit_lines(std::string_view run, uint64_t count) {
        line_index += count;
        if (run_end != run.data() && !emit_run())
            return false;
        if (run_begin == nullptr)
            run_begin = run.data();
        run_end = run.data() + run.size();
        return true;
    }

    // Hands the collected run to the binarizer. False when it fails.
    bool emit_run() {
        if (run_begin != nullptr && result == core::EResult::Success)
            result = binarizer.append_gcode(std::string_view(run_begin, static_cast<size_t>(run_end - run_begin)));
        run_begin = nullptr;
        run_end = nullptr;
        return result == core::EResult::Success;
    }

    binarize::Binarizer& binarizer;
    DecidedLines& lines;
    GCodePassObserver& observer;
    const uint64_t input_size;
    core::EResult result{core::EResult::Success};
    uint64_t bytes_read{0};
    bool stopped{false};
    const char* chunk_begin{nullptr};
    const char* chunk_end{nullptr};
    const char* run_begin{nullptr};
    const char* run_end{nullptr};
    uint64_t line_index{0};
    std::string line_buffer;
};

} // namespace zantic::convert
