// ASCII G-code in the slicer's comment conventions to a binary G-code file.
//
// Two passes over the same text, both from the input's position on entry.
// The first pass applies the conventions line by line: the producer and
// prepared-by lines become file metadata, "; key = value" lines of the key
// table printer and print metadata (first value wins, table order in the
// output), the configuration section slicer metadata, thumbnail sections
// thumbnail blocks. Those lines are extracted: one bit per line records it.
// Blank and bare-comment lines are extracted too. The second pass hands every
// line that was not extracted, with an LF, to the binarizer, which cuts the
// G-code into blocks of whole lines.
//
// What must stay byte-identical: which lines are extracted and the metadata
// they give, and the order of everything the binarizer gets. The fast paths
// (searches kept per chunk, runs of lines handed over at once, blocks packed
// on worker threads) are each checked against the rule they stand for in the
// comments below, and the tests compare every thread count with one thread.
//
// Memory: the reader's one chunk, the extracted-line bits (one bit per line),
// the thumbnail texts and metadata the file holds, and with threads
// TASKS_PER_WORKER blocks per worker in flight.
#include "convert/ascii_to_binary.hpp"

#include "convert/ascii_conventions.hpp"
#include "convert/gcode_reader.hpp"
#include "convert/ordered_workers.hpp"
#include "convert/writer_thread.hpp"
#include "core/navigation.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {

using core::EResult;
using core::EThumbnailFormat;

namespace {

// Largest thumbnail text buffer reserved up front. The declared length comes
// from the file and is not trusted beyond this; longer texts simply grow.
constexpr uint64_t MAX_THUMBNAIL_RESERVE = 1u << 20;

// The lines the first pass extracted, one bit per line up to the last
// extracted one. A list of 64-bit indices would need 8 bytes per such line,
// eight times the size of a file of blank lines; the bits never take more
// than one byte per eight lines read.
class LineSet {
public:
    void add(uint64_t index) {
        const uint64_t word = index / 64;
        if (word >= words.size())
            words.resize(static_cast<size_t>(word) + 1, 0);
        words[static_cast<size_t>(word)] |= uint64_t{1} << (index % 64);
    }

    bool contains(uint64_t index) const {
        const uint64_t word = index / 64;
        return word < words.size() && (words[static_cast<size_t>(word)] >> (index % 64) & 1) != 0;
    }

    // How many lines from `index` on are not in the set, up to the first
    // that is (UINT64_MAX after the last one).
    uint64_t gap_from(uint64_t index) const {
        uint64_t word = index / 64;
        if (word >= words.size())
            return UINT64_MAX;
        uint64_t bits = words[static_cast<size_t>(word)] >> (index % 64) << (index % 64);
        while (bits == 0) {
            if (++word == words.size())
                return UINT64_MAX;
            bits = words[static_cast<size_t>(word)];
        }
        return word * 64 + core::lowest_set_bit(bits) - index;
    }

private:
    std::vector<uint64_t> words;
};

bool has_value(std::string_view text, std::string_view key, std::string_view expected) {
    std::string_view value;
    return value_of_key(text, key, value) && value == expected;
}

// Where the next equals sign and the next producer marker lie in one chunk,
// looked up once and kept until the lines pass them: most lines hold neither,
// and then the test costs two comparisons instead of two searches of the line.
// For a line outside the chunk (assembled across chunks) the line itself is
// searched. Both are found in the line as read (cut at NUL, not normalised):
// normalising trims only blanks and one ";" at the ends, and neither "=" nor
// the marker's first or last character is one of those, so a line holds them
// exactly when its normalised text does.
class ChunkSearch {
public:
    void start(const char* data, size_t size) {
        begin = data;
        end = data + size;
        next_equals = nullptr;
        next_marker = nullptr;
    }

    bool has_equals(std::string_view line) {
        if (!inside(line))
            return line.find('=') != std::string_view::npos;
        if (next_equals == nullptr || next_equals < line.data()) {
            const void* hit = std::memchr(line.data(), '=', static_cast<size_t>(end - line.data()));
            next_equals = hit != nullptr ? static_cast<const char*>(hit) : end;
        }
        return next_equals < line.data() + line.size();
    }

