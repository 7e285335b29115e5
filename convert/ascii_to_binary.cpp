// ASCII G-code in the slicer's comment conventions to a binary G-code file.
//
// Two passes over the same text, both from the input's position on entry.
// The first (metadata_pass.hpp) collects the metadata, configuration and
// thumbnails and decides for every line whether it is extracted; the second
// hands every line that was not, with an LF, to the binarizer, which cuts
// the G-code into blocks of whole lines. The blocks before the G-code come
// first in the output and depend on the whole text, so nothing is written
// before the first pass has ended.
//
// With one thread the passes run one after the other on the calling thread.
// With more, the blocks are packed on worker threads and written in order on
// a writer thread; and where the file (or the bytes in memory the stream
// reads, which are then read in place) can be read at offsets, the first pass
// runs on a thread of its own with the second following it: a line is
// decided when the first pass reads it, so the second pass only waits for
// the first when it catches up. Its blocks are packed meanwhile and held,
// up to a bound, until the first pass ends and the blocks before them are
// written. Block boundaries follow from the G-code text alone, so the output
// is the same for every thread count, and so is the result: a failure of the
// first pass comes before any of the second's, as one after the other.
//
// Memory: each pass's reader chunk, the extracted-line bits (one bit per
// line), the thumbnail texts and metadata the file holds, and with threads
// TASKS_PER_WORKER blocks per worker in flight plus the held packed blocks.
#include "convert/ascii_to_binary.hpp"

#include "convert/gcode_pass.hpp"
#include "convert/gcode_reader.hpp"
#include "convert/line_decisions.hpp"
#include "convert/metadata_pass.hpp"
#include "convert/parallel_block_writer.hpp"
#include "convert/thread_start.hpp"
#include "core/navigation.hpp"
#include "platform/positional_read.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zantic::convert {

using core::EResult;

namespace {

// What one conversion works with, for both ways of running the passes.
struct Conversion {
    FILE& infile;
    // The stream's bytes in memory, or none (see ConversionOptions::input_in_memory).
    platform::PositionalSource memory;
    long entry;
    uint64_t size;
    FILE& outfile;
    const binarize::BinarizerConfig& config;
    ProgressReporter& progress;
    binarize::Binarizer& binarizer;
};

// A reader of the text from the entry position: of the bytes in memory,
// in place, where the stream reads such, else of the stream (at the entry).
GCodeReader text_reader(const Conversion& c) {
    if (c.memory.bytes() != nullptr)
        return GCodeReader(c.memory, static_cast<uint64_t>(c.entry), c.size);
    return GCodeReader(c.infile, c.size);
}

// The first pass on the calling thread: progress from its bytes, the
// extracted lines into one set.
class SerialMetadataObserver final : public MetadataPassObserver {
public:
    explicit SerialMetadataObserver(ProgressReporter& progress) : progress(progress) {}
    bool chunk_read(uint64_t bytes) override { return progress.report(bytes); }
    void extracted(uint64_t index) override { extracted_lines.add(index); }
    void decided(uint64_t, uint64_t) override {}

