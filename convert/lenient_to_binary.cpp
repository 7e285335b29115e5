// The any-producer conversion. Its first pass feeds every line to the producer
// recognition and applies the ASCII comment conventions that do not depend on
// the producer: blank lines and bare ";" are dropped, comments holding a value
// for one of the metadata keys are captured and dropped, thumbnail sections
// are collected and dropped. The lines the recognition claimed (producer line,
// settings and header) are dropped as well. In the second pass every other
// line, commands and comments alike, goes to the binarizer unchanged, and
// every line to the G-code analyser, which runs on a thread of its own beside
// the packing (see pack_spooled for how the metadata still comes first). With
// threads, a large input's first pass runs on a thread of its own too, the
// second following it as far as the lines are settled (FirstPassThread), and
// the analyser parses and plans on workers (parallel_analysis.hpp).
//
// Metadata, per key of the key table in the block's order: the file's own
// value for the key; else, for settings keys, a recognised setting of that
// name; else a slicer setting under a recognised other name (SETTING_ALIASES);
// else the figure the analysis chose, the producer's stated figure where
// plausible or the analyser's (analysis.hpp; times as "1d 2h 3m 4s", lengths
// with two decimals). Keys without a value are left out; the print metadata
// always has the tool change count and the printer metadata the filament
// length, so the binarizer never finds them empty.
//
// Output bytes depend only on the input text: no clock, no host name.
#include "convert/lenient_to_binary.hpp"

#include "convert/ascii_conventions.hpp"
#include "convert/file_analysis.hpp"
#include "convert/gcode_pass.hpp"
#include "convert/gcode_reader.hpp"
#include "convert/line_decisions.hpp"
#include "convert/parallel_analysis.hpp"
#include "convert/parallel_block_writer.hpp"
#include "convert/thread_start.hpp"
#include "core/navigation.hpp"
#include "platform/positional_read.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace zantic::convert {

using core::EResult;
using core::EThumbnailFormat;

