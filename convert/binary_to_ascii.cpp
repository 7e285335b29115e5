#include "convert/binary_to_ascii.hpp"

#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/thumbnail_block.hpp"
#include "convert/ascii_conventions.hpp"
#include "core/headers.hpp"
#include "core/navigation.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {

using core::EBlockType;
using core::EResult;

namespace {

// One fwrite of all bytes; false on a short count or a set error indicator.
bool write_piece(FILE& file, std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), &file) != bytes.size())
        return false;
    return std::ferror(&file) == 0;
}

bool is_type(const core::BlockHeader& header, EBlockType type) { return header.type == static_cast<uint16_t>(type); }

// Walks one binary file and writes its ASCII text.
class BinaryToAscii {
public:
    BinaryToAscii(FILE& in, FILE& out, bool verify_checksum, ProgressReporter& progress)
        : in(in), out(out), progress(progress) {
        if (verify_checksum)
            cs_buffer.assign(core::CHECKSUM_BUFFER_SIZE, 0);
    }

    // The ASCII layout in order: producer, printer metadata, thumbnails,
    // G-code, print metadata, configuration. It differs from the block order
    // (print and slicer metadata come before the G-code in the file), so the
    // G-code is written in a walk past them that comes back afterwards.
    EResult run() {
        EResult r = validate();
        if (r != EResult::Success)
            return r;
        if (!progress.report(0))
            return EResult::WriteError;
        if ((r = core::read_header(&in, file_header, nullptr)) != EResult::Success)
            return r;
        if ((r = next_header()) != EResult::Success)
            return r;
        if ((r = write_file_metadata()) != EResult::Success)
            return r;
        if ((r = write_printer_metadata()) != EResult::Success)
            return r;
        long print_metadata_at = -1;
        if ((r = write_thumbnails(print_metadata_at)) != EResult::Success)
            return r;
        if (!write_piece(out, "\n"))
            return EResult::WriteError;
        if ((r = write_gcode()) != EResult::Success)
            return r;
        // Back to the block after the thumbnails, where the print metadata is.
        if (std::fseek(&in, print_metadata_at, SEEK_SET) != 0)
            return EResult::ReadError;
        if ((r = write_print_metadata()) != EResult::Success)
            return r;
        return write_slicer_metadata();
    }

private:
    // The whole file is checked before anything is written, so a file that
    // fails the check leaves the output empty.
    EResult validate() {
        const EResult r = core::is_valid_binary_gcode(&in, true, nullptr, 0);
        if (r != EResult::Success)
            return r;
        if (std::fseek(&in, 0, SEEK_END) != 0)
            return EResult::ReadError;
        file_size = std::ftell(&in);
        if (file_size < 0)
            return EResult::ReadError;
        std::rewind(&in);
        return EResult::Success;
    }

    // The producer line, from the optional file metadata block.
    EResult write_file_metadata() {
        if (!is_type(block_header, EBlockType::FileMetadata))
            return EResult::Success;
        binarize::FileMetadataBlock file_metadata;
        EResult r = file_metadata.read_data(&in, file_header, block_header);
        if (r != EResult::Success)
            return r;
        if ((r = write_producer(file_metadata.raw_data)) != EResult::Success)
            return r;
        return next_header();
    }

    // Leaves the block header after the printer metadata unread.
    EResult write_printer_metadata() {
        if (!is_type(block_header, EBlockType::PrinterMetadata))
            return EResult::InvalidSequenceOfBlocks;
        binarize::PrinterMetadataBlock printer_metadata;
        const EResult r = printer_metadata.read_data(&in, file_header, block_header);
        if (r != EResult::Success)
            return r;
        return write_metadata(printer_metadata.raw_data);
    }

    // Writes every thumbnail; `after` is the offset of the block header that
    // follows them (the print metadata in a valid file), which is in hand.
    EResult write_thumbnails(long& after) {
        after = std::ftell(&in);
        EResult r = next_header();
        if (r != EResult::Success)
            return r;
        while (is_type(block_header, EBlockType::Thumbnail)) {
            binarize::ThumbnailBlock thumbnail;
            if ((r = thumbnail.read_data(&in, file_header, block_header)) != EResult::Success)
                return r;
            if ((r = write_thumbnail(thumbnail)) != EResult::Success)
                return r;
            after = std::ftell(&in);
            if ((r = next_header()) != EResult::Success)
                return r;
        }
        return after < 0 ? EResult::ReadError : EResult::Success;
    }