    bool has_producer_marker(std::string_view line) {
        if (!inside(line))
            return line.find(PRODUCER_MARKER) != std::string_view::npos;
        if (next_marker == nullptr || next_marker < line.data()) {
            const std::string_view rest(line.data(), static_cast<size_t>(end - line.data()));
            const size_t at = rest.find(PRODUCER_MARKER);
            next_marker = at != std::string_view::npos ? line.data() + at : end;
        }
        return next_marker + PRODUCER_MARKER.size() <= line.data() + line.size();
    }

    // The first "=" or producer marker at or after `from`, a position in
    // the chunk (the chunk end when there is none).
    const char* next_equals_or_marker(const char* from) {
        if (next_equals == nullptr || next_equals < from) {
            const void* hit = std::memchr(from, '=', static_cast<size_t>(end - from));
            next_equals = hit != nullptr ? static_cast<const char*>(hit) : end;
        }
        if (next_marker == nullptr || next_marker < from) {
            const std::string_view rest(from, static_cast<size_t>(end - from));
            const size_t at = rest.find(PRODUCER_MARKER);
            next_marker = at != std::string_view::npos ? from + at : end;
        }
        return std::min(next_equals, next_marker);
    }

    // True when `line` lies in the current chunk.
    bool inside(std::string_view line) const { return line.data() >= begin && line.data() < end; }

private:
    const char* begin{nullptr};
    const char* end{nullptr};
    const char* next_equals{nullptr};
    const char* next_marker{nullptr};
};

// The state of one ASCII to binary conversion, shared by both passes. Each
// pass is a receiver of GCodeReader::read_lines_to.
class AsciiToBinary {
public:
    // `input_size`: the bytes from the entry position to the end, measured
    // before the first pass; each pass must read exactly these.
    AsciiToBinary(binarize::Binarizer& binarizer, ProgressReporter& progress, uint64_t input_size)
        : binarizer(binarizer), data(binarizer.get_binary_data()), progress(progress), input_size(input_size) {}

    // First pass: collects metadata, configuration and thumbnails and records
    // the lines it extracted. Result as the conversion reports it.
    EResult collect(GCodeReader& reader) {
        FirstPass pass{*this};
        if (!begin_pass(reader, pass))
            return EResult::ReadError;
        if (result != EResult::Success)
            return result;
        if (in_config || in_thumbnail || !producer_found)
            return EResult::InvalidAsciiGCodeFile;
        fill_statistics();
        return EResult::Success;
    }

    // Second pass: hands every line that the first pass did not extract to
    // the binarizer.
    EResult emit(GCodeReader& reader) {
        SecondPass pass{*this};
        if (!begin_pass(reader, pass))
            return EResult::ReadError;
        return result;
    }

private:
    // False on a read error, and when a pass that ran to the end read another
    // number of bytes than the input had at the start: the file was cut or
    // extended under the conversion, so the passes would not see the same
    // lines (G-code lost, or extracted lines emitted).
    template <typename Pass> bool begin_pass(GCodeReader& reader, Pass& pass) {
        result = EResult::Success;
        line_index = 0;
        const uint64_t before = bytes_read;
        if (!reader.read_lines_to(pass))
            return false;
        const bool ran_to_end = result == EResult::Success && !progress.cancelled();
        return !ran_to_end || bytes_read - before == input_size;
    }

    // Both passes count the bytes read for the progress report.
    bool chunk_read(const char* chunk, size_t size) {
        bytes_read += size;
        search.start(chunk, size);
        return progress.report(bytes_read);
    }

    struct FirstPass {
        AsciiToBinary& conversion;
        bool chunk(const char* chunk, size_t size) { return conversion.chunk_read(chunk, size); }
        bool line(std::string_view raw) { return conversion.collect_line(raw); }
        void chunk_end() {}
        // Any number of lines: collect_lines equals collect_line on each.
        uint64_t run_length() const { return ANY_LINES; }
        bool lines(std::string_view run, uint64_t) { return conversion.collect_lines(run); }
    };