namespace {

// Largest thumbnail text buffer reserved up front (the declared length is not
// trusted beyond this; longer texts grow).
constexpr uint64_t MAX_THUMBNAIL_RESERVE = 1u << 20;

// Slicer metadata entry of a file whose producer left no settings.
constexpr std::string_view CONVERSION_KEY = "conversion";
constexpr std::string_view CONVERSION_VALUE = "any producer; printer and print figures computed from the G-code";

using Key = MetadataKeyId;

// A slicer setting under another name than the key table's.
struct SettingAlias {
    Key key;
    std::string_view source; // name in the slicer's settings, compared without case
};

constexpr std::array<SettingAlias, 8> SETTING_ALIASES{{
    {Key::PrintingTimeNormal, "estimated printing time"},
    {Key::Temperature, "nozzle_temperature"},
    {Key::Temperature, "material_print_temperature"},
    {Key::BedTemperature, "hot_plate_temp"},
    {Key::BedTemperature, "material_bed_temperature"},
    {Key::NozzleDiameter, "machine_nozzle_size"},
    {Key::PrinterModel, "machine_name"},
    {Key::FillDensity, "sparse_infill_density"},
}};

bool is_comment(std::string_view raw) {
    const std::string_view text = trim_blanks(raw);
    return !text.empty() && text.front() == ';';
}

// The key table's entry named `name` (a setting's name as the producer wrote
// it), or null.
const MetadataKey* key_named(std::string_view name) {
    for (const MetadataKey& key : metadata_keys()) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

std::string number_text(double v) {
    char buffer[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(buffer, sizeof(buffer), "%.0f", v);
    else
        std::snprintf(buffer, sizeof(buffer), "%g", v);
    return buffer;
}

// The chosen figure for `key` in the text form of its key; empty when the
// analysis has none.
std::string chosen_figure(Key key, const analyse::Analysis& a) {
    const analyse::ChosenFigures& c = a.chosen;
    const analyse::Figure* length = nullptr;
    const analyse::Figure* duration = nullptr;
    const analyse::Figure* number = nullptr;
    switch (key) {
    case Key::FilamentUsedMm:
        length = &c.filament_mm;
        break;
    case Key::FilamentUsedCm3:
        length = &c.filament_cm3;
        break;
    case Key::FilamentUsedG:
    case Key::TotalFilamentUsedG:
        length = &c.filament_g;
        break;
    case Key::MaxLayerZ:
        length = &c.max_layer_z;
        break;
    case Key::LayerHeight:
        length = &c.layer_height;
        break;
    case Key::PrintingTimeNormal:
        duration = &c.print_time_s;
        break;
    case Key::FirstLayerTimeNormal:
        duration = &c.first_layer_time_s;
        break;
    case Key::Temperature:
        number = &c.nozzle_temperature;
        break;
    case Key::BedTemperature:
        number = &c.bed_temperature;
        break;
    case Key::TotalToolchanges:
        return std::to_string(a.figures.tool_changes);
    default:
        break;
    }
    if (length != nullptr && length->present)
        return analyse::format_length(length->value);
    if (duration != nullptr && duration->present)
        return analyse::format_duration(duration->value);
    if (number != nullptr && number->present)
        return number_text(number->value);
    return {};
}

class LenientConversion {
public:
    // Collects into `data`, which the binarizer takes before it writes.
    explicit LenientConversion(binarize::BinaryData& data) : data(data) {}

    // First pass: recognition, thumbnails, key values, the lines to leave
    // out. With `channel`, after each chunk the lines settled so far (see
    // settled()) and the ones of them left out are published to it, and at
    // the end every line; the caller ends the channel.
    bool collect(GCodeReader& reader, const std::function<bool(size_t)>& observe, DecisionChannel* channel = nullptr) {
        line_index = 0;
        struct FirstPass {
            LenientConversion& conversion;
            const std::function<bool(size_t)>& observe;
            DecisionChannel* channel;
            uint64_t bytes{0};
            bool chunk(const char*, size_t size) {
                bytes += size;
                return observe(size);
            }
            bool line(std::string_view raw) {
                conversion.collect_line(raw);
                return true;
            }
            void chunk_end() {
                if (channel != nullptr)
                    conversion.publish(*channel, conversion.settled(), bytes);
            }
        } pass{*this, observe, channel, 0};
        if (!reader.read_lines_to(pass))
            return false;
        if (in_thumbnail)
            abandon_thumbnail();
        analysis.recognition = recognizer.finish();
        for (const analyse::LineRange& range : analysis.recognition.consumed) {
            for (uint64_t i = range.first; i <= range.last; ++i)
                skipped.add(i);
        }
        if (channel != nullptr)
            publish(*channel, line_index, pass.bytes);
        return true;
    }

    // After collect without a channel: every line's decision.
    DecidedLines decisions() { return DecidedLines(std::move(skipped)); }

    // Second pass: every chunk of text to `analyser`, the G-code lines that
    // `decided` does not leave out to `gcode` (gcode_pass.hpp); `observe` is
    // told each chunk's size (progress, cancellation). `size`: the bytes of
    // the text.
    template <typename Analyser>
    static EResult emit(GCodeReader& reader, uint64_t size, DecidedLines& decided, binarize::Binarizer& gcode,
                        Analyser& analyser, const std::function<bool(size_t)>& observe) {
        struct Observer final : GCodePassObserver {
            Analyser& analyser;
            const std::function<bool(size_t)>& observe;
            Observer(Analyser& analyser, const std::function<bool(size_t)>& observe)
                : analyser(analyser), observe(observe) {}
            bool chunk_read(std::string_view chunk, uint64_t) override {
                analyser.feed_chunk(chunk.data(), chunk.size());
                return observe(chunk.size());
            }
        } observer(analyser, observe);
        return GCodePass(gcode, decided, observer, size).run(reader);
    }

    // With the analyser's figures: the metadata blocks of the binarizer.
    void complete(const analyse::PrintFigures& figures, const analyse::MachineSetup& machine) {
        analysis.figures = figures;
        analysis.machine = machine;
        analyse::complete_analysis(analysis);
        fill_metadata();
    }

    analyse::Analysis analysis;

private:
    // Lines [0, settled()) are decided for good: the recognition's decisions
    // are settled there and no thumbnail section is open (one that does not
    // check out gives its lines back to the G-code).
    uint64_t settled() const {
        uint64_t lines = std::min(line_index, recognizer.settled_lines());
        if (in_thumbnail)
            lines = std::min(lines, thumbnail_first_line);
        return lines;
    }

    // The lines the recognition claimed so far into `skipped`, then the left
    // out ones among the lines before `decided` not yet published.
    void publish(DecisionChannel& channel, uint64_t decided, uint64_t bytes) {
        const std::vector<analyse::LineRange>& claimed = recognizer.claimed();
        for (; claimed_ranges < claimed.size(); ++claimed_ranges) {
            for (uint64_t i = std::max(claimed[claimed_ranges].first, claimed_next); i <= claimed[claimed_ranges].last;
                 ++i)
                skipped.add(i);
            claimed_next = std::max(claimed_next, claimed[claimed_ranges].last + 1);
        }
        if (claimed_ranges > 0)
            --claimed_ranges; // the last range may still grow
        if (!early_claimed && recognizer.settled_lines() > 0) {
            early_claimed = true;
            for (const uint64_t line : recognizer.early_claims())
                skipped.add(line);
        }
        decided = std::max(decided, published);
        std::vector<uint64_t> lines;
        for (uint64_t i = published; i < decided;) {
            const uint64_t gap = skipped.gap_from(i);
            if (gap == UINT64_MAX || gap >= decided - i)
                break;
            lines.push_back(i + gap);
            i += gap + 1;
        }
        channel.publish(lines, decided, bytes);
        published = decided;
    }

    void collect_line(std::string_view raw) {
        recognizer.feed_line(raw);
        if (classify(raw))
            skipped.add(line_index);
        ++line_index;
    }

    // True when the line goes into metadata (or is blank) rather than G-code.
    bool classify(std::string_view raw) {
        const std::string_view text = normalize_line(raw);
        if (text.empty())
            return true;
        if (!is_comment(raw))
            return false;
        if (in_thumbnail)
            return thumbnail_line(text);
        if (const ThumbnailMarker* marker = find_marker(text, THUMBNAIL_BEGIN))
            return begin_thumbnail(marker->format, text.substr(marker->text.size()));
        if (text.find('=') != std::string_view::npos) {
            std::string_view value;
            const int key = find_metadata_key(text, value);
            if (key >= 0 && !value.empty()) {
                if (captured[static_cast<size_t>(key)].empty())
                    captured[static_cast<size_t>(key)] = value;
                return true;
            }
        }
        return false;
    }

    bool begin_thumbnail(EThumbnailFormat format, std::string_view params) {
        binarize::ThumbnailBlock block;
        block.params.format = static_cast<uint16_t>(format);
        if (!parse_thumbnail_params(params, block.params.width, block.params.height, declared_length))
            return false; // not a section: the line stays a comment
        data.thumbnails.push_back(std::move(block));
        in_thumbnail = true;
        thumbnail_format = format;
        thumbnail_first_line = line_index;
        received_length = 0;
        thumbnail_text.clear();
        thumbnail_text.reserve(static_cast<size_t>(std::min(declared_length, MAX_THUMBNAIL_RESERVE)));
        return true;
    }

    bool thumbnail_line(std::string_view text) {
        if (const ThumbnailMarker* marker = find_marker(text, THUMBNAIL_END)) {
            in_thumbnail = false;
            if (marker->format != thumbnail_format || received_length != declared_length) {
                abandon_thumbnail();
                return false;
            }
            base64_decode(thumbnail_text, data.thumbnails.back().data);
            // No image: a thumbnail block cannot be empty.
            if (data.thumbnails.back().data.empty()) {
                abandon_thumbnail();
                return false;
            }
            thumbnail_text.clear();
            thumbnail_text.shrink_to_fit();
            return true;
        }
        if (text.size() > declared_length - received_length) {
            abandon_thumbnail();
            return false;
        }
        thumbnail_text.append(text);
        received_length += text.size();
        return true;
    }

    // A section that does not check out: its lines stay G-code comments.
    void abandon_thumbnail() {
        in_thumbnail = false;
        data.thumbnails.pop_back();
        for (uint64_t i = thumbnail_first_line; i < line_index; ++i)
            skipped.remove(i);
        thumbnail_text.clear();
        thumbnail_text.shrink_to_fit();
    }

    std::string figure(size_t key) const {
        if (!captured[key].empty())
            return captured[key];
        const MetadataKey& entry = metadata_keys()[key];
        const analyse::Recognition& r = analysis.recognition;
        if (entry.config_option) {
            if (const std::string* value = r.find(entry.name); value != nullptr && !value->empty())
                return *value;
        }
        for (const SettingAlias& alias : SETTING_ALIASES) {
            if (alias.key != entry.id)
                continue;
            if (const std::string* value = r.find(alias.source); value != nullptr && !value->empty())
                return *value;
        }
        return chosen_figure(entry.id, analysis);
    }

    void fill_metadata() {
        const analyse::Recognition& r = analysis.recognition;
        data.file_metadata.raw_data.emplace_back(std::string(PRODUCER_KEY), r.producer());
        if (!r.produced_on.empty())
            data.file_metadata.raw_data.emplace_back(std::string(PRODUCED_ON_KEY), r.produced_on);

        const auto& keys = metadata_keys();
        std::array<std::string, METADATA_KEY_COUNT> values;
        for (size_t i = 0; i < keys.size(); ++i)
            values[i] = figure(i);
        for (const uint8_t i : printer_key_order()) {
            if (!values[i].empty())
                data.printer_metadata.raw_data.emplace_back(keys[i].name, values[i]);
        }
        for (const uint8_t i : print_key_order()) {
            if (!values[i].empty())
                data.print_metadata.raw_data.emplace_back(keys[i].name, values[i]);
        }

        // Statistics went to the printer and print metadata above.
        for (const auto& [key, value] : r.settings) {
            if (const MetadataKey* k = key_named(key); k != nullptr && !k->config_option)
                continue;
            data.slicer_metadata.raw_data.emplace_back(key, value);
        }
        for (const auto& entry : r.header)
            data.slicer_metadata.raw_data.push_back(entry);
        if (data.slicer_metadata.raw_data.empty())
            data.slicer_metadata.raw_data.emplace_back(std::string(CONVERSION_KEY), std::string(CONVERSION_VALUE));
    }

    binarize::BinaryData& data;
    analyse::ProducerRecognizer recognizer;
    LineSet skipped;
    uint64_t line_index{0};
    // What publish has handed on: lines before `published`; the recognition's
    // claims from range `claimed_ranges` and line `claimed_next` on are yet
    // to be put into `skipped`, and its early claims once settled.
    uint64_t published{0};
    size_t claimed_ranges{0};
    uint64_t claimed_next{0};
    bool early_claimed{false};
    bool in_thumbnail{false};
    EThumbnailFormat thumbnail_format{EThumbnailFormat::PNG};
    uint64_t thumbnail_first_line{0};
    uint64_t declared_length{0};
    uint64_t received_length{0};
    std::string thumbnail_text;
    std::array<std::string, METADATA_KEY_COUNT> captured;
};

// The G-code analyser on a thread of its own, so that the analysis runs beside
// the passes. Where the text can be read at offsets, the thread reads it
// itself from the start of the first pass on and runs beside both; otherwise
// the second pass feeds it batches of lines (feed_chunk), of which at most
// MAX_BATCHES of about BATCH_BYTES wait at a time. With `threads` above 1
// the thread parses on that many workers and applies the parsed lines in
// order (parallel_analysis.hpp), with the same figures. Memory stays a few MB
// whatever the input. Without a thread (none can be started) each batch is
// analysed at once on the caller's thread. The limits come from `ends`, the
// recognition of the file's ends (file_analysis.hpp), whichever way it runs.
class BackgroundAnalyser {
public:
    BackgroundAnalyser(const analyse::Recognition& ends, int descriptor, uint64_t entry, uint64_t size,
                       unsigned threads)
        : analyser(analyse::machine_setup(ends)), threads(threads), reads_itself(descriptor >= 0), size(size) {
        analyse::prepare_analyser(analyser, ends);
        const bool started = reads_itself
                                 ? worker.start([this, descriptor, entry] { read_at_offsets(descriptor, entry); })
                                 : worker.start([this] { run(); });
        if (!started)
            reads_itself = false; // threads are unavailable: analyse inline
    }

    // A failure of the analysis that finish() was not asked to report is
    // dropped: the conversion has already ended some other way.
    ~BackgroundAnalyser() {
        stop();
        try {
            finish();
        } catch (...) {
        }
    }

    BackgroundAnalyser(const BackgroundAnalyser&) = delete;
    BackgroundAnalyser& operator=(const BackgroundAnalyser&) = delete;

    // A piece of the text as the second pass read it (lines may continue in
    // the next piece).
    void feed_chunk(const char* data, size_t bytes) {
        if (reads_itself)
            return;
        batch.append(data, bytes);
        if (batch.size() >= BATCH_BYTES)
            hand_over();
    }

    // A thread reading at offsets stops at its next chunk; the figures are
    // then those of the text read so far.
    void stop() { stopping = true; }

    analyse::PrintFigures finish() {
        if (!finished) {
            finished = true;
            hand_over();
            if (worker.joinable()) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done = true;
                }
                not_empty.notify_one();
                worker.join();
                if (thrown)
                    std::rethrow_exception(std::exchange(thrown, nullptr));
            } else {
                figures = analyser.finish();
            }
        }
        return figures;
    }

    // After finish(): false when the thread reading at offsets found fewer
    // bytes than the text had at the start.
    bool read_whole() const { return !reads_itself || complete; }

    // The limits the analysis ended with; call finish() first.
    const analyse::MachineSetup& machine() const { return analyser.machine(); }

private:
    static constexpr size_t BATCH_BYTES = size_t{1} << 20;
    static constexpr size_t MAX_BATCHES = 4;

    void hand_over() {
        if (batch.empty())
            return;
        if (!worker.joinable()) {
            analyser.feed_text(batch);
            batch.clear();
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            not_full.wait(lock, [this] { return queue.size() < MAX_BATCHES; });
            queue.push_back(std::move(batch));
        }
        not_empty.notify_one();
        batch = std::string();
        batch.reserve(BATCH_BYTES + 4096);
    }

    // What the analysis throws (running out of memory) stays on this
    // thread: the rest of the text is taken and dropped, so that the
    // reading side never waits for room, and finish() throws it again.
    void run() {
        ParallelAnalysis parallel(analyser, threads);
        for (;;) {
            std::string text;
            {
                std::unique_lock<std::mutex> lock(mutex);
                not_empty.wait(lock, [this] { return !queue.empty() || done; });
                if (queue.empty())
                    break;
                text = std::move(queue.front());
                queue.pop_front();
            }
            not_full.notify_one();
            if (!thrown)
                analyse_safely([&] { parallel.feed(text); });
        }
        if (!thrown) {
            analyse_safely([&] {
                parallel.finish();
                figures = analyser.finish();
            });
        }
    }

    template <typename Step> void analyse_safely(Step step) {
        try {
            step();
        } catch (...) {
            thrown = std::current_exception();
        }
    }

    // The whole text, BATCH_BYTES at a time, until its size or a stop.
    void read_at_offsets(int descriptor, uint64_t entry) {
        analyse_safely([&] {
            ParallelAnalysis parallel(analyser, threads);
            std::string chunk(BATCH_BYTES, '\0');
            uint64_t done_bytes = 0;
            while (done_bytes < size && !stopping) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(BATCH_BYTES, size - done_bytes));
                const int64_t got = platform::read_at(descriptor, entry + done_bytes, chunk.data(), want);
                if (got <= 0)
                    break;
                parallel.feed(std::string_view(chunk.data(), static_cast<size_t>(got)));
                done_bytes += static_cast<uint64_t>(got);
            }
            complete = done_bytes == size;
            parallel.finish();
            figures = analyser.finish();
        });
    }

    analyse::GCodeAnalyser analyser;
    analyse::PrintFigures figures;
    const unsigned threads; // parsing the text; 1: the analyser reads it directly
    bool reads_itself;
    const uint64_t size;
    std::atomic<bool> stopping{false};
    bool complete{false}; // the reading thread's until it is joined
    std::string batch;
    std::deque<std::string> queue;
    std::mutex mutex;
    std::condition_variable not_empty, not_full;
    bool done{false};
    bool finished{false};
    std::exception_ptr thrown; // the worker's own until it is joined
    StartedThread worker;
};