    LineSet extracted_lines;

private:
    ProgressReporter& progress;
};

// The second pass after the first: its bytes count after the first's.
class SerialGCodeObserver final : public GCodePassObserver {
public:
    SerialGCodeObserver(ProgressReporter& progress, uint64_t first) : progress(progress), first(first) {}
    bool chunk_read(std::string_view, uint64_t bytes) override { return progress.report(first + bytes); }

private:
    ProgressReporter& progress;
    uint64_t first;
};

// The second pass's end, once the first pass and the blocks before the
// G-code are behind it: the failure that came first, the last block, the
// drain.
ConversionOutcome finish_gcode(EResult second, ParallelBlockWriter* parallel, binarize::Binarizer& binarizer) {
    if (second != EResult::Success) {
        // Without threads, the blocks put before the failure were written by
        // now; with them, one of those failing came first.
        const EResult earlier = parallel != nullptr ? parallel->drain() : EResult::Success;
        return ended_with(earlier != EResult::Success ? earlier : second);
    }
    return ended_with(binarizer.finalize());
}

// The passes one after the other; the blocks packed on threads when
// `parallel` is given.
ConversionOutcome convert_serially(Conversion& c, ParallelBlockWriter* parallel) {
    GCodeReader reader = text_reader(c);
    SerialMetadataObserver first(c.progress);
    bool stopped = false;
    EResult result = collect_metadata(reader, c.binarizer.get_binary_data(), first, c.size, stopped);
    if (c.progress.cancelled())
        return cancelled_by_caller();
    if (result != EResult::Success)
        return ended_with(result);
    if (!reader.restart_at(static_cast<uint64_t>(c.entry)))
        return ended_with(EResult::ReadError);
    if ((result = c.binarizer.initialize(c.outfile, c.config)) != EResult::Success)
        return ended_with(result);

    if (parallel != nullptr)
        c.binarizer.set_gcode_block_sink(parallel);
    // The blocks' writer thread is held still while the callback decides;
    // the reporter lets go of it before it ends with this function.
    const GateScope gate(c.progress, parallel);
    DecidedLines decided(std::move(first.extracted_lines));
    SerialGCodeObserver observer(c.progress, c.size);
    GCodePass second(c.binarizer, decided, observer, c.size);
    result = second.run(reader);
    if (c.progress.cancelled())
        return cancelled_by_caller();
    return finish_gcode(result, parallel, c.binarizer);
}

// The first pass on a thread of its own, reading the file at offsets, with
// the second pass following it on the calling thread (see the top of this
// file). The calling thread alone reports progress (the bytes of both
// passes) and writes: the header and the blocks before the G-code once the
// first pass has ended ("going live"), then the held blocks through the
// writer thread. It goes live when the first pass has ended, or when the
// held blocks reach their bound (it then waits for the first pass).
class OverlappedConversion {
public:
    OverlappedConversion(Conversion& c, ParallelBlockWriter& parallel, const platform::PositionalSource& at_offsets,
                         uint64_t held_limit)
        : c(c), parallel(parallel), held_limit(held_limit),
          first_reader(at_offsets, static_cast<uint64_t>(c.entry), c.size) {}

    // Joins the first pass whatever happened.
    ~OverlappedConversion() { stop_first_pass(); }

    OverlappedConversion(const OverlappedConversion&) = delete;
    OverlappedConversion& operator=(const OverlappedConversion&) = delete;

    // Starts the first pass; false when the system gives no thread (nothing
    // has been read then).
    bool start() {
        return first_thread.start([this] { run_first_pass(); });
    }

    // The second pass, and everything after it; after start().
    ConversionOutcome run() {
        if (std::fseek(&c.infile, c.entry, SEEK_SET) != 0)
            return ended_with(EResult::ReadError);
        c.binarizer.set_gcode_block_sink(&parallel);
        const GateScope gate(c.progress, &parallel);
        DecidedLines decided(channel);
        GCodeReader reader = text_reader(c);
        SecondObserver observer{*this};
        GCodePass second(c.binarizer, decided, observer, c.size);
        const EResult result = second.run(reader);
        if (!c.progress.cancelled())
            go_live(c.size);
        if (c.progress.cancelled())
            return cancelled_by_caller();
        if (!live)
            return ended_with(live_failure);
        return finish_gcode(result, &parallel, c.binarizer);
    }

private:
    // The first pass's observer, on its thread.
    struct FirstObserver final : MetadataPassObserver {
        DecisionChannel& channel;
        std::vector<uint64_t> extracted_lines; // since the last publication
        explicit FirstObserver(DecisionChannel& channel) : channel(channel) {}
        bool chunk_read(uint64_t) override { return !channel.stop_requested(); }
        void extracted(uint64_t index) override { extracted_lines.push_back(index); }
        void decided(uint64_t lines, uint64_t bytes) override { channel.publish(extracted_lines, lines, bytes); }
    };

    // The second pass's observer, on the calling thread.
    struct SecondObserver final : GCodePassObserver {
        OverlappedConversion& conversion;
        explicit SecondObserver(OverlappedConversion& conversion) : conversion(conversion) {}
        bool chunk_read(std::string_view, uint64_t bytes) override { return conversion.second_chunk_read(bytes); }
    };

    // Everything this touches is the first pass's own until the channel says
    // it has ended, and the thread is joined before any of it is read.
    void run_first_pass() {
        EResult result = EResult::ReadError;
        try {
            FirstObserver observer(channel);
            bool stopped = false;
            result = collect_metadata(first_reader, collected, observer, c.size, stopped);
        } catch (...) {
            first_error = std::current_exception();
        }
        channel.finish(result);
    }