    struct SecondPass {
        AsciiToBinary& conversion;
        bool chunk(const char* chunk, size_t size) { return conversion.chunk_read(chunk, size); }
        bool line(std::string_view raw) { return conversion.emit_line(raw); }
        void chunk_end() { conversion.emit_run(); }
        // Lines that were not extracted go to the G-code alike, so the
        // reader may give those up to the next extracted one at once.
        // Counted, since the line index goes on.
        uint64_t run_length() const {
            return std::min(conversion.extracted_lines.gap_from(conversion.line_index), ANY_LINES - 1);
        }
        bool lines(std::string_view run, uint64_t count) { return conversion.emit_lines(run, count); }
    };

    void extract() { extracted_lines.add(line_index); }

    void fail() { result = EResult::InvalidAsciiGCodeFile; }

    // collect_line for each line of a run of the chunk (whole lines, each
    // with its LF), cheaper for the lines that it would neither extract nor
    // learn from. Outside the configuration and thumbnail sections and past
    // the prepared-by lines, a line whose first byte is not a blank, ';',
    // 't' or its LF normalises to a text with that first byte (never empty,
    // never a thumbnail marker), so when it holds neither "=" nor the
    // producer marker, classify() tests nothing more of it and keeps it: it
    // only counts. The run is taken SCAN_BLOCK bytes at a time; a block
    // whose ending lines are all such lines, before the next "=" or marker,
    // counts its LFs at once, any other goes line by line.
    bool collect_lines(std::string_view run) {
        const char* const data = run.data();
        const size_t size = run.size();
        size_t line_start = 0;
        for (size_t base = 0; base < size; base += detail::SCAN_BLOCK) {
            const size_t block_end = std::min(base + detail::SCAN_BLOCK, size);
            uint64_t lf = detail::byte_set_mask_at<'\n'>(data, base, size);
            const uint64_t special = SpecialStart::mask_at(data, base, size);
            if (lf == 0)
                continue;
            // The lines that end in this block start at line_start and right
            // after each of its LFs but the last.
            const uint64_t starts_after = (lf ^ (uint64_t{1} << (63 - core::leading_zeros64(lf)))) << 1;
            const bool all_ordinary = (special & starts_after) == 0 && ordinary_start(data[line_start]);
            if (all_ordinary && quiet_state() && data + block_end <= search.next_equals_or_marker(data + line_start)) {
                line_index += core::set_bits(lf);
                line_start = base + (64 - core::leading_zeros64(lf));
                continue;
            }
            for (; lf != 0; lf &= lf - 1) {
                const size_t end = base + core::lowest_set_bit(lf);
                if (!collect_one(std::string_view(data + line_start, end - line_start)))
                    return false;
                line_start = end + 1;
            }
        }
        return true;
    }

    // First bytes that may make a line more than one that only counts: the
    // blanks, ';', 't' and the LF of an empty line.
    using SpecialStart = detail::ByteSet<' ', '\t', ';', 't', '\n'>;

    // A first byte that, with quiet_state(), makes a line one that only counts.
    static bool ordinary_start(char c) { return !SpecialStart::contains(c); }

    bool quiet_state() const { return !in_config && !in_thumbnail && line_index >= PREPARED_BY_MAX_LINE; }

    // collect_line for a line of the chunk, with the cheap test first.
    bool collect_one(std::string_view raw) {
        if (!raw.empty() && ordinary_start(raw.front()) && quiet_state() && !search.has_equals(raw) &&
            !search.has_producer_marker(raw)) {
            ++line_index;
            return true;
        }
        return collect_line(raw);
    }

    bool collect_line(std::string_view raw) {
        const bool producer = search.has_producer_marker(raw);
        const bool equals = search.has_equals(raw);
        // Most lines start with a command letter and end in a non-blank:
        // normalising leaves them as they are.
        const bool plain = !raw.empty() && !is_blank(raw.front()) && raw.front() != ';' && !is_blank(raw.back());
        if (classify(plain ? raw : normalize_line(raw), producer, equals))
            extract();
        ++line_index;
        return result == EResult::Success;
    }