// Inputs from this size on are analysed beside the packing (see pack_spooled).
constexpr long SPOOL_MIN_BYTES = 2l << 20;

// How many times the text of `size` bytes is read: twice when it is analysed
// beside the packing, else three times (the analysis has a pass of its own).
constexpr uint64_t text_readings(uint64_t size) { return size >= SPOOL_MIN_BYTES ? 2 : 3; }

// The reading of the text, pass after pass, from `entry`: each pass must read
// the bytes the input had at the start (a file cut or extended under the
// conversion would not give the passes the same lines).
struct TextPasses {
    FILE& infile;
    long entry;
    uint64_t size;
    ProgressReporter& progress;
    uint64_t total;
    uint64_t bytes_read{0};
    const DecisionChannel* beside{nullptr}; // a first pass on a thread of its own, whose bytes count too
    GCodeReader reader{infile, size};
    const std::function<bool(size_t)> observe{[this](size_t bytes) {
        bytes_read += bytes;
        return progress.report(std::min(bytes_read + (beside != nullptr ? beside->bytes() : 0), total));
    }};

    TextPasses(FILE& infile, long entry, uint64_t size, ProgressReporter& progress, uint64_t passes)
        : infile(infile), entry(entry), size(size), progress(progress), total(passes * size) {
        reader.set_chunk_observer(observe);
    }