    EResult write_print_metadata() {
        EResult r = next_header();
        if (r != EResult::Success)
            return r;
        if (!is_type(block_header, EBlockType::PrintMetadata))
            return EResult::InvalidSequenceOfBlocks;
        binarize::PrintMetadataBlock print_metadata;
        if ((r = print_metadata.read_data(&in, file_header, block_header)) != EResult::Success)
            return r;
        if (!write_piece(out, "\n"))
            return EResult::WriteError;
        return write_metadata(print_metadata.raw_data);
    }

    EResult write_slicer_metadata() {
        EResult r = next_header();
        if (r != EResult::Success)
            return r;
        if (!is_type(block_header, EBlockType::SlicerMetadata))
            return EResult::InvalidSequenceOfBlocks;
        binarize::SlicerMetadataBlock slicer_metadata;
        if ((r = slicer_metadata.read_data(&in, file_header, block_header)) != EResult::Success)
            return r;
        if (!write_piece(out, "\n; quorvane_config = begin\n"))
            return EResult::WriteError;
        if ((r = write_metadata(slicer_metadata.raw_data)) != EResult::Success)
            return r;
        return write_piece(out, "; quorvane_config = end\n\n") ? EResult::Success : EResult::WriteError;
    }

    EResult next_header() {
        return core::read_next_block_header(&in, file_header, block_header, buffer(), cs_buffer.size());
    }

    uint8_t* buffer() { return cs_buffer.empty() ? nullptr : cs_buffer.data(); }

    // Skips the block in hand, then writes the text of every G-code block.
    // A file without G-code blocks writes nothing here: the search runs into
    // the end of the file, which is not an error.
    EResult write_gcode() {
        EResult r = core::skip_block(&in, file_header, block_header);
        if (r != EResult::Success)
            return r;
        r = core::read_next_block_header(&in, file_header, block_header, EBlockType::GCode, buffer(), cs_buffer.size());
        if (r == EResult::BlockNotFound)
            return EResult::Success;
        if (r != EResult::Success)
            return r;

        binarize::GCodeBlock block;
        std::string text;
        while (is_type(block_header, EBlockType::GCode)) {
            block.raw_data.clear();
            if ((r = block.read_data(&in, file_header, block_header)) != EResult::Success)
                return r;
            if (!write_piece(out, keep_command_lines(block.raw_data, text)))
                return EResult::WriteError;
            const long position = std::ftell(&in);
            if (position < 0)
                return EResult::ReadError;
            if (!progress.report(static_cast<uint64_t>(position)))
                return EResult::WriteError;
            if (position == file_size)
                break;
            if ((r = next_header()) != EResult::Success)
                return r;
        }
        return EResult::Success;
    }

    // True when a G-code line has an empty normalised text and is dropped.
    // Most lines start with a command letter and are decided by that byte
    // alone, which gives the same answer as normalising them.
    static bool is_dropped(const char* begin, const char* end) {
        if (begin != end && !is_blank(*begin) && *begin != ';')
            return false;
        return normalize_line(std::string_view(begin, static_cast<size_t>(end - begin))).empty();
    }