    // Applies the first-pass rules to one normalised line; true when the line
    // is extracted (does not go to the G-code). `may_have_producer` and
    // `has_equals` tell whether the line holds the producer marker and "=".
    bool classify(std::string_view text, bool may_have_producer, bool has_equals) {
        if (text.empty())
            return true;

        if (may_have_producer) {
            const size_t producer = text.find(PRODUCER_MARKER);
            if (producer != std::string_view::npos) {
                add_producer(text.substr(producer + PRODUCER_MARKER.size()));
                producer_found = true;
                return true;
            }
        }

        if (line_index < PREPARED_BY_MAX_LINE) {
            const size_t prepared = text.find(PREPARED_BY_MARKER);
            if (prepared != std::string_view::npos) {
                const std::string_view who = trim_blanks(text.substr(prepared + PREPARED_BY_MARKER.size()));
                if (!who.empty())
                    data.file_metadata.raw_data.emplace_back(PREPARED_BY_KEY, who);
                return true;
            }
        }

        // Keys and the section markers all need an "="; most G-code lines
        // have none, and skipping these tests for them changes no outcome.
        if (has_equals) {
            std::string_view value;
            const int key = find_metadata_key(text, value);
            if (key >= 0 && !value.empty()) {
                if (captured[static_cast<size_t>(key)].empty())
                    captured[static_cast<size_t>(key)] = value;
                if (!metadata_keys()[static_cast<size_t>(key)].config_option || !in_config)
                    return true;
            }
        }

        if (in_config)
            return config_line(text);

        if (has_equals && has_value(text, CONFIG_KEY, CONFIG_BEGIN_VALUE)) {
            in_config = true;
            return true;
        }

        if (in_thumbnail)
            return thumbnail_line(text);

        if (const ThumbnailMarker* marker = find_marker(text, THUMBNAIL_BEGIN)) {
            begin_thumbnail(marker->format, text.substr(marker->text.size()));
            return true;
        }
        return false;
    }

    // Producer line: version up to the first space, production date after " on ".
    void add_producer(std::string_view rest) {
        rest = trim_blanks(rest);
        const size_t space = rest.find(' ');
        const std::string_view version = rest.substr(0, space);
        std::string producer(PRODUCER_PREFIX);
        producer.append(version);
        data.file_metadata.raw_data.emplace_back(std::string(PRODUCER_KEY), std::move(producer));
        if (space == std::string_view::npos)
            return;
        constexpr std::string_view ON = " on ";
        const std::string_view tail = rest.substr(space);
        if (starts_with(tail, ON) && tail.size() > ON.size())
            data.file_metadata.raw_data.emplace_back(PRODUCED_ON_KEY, tail.substr(ON.size()));
    }

    // A line inside the configuration section: its end, or a key = value entry.
    bool config_line(std::string_view text) {
        if (has_value(text, CONFIG_KEY, CONFIG_END_VALUE)) {
            in_config = false;
            return true;
        }
        const size_t eq = text.find('=');
        const std::string_view key =
            eq == std::string_view::npos ? std::string_view{} : trim_blanks(text.substr(0, eq));
        if (key.empty()) {
            fail();
            return true;
        }
        data.slicer_metadata.raw_data.emplace_back(key, trim_blanks(text.substr(eq + 1)));
        return true;
    }

    // A line inside a thumbnail section: its end marker or base64 text.
    bool thumbnail_line(std::string_view text) {
        if (const ThumbnailMarker* marker = find_marker(text, THUMBNAIL_END)) {
            in_thumbnail = false;
            if (marker->format != thumbnail_format || received_length != declared_length) {
                fail();
                return true;
            }
            base64_decode(thumbnail_text, data.thumbnails.back().data);
            thumbnail_text.clear();
            thumbnail_text.shrink_to_fit();
            return true;
        }
        if (text.size() > declared_length - received_length) {
            fail();
            return true;
        }
        thumbnail_text.append(text);
        received_length += text.size();
        return true;
    }