    // After `passes` passes in all: every one read the whole text, and the
    // next may start.
    bool read_whole(uint64_t passes) {
        return bytes_read == passes * size && std::fseek(&infile, entry, SEEK_SET) == 0;
    }
};

// The first pass on a thread of its own, reading the text at offsets, with
// the second pass following it on the calling thread as far as the lines
// are settled (as the standard conversion's passes run, ascii_to_binary.cpp):
// the second pass packs while the first still reads.
class FirstPassThread {
public:
    FirstPassThread(LenientConversion& conversion, int descriptor, uint64_t entry, uint64_t size)
        : conversion(conversion), reader(descriptor, entry, size), size(size) {}

    // Stops and joins it whatever happened; what it threw that finish() was
    // not asked to report is dropped: the conversion has ended some other way.
    ~FirstPassThread() {
        try {
            finish(true);
        } catch (...) {
        }
    }

    FirstPassThread(const FirstPassThread&) = delete;
    FirstPassThread& operator=(const FirstPassThread&) = delete;

    // False when the system gives no thread (nothing has been read then).
    bool start() {
        return thread.start([this] { run(); });
    }

    DecisionChannel& decisions() { return channel; }

    // Waits for its end (asking it to stop first when `stop`); true when it
    // read the whole text. What it threw is thrown here.
    bool finish(bool stop) {
        if (thread.joinable()) {
            if (stop)
                channel.request_stop();
            thread.join();
        }
        if (thrown)
            std::rethrow_exception(std::exchange(thrown, nullptr));
        return whole;
    }

private:
    // Everything this touches is the first pass's own until the thread is
    // joined, but the channel.
    void run() {
        EResult result = EResult::ReadError;
        try {
            uint64_t bytes = 0;
            const std::function<bool(size_t)> observe = [&](size_t n) {
                bytes += n;
                return !channel.stop_requested();
            };
            whole = conversion.collect(reader, observe, &channel) && bytes == size && !channel.stop_requested();
            if (whole)
                result = EResult::Success;
        } catch (...) {
            thrown = std::current_exception();
        }
        channel.finish(result);
    }