    // The lines of `src` whose normalised text is not empty, each followed by
    // one LF. Consecutive kept lines are copied as one run, which equals
    // copying them one by one with their LF; when every line is kept and the
    // text ends with an LF the result is `src` itself, without a copy.
    // Otherwise the result is built in `scratch`.
    static std::string_view keep_command_lines(const std::string& src, std::string& scratch) {
        scratch.clear();
        bool dropped_any = false;
        const char* const begin = src.data();
        const char* const end = begin + src.size();
        const char* run = begin; // start of the kept lines not yet copied
        const char* p = begin;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* line_end = lf != nullptr ? lf : end;
            const char* next = lf != nullptr ? lf + 1 : end;
            if (is_dropped(p, line_end)) {
                scratch.append(run, static_cast<size_t>(p - run));
                run = next;
                dropped_any = true;
            }
            p = next;
        }
        if (!dropped_any && (src.empty() || src.back() == '\n'))
            return src;
        if (run < end) {
            scratch.append(run, static_cast<size_t>(end - run));
            if (end[-1] != '\n')
                scratch.push_back('\n');
        }
        return scratch;
    }

    EResult write_producer(const binarize::MetadataPairs& pairs) {
        const std::string* producer = find(pairs, PRODUCER_KEY);
        const std::string* produced_on = find(pairs, PRODUCED_ON_KEY);
        const std::string* prepared_by = find(pairs, PREPARED_BY_KEY);
        std::string line = "; generated by ";
        line += producer != nullptr ? *producer : std::string("Unknown");
        if (produced_on != nullptr)
            line.append(" on ").append(*produced_on);
        if (prepared_by != nullptr)
            line.append("\n; prepared by ").append(*prepared_by);
        line += "\n\n\n";
        return write_piece(out, line) ? EResult::Success : EResult::WriteError;
    }

    static const std::string* find(const binarize::MetadataPairs& pairs, std::string_view key) {
        for (const auto& [k, v] : pairs) {
            if (k == key)
                return &v;
        }
        return nullptr;
    }

    // "; key = value" per entry, one write each.
    EResult write_metadata(const binarize::MetadataPairs& pairs) {
        std::string line;
        for (const auto& [key, value] : pairs) {
            line.assign("; ").append(key).append(" = ").append(value).push_back('\n');
            if (!write_piece(out, line))
                return EResult::WriteError;
        }
        return std::ferror(&out) == 0 ? EResult::Success : EResult::WriteError;
    }

    EResult write_thumbnail(const binarize::ThumbnailBlock& thumbnail) {
        const std::string_view name =
            thumbnail_section_name(static_cast<core::EThumbnailFormat>(thumbnail.params.format));
        const std::string text = base64_encode(thumbnail.data.data(), thumbnail.data.size());
        std::string line;
        line.assign("\n;\n; ")
            .append(name)
            .append(" begin ")
            .append(std::to_string(thumbnail.params.width))
            .append("x")
            .append(std::to_string(thumbnail.params.height))
            .append(" ")
            .append(std::to_string(text.size()))
            .push_back('\n');
        if (!write_piece(out, line))
            return EResult::WriteError;
        for (size_t pos = 0; pos < text.size(); pos += THUMBNAIL_LINE_LENGTH) {
            line.assign("; ").append(text, pos, THUMBNAIL_LINE_LENGTH).push_back('\n');
            if (!write_piece(out, line))
                return EResult::WriteError;
        }
        line.assign("; ").append(name).append(" end\n;\n");
        return write_piece(out, line) ? EResult::Success : EResult::WriteError;
    }

    FILE& in;
    FILE& out;
    ProgressReporter& progress;
    long file_size{0};
    std::vector<uint8_t> cs_buffer;
    core::FileHeader file_header;
    core::BlockHeader block_header;
};

} // namespace

ConversionOutcome from_binary_to_ascii(FILE& infile, FILE& outfile, bool verify_checksum,
                                       const ConversionOptions& options) {
    const long entry = std::ftell(&infile);
    long size = -1;
    if (entry >= 0 && std::fseek(&infile, 0, SEEK_END) == 0)
        size = std::ftell(&infile);
    if (size < 0 || std::fseek(&infile, entry, SEEK_SET) != 0)
        return {EResult::ReadError, false};

    ProgressReporter progress(options.progress, static_cast<uint64_t>(size));
    ConversionOutcome outcome{BinaryToAscii(infile, outfile, verify_checksum, progress).run(), false};
    if (progress.cancelled())
        return {EResult::WriteError, true};
    // The last bytes reach the file only here; a full device shows up now.
    const bool flushed = std::fflush(&outfile) == 0;
    if (outcome.result == EResult::Success && !flushed)
        outcome.result = EResult::WriteError;
    if (outcome.result == EResult::Success)
        progress.finish();
    return outcome;
}

EResult from_binary_to_ascii(FILE& infile, FILE& outfile, bool verify_checksum) {
    return from_binary_to_ascii(infile, outfile, verify_checksum, ConversionOptions{}).result;
}

} // namespace zantic::convert