    void begin_thumbnail(EThumbnailFormat format, std::string_view params) {
        thumbnail_format = format;
        in_thumbnail = true;
        binarize::ThumbnailBlock& block = data.thumbnails.emplace_back();
        block.params.format = static_cast<uint16_t>(format);
        received_length = 0;
        declared_length = 0;
        thumbnail_text.clear();
        if (!parse_thumbnail_params(params, block.params.width, block.params.height, declared_length)) {
            fail();
            return;
        }
        thumbnail_text.reserve(static_cast<size_t>(std::min(declared_length, MAX_THUMBNAIL_RESERVE)));
    }

    // Printer and print metadata from the captured values, in table order.
    void fill_statistics() {
        const auto& keys = metadata_keys();
        for (const uint8_t i : printer_key_order()) {
            if (!captured[i].empty())
                data.printer_metadata.raw_data.emplace_back(keys[i].name, captured[i]);
        }
        for (const uint8_t i : print_key_order()) {
            if (!captured[i].empty())
                data.print_metadata.raw_data.emplace_back(keys[i].name, captured[i]);
        }
    }

    // Lines that go to the G-code as they lie in the chunk, each followed by
    // its LF, are collected into one run [run_begin, run_end) and handed over
    // at once; any other line (ending in CR, cut at a NUL, or assembled across
    // chunks) is handed over with an LF of its own. The binarizer gets the
    // same lines in the same order either way.
    bool emit_line(std::string_view raw) {
        if (extracted_lines.contains(line_index++))
            return emit_run();
        const char* const end = raw.data() + raw.size();
        // A line in the chunk ends before the chunk does, so `*end` is its
        // line end or the NUL that cut it.
        if (search.inside(raw) && *end == '\n') {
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
        return result == EResult::Success;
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
        if (run_begin != nullptr && result == EResult::Success)
            result = binarizer.append_gcode(std::string_view(run_begin, static_cast<size_t>(run_end - run_begin)));
        run_begin = nullptr;
        run_end = nullptr;
        return result == EResult::Success;
    }

    binarize::Binarizer& binarizer;
    binarize::BinaryData& data;
    EResult result{EResult::Success};
    ProgressReporter& progress;
    uint64_t input_size;
    uint64_t bytes_read{0};
    ChunkSearch search;
    const char* run_begin{nullptr};
    const char* run_end{nullptr};
    LineSet extracted_lines;
    uint64_t line_index{0};
    bool producer_found{false};
    bool in_config{false};
    bool in_thumbnail{false};
    EThumbnailFormat thumbnail_format{EThumbnailFormat::PNG};
    uint64_t declared_length{0};
    uint64_t received_length{0};
    std::string thumbnail_text;
    std::array<std::string, METADATA_KEY_COUNT> captured;
    std::string line_buffer;
};

} // namespace

namespace {

ConversionOutcome failed(EResult result) { return {result, false}; }

ConversionOutcome cancelled() { return {EResult::WriteError, true}; }

// One G-code block to encode, compress and checksum on a worker thread.
struct EncodeTask {
    std::string text;
    const binarize::BinarizerConfig* config{nullptr};
    binarize::detail::PackedBlock packed;
    EResult result{EResult::Success};

    // As the binarizer's own block writer does it, without the file.
    void run() {
        binarize::GCodeBlock block;
        block.encoding_type = static_cast<uint16_t>(config->gcode_encoding);
        block.raw_data = std::move(text);
        result = block.pack(config->compression.gcode, config->checksum, packed);
    }
};

// Packs the binarizer's G-code blocks on worker threads and writes them in
// the order they were put, on a writer thread of its own (or on the calling
// thread when the system gives none). Once a block fails, to pack or to
// write, nothing after it is written and every later call that learns of it
// reports that block's result, as the binarizer writing each block at once
// would have stopped there; drain() always learns of it.
class ParallelBlockWriter final : public binarize::GCodeBlockSink, public OutputGate {
public:
    ParallelBlockWriter(FILE& out, const binarize::BinarizerConfig& config, unsigned threads)
        : out(out), config(config), workers(threads, threads * TASKS_PER_WORKER),
          writer([&out](EncodeTask& task) { return write_task(out, task); }, threads) {}