    LenientConversion& conversion;
    GCodeReader reader;
    const uint64_t size;
    DecisionChannel channel;
    bool whole{false};
    std::exception_ptr thrown;
    StartedThread thread; // last: joined before the rest goes
};

// The metadata blocks come before the G-code blocks but need the analysis of
// every line. So the second pass packs the G-code blocks on `threads` workers
// into the block writer's spool (held back: in memory up to `spill_above`
// stored bytes, the rest in an anonymous temporary file) while the analyser
// runs beside it; then the header and metadata are written and the spooled
// blocks after them, as the standard conversion writes the blocks it held.
EResult pack_spooled(TextPasses& text, LenientConversion& conversion, FirstPassThread* first,
                     BackgroundAnalyser& analyser, binarize::Binarizer& binarizer, binarize::BinaryData& collected,
                     FILE& outfile, const binarize::BinarizerConfig& config, unsigned threads, uint64_t spill_above) {
    ParallelBlockWriter parallel(outfile, config, threads, true, spill_above);
    binarizer.set_gcode_block_sink(&parallel);
    const GateScope gate(text.progress, &parallel);
    EResult result;
    if (first != nullptr) {
        DecidedLines decided(first->decisions());
        text.beside = &first->decisions();
        result = LenientConversion::emit(text.reader, text.size, decided, binarizer, analyser, text.observe);
        if (result == EResult::Success && !text.read_whole(1))
            result = EResult::ReadError;
        // The first pass's read error comes first, as when the passes run
        // one after the other.
        const bool stop = text.progress.cancelled();
        if (!first->finish(stop) && !stop)
            result = EResult::ReadError;
        text.beside = nullptr;
        text.bytes_read += text.size;
        if (result == EResult::Success)
            text.progress.report(text.total);
    } else {
        DecidedLines decided = conversion.decisions();
        result = LenientConversion::emit(text.reader, text.size, decided, binarizer, analyser, text.observe);
        if (result == EResult::Success && !text.read_whole(2))
            result = EResult::ReadError;
    }
    // A conversion that ends here does not wait for the rest of the analysis.
    if (result != EResult::Success || text.progress.cancelled())
        analyser.stop();
    const analyse::PrintFigures figures = analyser.finish();
    if (result == EResult::Success && !analyser.read_whole())
        result = EResult::ReadError;
    if (result != EResult::Success || text.progress.cancelled()) {
        // A block put before this point that failed to pack failed first: its
        // result is the conversion's.
        const EResult earlier = parallel.drain();
        return earlier != EResult::Success ? earlier : result;
    }
    conversion.complete(figures, analyser.machine());
    binarizer.get_binary_data() = std::move(collected);
    if ((result = binarizer.initialize(outfile, config)) != EResult::Success)
        return result;
    parallel.go();
    return binarizer.finalize();
}

