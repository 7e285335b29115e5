// The first pass's rules, line by line, and their fast form for the lines
// that only count (see collect_lines); what must stay byte-identical is which
// lines are extracted and the metadata they give.
#include "convert/metadata_pass.hpp"

#include "convert/ascii_conventions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace zantic::convert {

using core::EResult;
using core::EThumbnailFormat;

namespace {

// Largest thumbnail text buffer reserved up front. The declared length comes
// from the file and is not trusted beyond this; longer texts simply grow.
constexpr uint64_t MAX_THUMBNAIL_RESERVE = 1u << 20;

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

// The state of the first pass; a receiver of GCodeReader::read_lines_to.
class MetadataPass {
public:
    MetadataPass(binarize::BinaryData& data, MetadataPassObserver& observer, uint64_t input_size)
        : data(data), observer(observer), input_size(input_size) {}

    EResult run(GCodeReader& reader, bool& stopped_by_observer) {
        Consumer consumer{*this};
        const bool read = reader.read_lines_to(consumer);
        observer.decided(line_index, bytes_read);
        stopped_by_observer = stopped;
        if (!read)
            return EResult::ReadError;
        if (result != EResult::Success || stopped)
            return result;
        if (bytes_read != input_size)
            return EResult::ReadError;
        if (in_config || in_thumbnail || !producer_found)
            return EResult::InvalidAsciiGCodeFile;
        fill_statistics();
        return EResult::Success;
    }

private:
    struct Consumer {
        MetadataPass& pass;
        bool chunk(const char* chunk, size_t size) { return pass.chunk_read(chunk, size); }
        bool line(std::string_view raw) { return pass.collect_line(raw); }
        void chunk_end() { pass.observer.decided(pass.line_index, pass.bytes_read); }
        // Any number of lines: collect_lines equals collect_line on each.
        uint64_t run_length() const { return ANY_LINES; }
        bool lines(std::string_view run, uint64_t) { return pass.collect_lines(run); }
    };

    bool chunk_read(const char* chunk, size_t size) {
        bytes_read += size;
        search.start(chunk, size);
        stopped = !observer.chunk_read(bytes_read);
        return !stopped;
    }

    void extract() { observer.extracted(line_index); }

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

    binarize::BinaryData& data;
    MetadataPassObserver& observer;
    const uint64_t input_size;
    EResult result{EResult::Success};
    uint64_t bytes_read{0};
    bool stopped{false};
    ChunkSearch search;
    uint64_t line_index{0};
    bool producer_found{false};
    bool in_config{false};
    bool in_thumbnail{false};
    EThumbnailFormat thumbnail_format{EThumbnailFormat::PNG};
    uint64_t declared_length{0};
    uint64_t received_length{0};
    std::string thumbnail_text;
    std::array<std::string, METADATA_KEY_COUNT> captured;
};

} // namespace

EResult collect_metadata(GCodeReader& reader, binarize::BinaryData& data, MetadataPassObserver& observer,
                         uint64_t input_size, bool& stopped) {
    MetadataPass pass(data, observer, input_size);
    return pass.run(reader, stopped);
}

} // namespace zantic::convert