    EResult put(std::string&& text) override {
        if (failure == EResult::Success && workers.full())
            pass_oldest();
        learn_failure();
        if (failure != EResult::Success)
            return failure;
        workers.submit(EncodeTask{std::move(text), &config, {}, EResult::Success});
        return EResult::Success;
    }

    EResult drain() override {
        while (failure == EResult::Success && !workers.empty()) {
            pass_oldest();
            learn_failure();
        }
        if (writer.started()) {
            const EResult written = writer.finish();
            if (failure == EResult::Success)
                failure = written;
        }
        return failure;
    }

    void hold() override { writer.pause(); }
    void release() override { writer.resume(); }

private:
    static EResult write_task(FILE& file, const EncodeTask& task) {
        return task.result != EResult::Success ? task.result : binarize::GCodeBlock::write_packed(&file, task.packed);
    }

    // The oldest block, once packed, goes to the writer thread (or is
    // written here).
    void pass_oldest() {
        EncodeTask task = workers.take();
        if (writer.started())
            writer.push(std::move(task));
        else
            failure = write_task(out, task);
    }

    void learn_failure() {
        if (failure == EResult::Success && writer.started())
            failure = writer.failure();
    }

    FILE& out;
    const binarize::BinarizerConfig& config;
    EResult failure{EResult::Success};
    OrderedWorkers<EncodeTask> workers;
    WriterThread<EncodeTask> writer;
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

// The two passes from `entry`, with `progress` told of every chunk read.
ConversionOutcome convert_text(FILE& infile, long entry, uint64_t size, FILE& outfile,
                               const binarize::BinarizerConfig& config, unsigned threads, ProgressReporter& progress) {
    if (core::is_valid_binary_gcode(&infile, false, nullptr, 0) == EResult::Success)
        return failed(EResult::AlreadyBinarized);
    if (!progress.report(0))
        return cancelled();

    GCodeReader reader(infile, size);

    binarize::Binarizer binarizer;
    binarizer.set_enabled(true);
    AsciiToBinary conversion(binarizer, progress, size);

    EResult result = conversion.collect(reader);
    if (progress.cancelled())
        return cancelled();
    if (result != EResult::Success)
        return failed(result);
    if (std::fseek(&infile, entry, SEEK_SET) != 0)
        return failed(EResult::ReadError);
    if ((result = binarizer.initialize(outfile, config)) != EResult::Success)
        return failed(result);

    std::unique_ptr<ParallelBlockWriter> parallel;
    if (threads > 1) {
        parallel = std::make_unique<ParallelBlockWriter>(outfile, config, threads);
        binarizer.set_gcode_block_sink(parallel.get());
    }
    // The blocks' writer thread is held still while the callback decides;
    // the reporter lets go of it before it ends with this function.
    const GateScope gate(progress, parallel.get());
    result = conversion.emit(reader);
    if (progress.cancelled())
        return cancelled();
    if (result != EResult::Success) {
        // The blocks put before the failure were written by now without
        // threads; one of them failing came first.
        const EResult earlier = parallel ? parallel->drain() : EResult::Success;
        return failed(earlier != EResult::Success ? earlier : result);
    }
    return failed(binarizer.finalize());
}

} // namespace

ConversionOutcome from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config,
                                       const ConversionOptions& options) {
    // Both passes read the text from the entry position, so the input must
    // be positionable: a pipe would give its text to the first pass only.
    const long entry = std::ftell(&infile);
    const long size = entry < 0 ? -1 : size_from(infile, entry);
    if (size < 0)
        return failed(EResult::ReadError);

    // Both passes read the whole text, so progress counts it twice.
    ProgressReporter progress(options.progress, 2 * static_cast<uint64_t>(size));
    const unsigned threads = std::min(options.threads, MAX_THREADS);
    ConversionOutcome outcome =
        convert_text(infile, entry, static_cast<uint64_t>(size), outfile, config, threads, progress);
    if (outcome.cancelled)
        return outcome;
    return finish_output(outfile, outcome, progress);
}

EResult from_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config) {
    return from_ascii_to_binary(infile, outfile, config, ConversionOptions{}).result;
}

} // namespace zantic::convert