// Small inputs are analysed in a pass of their own and their blocks written
// at once: for them the threads cost more than reading the text once more.
EResult pack_after_analysis(TextPasses& text, LenientConversion& conversion, const analyse::Recognition& ends,
                            binarize::Binarizer& binarizer, binarize::BinaryData& collected, FILE& outfile,
                            const binarize::BinarizerConfig& config) {
    analyse::GCodeAnalyser analyser(analyse::machine_setup(ends));
    analyse::prepare_analyser(analyser, ends);
    const bool analysed = text.reader.read_lines(
        [&](GCodeReader&, const GCodeReader::GCodeLine& line) { analyser.feed_line(line.text()); });
    if (text.progress.cancelled())
        return EResult::Success;
    if (!analysed || !text.read_whole(2))
        return EResult::ReadError;
    const analyse::PrintFigures figures = analyser.finish();
    conversion.complete(figures, analyser.machine());
    binarizer.get_binary_data() = std::move(collected);
    EResult result = binarizer.initialize(outfile, config);
    if (result != EResult::Success)
        return result;
    struct Ignore {
        void feed_chunk(const char*, size_t) {}
    } ignore;
    DecidedLines decided = conversion.decisions();
    result = LenientConversion::emit(text.reader, text.size, decided, binarizer, ignore, text.observe);
    if (result == EResult::Success && text.bytes_read != 3 * text.size)
        result = EResult::ReadError;
    return result == EResult::Success && !text.progress.cancelled() ? binarizer.finalize() : result;
}