    bool second_chunk_read(uint64_t bytes) {
        if (!live && (parallel.held_bytes() >= held_limit || channel.has_ended()) && !go_live(bytes))
            return false;
        return c.progress.report(channel.bytes() + bytes);
    }

    // Once: waits for the first pass to end (reporting progress meanwhile;
    // a cancel stops it), then writes what comes before the G-code and lets
    // the held blocks be written. False when the conversion stops here:
    // cancelled, or `live_failure` set to the first pass's result or the
    // writing's.
    bool go_live(uint64_t second_bytes) {
        if (settled)
            return live;
        settled = true;
        EResult first = EResult::Success;
        while (!channel.wait_for_news(first)) {
            if (!c.progress.report(channel.bytes() + second_bytes))
                channel.request_stop();
        }
        stop_first_pass();
        if (first_error)
            std::rethrow_exception(first_error);
        if (c.progress.cancelled())
            return false;
        if (first == EResult::Success) {
            c.binarizer.get_binary_data() = std::move(collected);
            first = c.binarizer.initialize(c.outfile, c.config);
        }
        if (first != EResult::Success) {
            live_failure = first;
            return false;
        }
        parallel.go();
        live = true;
        return true;
    }

    void stop_first_pass() {
        if (!first_thread.joinable())
            return;
        channel.request_stop();
        first_thread.join();
    }

    Conversion& c;
    ParallelBlockWriter& parallel;
    const uint64_t held_limit;
    bool settled{false};
    bool live{false};
    EResult live_failure{EResult::Success};
    DecisionChannel channel;
    // The first pass's own until it has ended.
    GCodeReader first_reader;
    binarize::BinaryData collected;
    std::exception_ptr first_error;
    StartedThread first_thread; // last: joined before the rest goes
};

// The passes from `entry`, with `progress` told of every chunk read.
ConversionOutcome convert_text(Conversion& c, unsigned threads, uint64_t held_limit) {
    if (core::is_valid_binary_gcode(&c.infile, false, nullptr, 0) == EResult::Success)
        return ended_with(EResult::AlreadyBinarized);
    if (!c.progress.report(0))
        return cancelled_by_caller();
    if (threads <= 1)
        return convert_serially(c, nullptr);
    const platform::PositionalSource at_offsets =
        c.memory.readable() ? c.memory : platform::positional_source(c.infile);
    ParallelBlockWriter parallel(c.outfile, c.config, threads, at_offsets.readable());
    if (parallel.held_back()) {
        OverlappedConversion overlapped(c, parallel, at_offsets, held_limit);
        if (overlapped.start())
            return overlapped.run();
        parallel.go();
    }
    return convert_serially(c, &parallel);
}

} // namespace

ConversionOutcome from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config,
                                       const ConversionOptions& options) {
    // Both passes read the text from the entry position, so the input must
    // be positionable: a pipe would give its text to the first pass only.
    const long entry = std::ftell(&infile);
    const long size = entry < 0 ? -1 : size_from(infile, entry);
    if (size < 0)
        return ended_with(EResult::ReadError);

    // Both passes read the whole text, so progress counts it twice.
    ProgressReporter progress(options.progress, 2 * static_cast<uint64_t>(size));
    const unsigned threads = std::min(options.threads, MAX_THREADS);
    binarize::Binarizer binarizer;
    binarizer.set_enabled(true);
    // Bytes in memory are read in place only when they are all of the stream's.
    const platform::PositionalSource& given = options.input_in_memory;
    const bool all_of_it = given.bytes() != nullptr && given.size() == static_cast<uint64_t>(entry + size);
    const platform::PositionalSource memory = all_of_it ? given : platform::PositionalSource();
    Conversion c{infile, memory, entry, static_cast<uint64_t>(size), outfile, config, progress, binarizer};
    ConversionOutcome outcome = convert_text(c, threads, held_output_limit(options, threads));
    if (outcome.cancelled)
        return outcome;
    return finish_output(outfile, outcome, progress);
}

EResult from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config) {
    return from_ascii_to_binary(infile, outfile, config, ConversionOptions{}).result;
}

} // namespace zantic::convert
