// How a whole-file conversion runs: how many threads encode or decode its
// G-code blocks, and a progress report that can also cancel it.
//
// The options never change the output: the same input gives the same bytes
// for every thread count and with or without a progress callback.
#pragma once

#include "core/enums.hpp"
#include "platform/positional_read.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>

namespace zantic::convert {

// Called with the bytes of the input read so far and their total; returning
// false cancels the conversion. Calls come from the thread that started the
// conversion, once before the first byte is written (0, total), then at most
// once per PROGRESS_STEP bytes read, and last with (total, total) when the
// conversion succeeded (its answer is not looked at then: the output is
// complete). `bytes_done` never decreases.
using ProgressCallback = std::function<bool(uint64_t bytes_done, uint64_t bytes_total)>;

// The input between two progress calls: about one report per millisecond at
// the conversion's speed, rare enough to cost nothing.
inline constexpr uint64_t PROGRESS_STEP = uint64_t{1} << 20;

// The most worker threads one conversion uses; a larger request is lowered to
// this. More would only add blocks in flight (memory), not speed: reading
// stays on one thread, and so does writing.
inline constexpr unsigned MAX_THREADS = 64;

// ASCII to binary with threads: the packed G-code, per thread, that may be
// held in memory while the first pass still reads (see held_output_limit),
// and the most for any thread count. On the machines measured, 8 threads had
// packed 35 to 40 MB of a 200 MB file by the time its first pass ended; with
// 32 MiB held the workers wait for the first pass only briefly.
inline constexpr uint64_t HELD_OUTPUT_PER_THREAD = uint64_t{4} << 20;
inline constexpr uint64_t MAX_HELD_OUTPUT = uint64_t{32} << 20;

struct ConversionOptions {
    // Threads that encode (ASCII to binary) or decode (binary to ASCII) G-code
    // blocks. 1 (and 0) converts on the calling thread alone.
    unsigned threads{1};
    // Empty: no reports, no cancellation.
    ProgressCallback progress;
    // ASCII to binary with threads: the first pass, which the blocks before
    // the G-code depend on, runs beside the second, whose packed blocks wait
    // in memory until it ends; at about this many stored bytes the second
    // pass waits instead. The any-producer conversion, whose metadata waits
    // for the end of its second pass, keeps this much of its packed G-code
    // in memory and the rest in an anonymous temporary file. 0:
    // HELD_OUTPUT_PER_THREAD per thread, at most MAX_HELD_OUTPUT. Never
    // changes the output.
    uint64_t held_output_limit{0};
    // Where the input stream is one over bytes in memory (which has no
    // descriptor to read at offsets through), those bytes: all of the
    // stream's, from its start, unchanged while the conversion runs. ASCII to
    // binary then reads them in place, its passes side by side as from a
    // file. Ignored unless its size is the stream's. None: the stream alone
    // (or its file, at offsets) is read.
    platform::PositionalSource input_in_memory;
};

// The packed G-code `options` let a conversion with `threads` threads hold in
// memory (see ConversionOptions::held_output_limit).
uint64_t held_output_limit(const ConversionOptions& options, unsigned threads);

// How a conversion ended. A cancelled conversion has `cancelled` set and
// `result` WriteError (its output is unfinished), so that code reading only
// `result` never takes it for a finished file; after the cancel nothing more
// is written. Otherwise `result` is the conversion's result.
struct ConversionOutcome {
    core::EResult result{core::EResult::Success};
    bool cancelled{false};

    bool succeeded() const { return result == core::EResult::Success && !cancelled; }
};

// A conversion that ran to its end, or stopped on an error, with this result.
inline ConversionOutcome ended_with(core::EResult result) { return {result, false}; }

// A conversion the progress callback cancelled.
inline ConversionOutcome cancelled_by_caller() { return {core::EResult::WriteError, true}; }

// Output written on a thread of its own, or gathered before it reaches the
// stream, which a progress call holds still: the callback sees every byte
// written before it in the stream, it may cancel, and after a cancel nothing
// more is written.
class OutputGate {
public:
    virtual ~OutputGate() = default;
    // Returns once no write is under way and nothing written waits, and
    // lets none start.
    virtual void hold() = 0;
    // Lets the writing go on.
    virtual void release() = 0;
};

// Throttles the progress callback and remembers a cancellation.
class ProgressReporter {
public:
    ProgressReporter(const ProgressCallback& callback, uint64_t total) : callback(callback), total(total) {}

    // While set, the writing is held for the time of each callback, and
    // stays held once the callback has cancelled. Null: none.
    void set_gate(OutputGate* output) { gate = output; }

    // Reports `done` when it lies a PROGRESS_STEP beyond the last report (or
    // is the first report). False once the callback has asked to stop.
    bool report(uint64_t done);

    // Reports (total, total). False when the callback asks to stop.
    bool finish();

    bool cancelled() const { return stopped; }

private:
    bool call(uint64_t done);

    const ProgressCallback& callback;
    OutputGate* gate{nullptr};
    uint64_t total;
    uint64_t last{0};
    bool reported{false};
    bool stopped{false};
};

// Sets the reporter's gate for the time of a scope.
class GateScope {
public:
    GateScope(ProgressReporter& progress, OutputGate* gate) : progress(progress) { progress.set_gate(gate); }
    ~GateScope() { progress.set_gate(nullptr); }
    GateScope(const GateScope&) = delete;
    GateScope& operator=(const GateScope&) = delete;

private:
    ProgressReporter& progress;
};

// Bytes from `entry` to the end of `file`, the input a conversion reads; the
// position is left at `entry`. -1 when the stream cannot be positioned.
long size_from(FILE& file, long entry);

// The close of a conversion that was not cancelled: flushes `outfile` (the
// last bytes reach the file only here, so a full device shows up now; a failed
// flush turns success into WriteError) and, when the outcome is still a
// success, makes the final progress report. Returns the outcome.
ConversionOutcome finish_output(FILE& outfile, ConversionOutcome outcome, ProgressReporter& progress);

} // namespace zantic::convert