// The passes from `entry`: the recognition, then the G-code with the analysis
// (beside it for large inputs, in a pass before it for small ones).
ConversionOutcome convert_text(FILE& infile, long entry, uint64_t size, FILE& outfile,
                               const binarize::BinarizerConfig& config, unsigned threads, uint64_t spill_above,
                               ProgressReporter& progress, analyse::Analysis* analysis) {
    if (core::is_valid_binary_gcode(&infile, false, nullptr, 0) == EResult::Success)
        return ended_with(EResult::AlreadyBinarized);
    if (std::fseek(&infile, entry, SEEK_SET) != 0)
        return ended_with(EResult::ReadError);
    if (!progress.report(0))
        return cancelled_by_caller();
    analyse::Recognition ends;
    if (!recognize_file_ends(infile, entry, ends))
        return ended_with(EResult::ReadError);
    const bool spooled = size >= SPOOL_MIN_BYTES;
    const int descriptor = platform::positional_descriptor(infile);
    // Large inputs: the analysis starts now, beside the first pass.
    std::optional<BackgroundAnalyser> analyser;
    if (spooled)
        analyser.emplace(ends, descriptor, static_cast<uint64_t>(entry), size, threads);
    TextPasses text(infile, entry, size, progress, text_readings(size));
    binarize::Binarizer binarizer;
    binarizer.set_enabled(true);
    binarize::BinaryData collected;
    LenientConversion conversion(collected);
    // With threads, a large input's first pass runs beside the second.
    std::optional<FirstPassThread> first;
    if (spooled && threads > 1 && descriptor >= 0) {
        first.emplace(conversion, descriptor, static_cast<uint64_t>(entry), size);
        if (!first->start())
            first.reset();
    }
    if (!first) {
        const bool read = conversion.collect(text.reader, text.observe);
        if (progress.cancelled())
            return cancelled_by_caller();
        if (!read || !text.read_whole(1))
            return ended_with(EResult::ReadError);
    }
    const EResult result = spooled ? pack_spooled(text, conversion, first ? &*first : nullptr, *analyser, binarizer,
                                                  collected, outfile, config, threads, spill_above)
                                   : pack_after_analysis(text, conversion, ends, binarizer, collected, outfile, config);
    if (progress.cancelled())
        return cancelled_by_caller();
    if (analysis != nullptr)
        *analysis = conversion.analysis;
    return ended_with(result);
}

} // namespace

ConversionOutcome from_any_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config,
                                           const ConversionOptions& options, analyse::Analysis* analysis) {
    const long entry = std::ftell(&infile);
    const long size = entry < 0 ? -1 : size_from(infile, entry);
    if (size < 0)
        return ended_with(EResult::ReadError);
    const uint64_t bytes = static_cast<uint64_t>(size);
    ProgressReporter progress(options.progress, text_readings(bytes) * bytes);
    const unsigned threads = std::min(options.threads, MAX_THREADS);
    ConversionOutcome outcome = convert_text(infile, entry, bytes, outfile, config, threads,
                                             held_output_limit(options, threads), progress, analysis);
    if (outcome.cancelled)
        return outcome;
    return finish_output(outfile, outcome, progress);
}

bool missing_standard_conventions(FILE& infile, std::vector<std::string>& missing) {
    bool producer = false, printer = false, print = false, in_config = false, config_entries = false,
         config_closed = false;
    GCodeReader reader(infile);
    const bool ok = reader.read_lines([&](GCodeReader&, const GCodeReader::GCodeLine& line) {
        const std::string_view text = normalize_line(line.text());
        if (text.find(PRODUCER_MARKER) != std::string_view::npos)
            producer = true;
        if (text.find('=') == std::string_view::npos)
            return;
        std::string_view value;
        if (value_of_key(text, CONFIG_KEY, value)) {
            if (value == CONFIG_BEGIN_VALUE)
                in_config = true;
            else if (value == CONFIG_END_VALUE && in_config) {
                in_config = false;
                config_closed = true;
            }
            return;
        }
        if (in_config)
            config_entries = true;
        const int key = find_metadata_key(text, value);
        if (key >= 0 && !value.empty()) {
            const MetadataKey& entry = metadata_keys()[static_cast<size_t>(key)];
            printer |= entry.printer_position > 0;
            print |= entry.print_position > 0;
        }
    });
    if (!ok)
        return false;
    missing.clear();
    if (!producer)
        missing.emplace_back("a producer line '; generated by Quorvane <version>'");
    if (!printer)
        missing.emplace_back("printer metadata comments such as '; filament used [mm] = <length>'");
    if (!print)
        missing.emplace_back("print metadata comments such as '; estimated printing time (normal mode) = <time>'");
    if (in_config)
        missing.emplace_back("the end of the settings section ('; quorvane_config = end')");
    else if (!config_closed || !config_entries)
        missing.emplace_back("a settings section from '; quorvane_config = begin' to '; quorvane_config = end'");
    return true;
}

} // namespace zantic::convert
