// A binary G-code file back to ASCII G-code in the slicer's comment
// conventions.
//
// The file is validated first (block order and exact end, not the
// checksums), so a file that fails leaves the output empty. The text then
// follows the ASCII layout, which is not the block order: producer line,
// printer metadata, thumbnails, G-code, print metadata, configuration. The
// G-code is found by walking past print and slicer metadata, and the walk
// comes back for them afterwards.
//
// Each G-code block is read once (parameters, data section and stored
// checksum in one read), and its checksum is computed over those bytes in
// memory; expansion, MeatPack decoding and the line filter follow. With
// worker threads that decoding runs for several blocks at a time and the
// texts are written in file order, so the output bytes, and the result of a
// failing block, are those of reading block by block. The text reaches the
// output stream in large pieces (StagedOutput); whatever was written before
// a failure is handed over before the conversion returns. On one thread a
// MeatPack text is decoded straight into the output's stage, so the text is
// not copied on its way to the stream.
//
// A G-code block larger than WHOLE_BLOCK_LIMIT (stored or declared) is not
// held whole: on the reading thread, after every block before it is
// written, it is decoded as a stream (binarize/payload_stream.hpp) twice.
// The first pass reads the whole block, checks its checksum and its stream
// and notes the fate of lines too long to hold (CommandLineStream); only
// when it succeeds does the second pass decode it again and write its text.
// So a failing block writes nothing, as when it is decoded whole, and the
// memory is that of the stream's pieces whatever the block's sizes.
//
// What must stay byte-identical: the comment lines written for metadata and
// thumbnails, and the G-code text without the lines whose normalised text is
// empty (the lines the ASCII to binary first pass extracts as blank), each
// ending in one LF.
#include "convert/binary_to_ascii.hpp"

#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/payload_stream.hpp"
#include "binarize/thumbnail_block.hpp"
#include "convert/ascii_conventions.hpp"
#include "convert/command_lines.hpp"
#include "convert/ordered_workers.hpp"
#include "convert/staged_output.hpp"
#include "core/byte_order.hpp"
#include "core/headers.hpp"
#include "core/navigation.hpp"
#include "meatpack/meatpack_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {

using core::EBlockType;
using core::EResult;

namespace {

// Bytes of a G-code block's parameters: the 2-byte encoding.
const size_t GCODE_PARAMETERS_SIZE = core::block_parameters_size(EBlockType::GCode);

// A block whose stored or declared size is above this is decoded as a
// stream instead of whole. Four times the 64 KiB blocks the writer makes, so
// ordinary files never stream; and small enough that the blocks in flight
// with threads (2 per thread, each holding its stored bytes, expanded data,
// decoded text of up to 4 times that and a filtered copy) stay within tens
// of MB at 8 threads.
constexpr uint64_t WHOLE_BLOCK_LIMIT = uint64_t{256} << 10;

// The stored bytes of a streamed block are read in pieces of this size.
constexpr size_t STREAM_READ_PIECE = size_t{64} << 10;

bool held_whole(const core::BlockHeader& header) {
    return core::block_stored_size(header) <= WHOLE_BLOCK_LIMIT && header.uncompressed_size <= WHOLE_BLOCK_LIMIT;
}

// One G-code block, read whole, to be decoded on any thread: its checksum
// checked (when `checksum_type` is not none), its data expanded and decoded,
// and its text reduced to the lines the ASCII output keeps. Once its text is
// written, the next block is read into it, so its buffers are allocated once
// per task, not once per block (allocating and freeing them for every block
// made the C library grow and shrink its heap twice per block, each new page
// faulted in and cleared by the system: about a twentieth of a one-thread
// conversion).
struct DecodeTask {
    core::BlockHeader header;
    core::EChecksumType checksum_type{core::EChecksumType::none};
    std::vector<uint8_t> raw; // parameters, stored data, stored checksum
    EResult result{EResult::Success};
    binarize::GCodeText decoded;
    std::string scratch;
    bool kept_whole{false}; // text() is the decoded text, not `scratch`

    // The text to write; valid while the task lives (a move keeps it: it
    // lies in heap buffers, or in `scratch`, which is looked up each time).
    std::string_view text() const { return kept_whole ? decoded.text : std::string_view(scratch); }

    // The checks in the order block-by-block reading makes them: checksum,
    // encoding, expansion. `into`, `into_size`: where a MeatPack text may be
    // decoded instead (see binarize::decode_gcode_text).
    void run(char* into = nullptr, size_t into_size = 0) {
        result = EResult::Success;
        kept_whole = false;
        const size_t stored_size = static_cast<size_t>(core::block_stored_size(header));
        const size_t covered = GCODE_PARAMETERS_SIZE + stored_size;
        if (checksum_type != core::EChecksumType::none) {
            core::Checksum computed(checksum_type);
            core::append_header_bytes(computed, header);
            computed.append(raw.data(), covered);
            if (std::memcmp(computed.get_bytes().data(), raw.data() + covered, computed.get_size()) != 0) {
                result = EResult::InvalidChecksum;
                return;
            }
        }
        const uint16_t encoding = core::load_le16(raw.data());
        // Decoded from where it was read, without a copy of the data section.
        result = binarize::decode_gcode_text(header, encoding, raw.data() + GCODE_PARAMETERS_SIZE, stored_size, decoded,
                                             into, into_size);
        if (result == EResult::Success)
            kept_whole = keep_command_lines(decoded.text, scratch).data() == decoded.text.data();
    }
};

// Walks one binary file and writes its ASCII text.
class BinaryToAscii {
public:
    // `file_size`: the size of `in`, known to the caller.
    BinaryToAscii(FILE& in, long file_size, FILE& out, bool verify_checksum, unsigned threads,
                  ProgressReporter& progress)
        : in(in), output(out), threads(threads), progress(progress), file_size(file_size) {
        if (verify_checksum)
            cs_buffer.assign(core::CHECKSUM_BUFFER_SIZE, 0);
    }

    // Writes the text, and hands the stream whatever was written also when
    // the conversion fails (the text before a failure stays, as when each
    // piece went to the stream at once), but not after a cancel. The first
    // failure is the result.
    EResult run() {
        StageGate gate(output);
        const GateScope scope(progress, &gate);
        const EResult r = write_layout();
        if (progress.cancelled())
            return r;
        const bool flushed = output.flush();
        return r == EResult::Success && !flushed ? EResult::WriteError : r;
    }

private:
    // Hands the gathered text over before each progress call, so that the
    // callback finds it in the stream and a cancel leaves it there. A failed
    // handover shows in the next write.
    class StageGate final : public OutputGate {
    public:
        explicit StageGate(StagedOutput& output) : output(output) {}
        void hold() override { output.flush(); }
        void release() override {}

    private:
        StagedOutput& output;
    };

    // The ASCII layout in order: producer, printer metadata, thumbnails,
    // G-code, print metadata, configuration. It differs from the block order
    // (print and slicer metadata come before the G-code in the file), so the
    // G-code is written in a walk past them that comes back afterwards.
    EResult write_layout() {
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
        if (!output.write("\n"))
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

    // The whole file is checked before anything is written, so a file that
    // fails the check leaves the output empty.
    EResult validate() {
        const EResult r = core::is_valid_binary_gcode(&in, true, nullptr, 0);
        if (r != EResult::Success)
            return r;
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
        if (!output.write("\n"))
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
        if (!output.write("\n; quorvane_config = begin\n"))
            return EResult::WriteError;
        if ((r = write_metadata(slicer_metadata.raw_data)) != EResult::Success)
            return r;
        return output.write("; quorvane_config = end\n\n") ? EResult::Success : EResult::WriteError;
    }

    EResult next_header() {
        return core::read_next_block_header(&in, file_header, block_header, buffer(), cs_buffer.size());
    }

    uint8_t* buffer() { return cs_buffer.empty() ? nullptr : cs_buffer.data(); }

    // Skips the block in hand, then writes the text of every G-code block.
    // A file without G-code blocks writes nothing here: the search runs into
    // the end of the file, which is not an error.
    //
    // Each block's parameters, data and checksum are read at once and
    // decoded (checksum, expansion, MeatPack, line filter) by a DecodeTask;
    // with worker threads several tasks run at a time and their texts are
    // written in file order. A failure, wherever it is found, is reported
    // after the blocks before it were written, as reading block by block
    // would: first the earlier blocks' results, then the failing one.
    EResult write_gcode() {
        EResult r = core::skip_block(&in, file_header, block_header);
        if (r != EResult::Success)
            return r;
        r = core::read_next_block_header(&in, file_header, block_header, EBlockType::GCode, nullptr, 0);
        if (r == EResult::BlockNotFound)
            return EResult::Success;
        if (r != EResult::Success)
            return r;

        std::unique_ptr<OrderedWorkers<DecodeTask>> workers;
        if (threads > 1)
            workers = std::make_unique<OrderedWorkers<DecodeTask>>(threads, threads * TASKS_PER_WORKER);
        // A written task, whose buffers the next block is read into.
        DecodeTask spare;
        // Writes the oldest finished task's text, or its failure.
        const auto write_oldest = [&]() {
            DecodeTask task = workers->take();
            const EResult written = task.result != EResult::Success ? task.result : write_text(task);
            spare = std::move(task);
            return written;
        };
        // Every task submitted, in order; then `failure` unless one of them failed.
        const auto drain_then = [&](EResult failure) {
            while (workers && !workers->empty()) {
                if (const EResult earlier = write_oldest(); earlier != EResult::Success)
                    return earlier;
            }
            return failure;
        };

        while (is_type(block_header, EBlockType::GCode)) {
            if (!held_whole(block_header)) {
                // Every block before it is written first, as in file order.
                if ((r = drain_then(EResult::Success)) != EResult::Success)
                    return r;
                if ((r = stream_block()) != EResult::Success)
                    return r;
            } else {
                DecodeTask task = std::move(spare);
                if ((r = read_block(task)) != EResult::Success)
                    return drain_then(r);
                if (workers) {
                    if (workers->full() && (r = write_oldest()) != EResult::Success)
                        return r;
                    workers->submit(std::move(task));
                } else {
                    if ((r = decode_and_write(task)) != EResult::Success)
                        return r;
                    spare = std::move(task);
                }
            }
            // A cancel writes nothing more: the blocks in flight are discarded.
            if (!progress.report(block_end))
                return EResult::WriteError;
            if (block_end == static_cast<uint64_t>(file_size))
                break;
            if ((r = core::read_next_block_header(&in, file_header, block_header, nullptr, 0)) != EResult::Success)
                return drain_then(r);
            // Only G-code blocks follow in a valid file; another kind ends the
            // walk, after its checksum was looked at as for every block.
            if (!is_type(block_header, EBlockType::GCode) && !cs_buffer.empty() &&
                (r = core::verify_block_checksum(&in, file_header, block_header, buffer(), cs_buffer.size())) !=
                    EResult::Success)
                return drain_then(r);
        }
        return drain_then(EResult::Success);
    }

    // Decodes `task` on this thread and writes its text. A MeatPack text is
    // decoded straight into the output's stage when it fits there, and
    // written by committing it, unless the filter dropped lines from it
    // (then the filtered copy is written over it).
    EResult decode_and_write(DecodeTask& task) {
        char* into = nullptr;
        size_t into_size = 0;
        if (core::load_le16(task.raw.data()) != static_cast<uint16_t>(core::EGCodeEncodingType::none) &&
            task.header.uncompressed_size <= STAGE_SIZE) {
            into_size = meatpack::MeatPackDecoder::max_decoded_size(task.header.uncompressed_size);
            into = output.room(into_size);
        }
        task.run(into, into_size);
        if (task.result != EResult::Success)
            return task.result;
        if (into != nullptr && task.text().data() == into)
            return output.commit(task.text().size()) ? EResult::Success : EResult::WriteError;
        return write_text(task);
    }

    EResult write_text(const DecodeTask& task) {
        return output.write(task.text()) ? EResult::Success : EResult::WriteError;
    }

    // The G-code block in hand, decoded as a stream: a checking pass, then,
    // when it succeeds, a writing pass (see the opening comment). The
    // results are those of read_block and DecodeTask::run for the block: a
    // block that does not lie in the file or cannot be read is a ReadError,
    // then the checksum is checked (when asked), then the encoding and the
    // stream. Leaves the file at the next block header.
    EResult stream_block() {
        const uint64_t stored_size = core::block_stored_size(block_header);
        const uint64_t start = static_cast<uint64_t>(block_header.position) + block_header.get_size();
        const uint64_t size = GCODE_PARAMETERS_SIZE + stored_size +
                              core::checksum_size(static_cast<core::EChecksumType>(file_header.checksum_type));
        if (start > static_cast<uint64_t>(file_size) || size > static_cast<uint64_t>(file_size) - start)
            return EResult::ReadError;
        block_end = start + size;

        auto to_output = binarize::CallSink(
            [this](const char* text, size_t count) { return output.write(std::string_view(text, count)); });
        CommandLineStream lines(to_output);
        lines.record();
        EResult r = stream_pass(start, stored_size, lines, true);
        if (r != EResult::Success)
            return r;
        lines.write();
        if ((r = stream_pass(start, stored_size, lines, false)) != EResult::Success)
            return r;
        return std::fseek(&in, static_cast<long>(block_end), SEEK_SET) == 0 ? EResult::Success : EResult::ReadError;
    }

    // One pass over the streamed block's encoding, data section and (when
    // `checking`) stored checksum, the decoded text going to `lines`. Every
    // byte is read whatever the stream does, so that a read failure comes
    // first, as when the block is read whole; then the checksum, then the
    // stream's result. WriteError when the output refused the text.
    EResult stream_pass(uint64_t start, uint64_t stored_size, CommandLineStream& lines, bool checking) {
        if (std::fseek(&in, static_cast<long>(start), SEEK_SET) != 0)
            return EResult::ReadError;
        uint8_t parameters[2];
        if (!core::read_from_file(&in, parameters, sizeof(parameters)))
            return EResult::ReadError;
        const auto checksum_type = checking && !cs_buffer.empty()
                                       ? static_cast<core::EChecksumType>(file_header.checksum_type)
                                       : core::EChecksumType::none;
        core::Checksum computed(checksum_type);
        core::append_header_bytes(computed, block_header);
        computed.append(parameters, sizeof(parameters));

        EResult decoded = stream.start(block_header, core::load_le16(parameters));
        if (piece.empty())
            piece.resize(STREAM_READ_PIECE);
        for (uint64_t left = stored_size; left > 0;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            if (!core::read_from_file(&in, piece.data(), count))
                return EResult::ReadError;
            computed.append(piece.data(), count);
            if (decoded == EResult::Success)
                decoded = stream.feed(piece.data(), count, lines);
            left -= count;
        }
        if (stream.stopped())
            return EResult::WriteError;
        if (decoded == EResult::Success)
            decoded = stream.finish();
        if (decoded == EResult::Success && !lines.finish())
            return EResult::WriteError;
        if (!checking)
            return decoded;

        core::Checksum stored(static_cast<core::EChecksumType>(file_header.checksum_type));
        if (stored.read(&in) != EResult::Success)
            return EResult::ReadError;
        if (checksum_type != core::EChecksumType::none && !computed.matches(stored))
            return EResult::InvalidChecksum;
        return decoded;
    }

    // Reads the parameters, data section and checksum of the G-code block in
    // hand into `task`, which is left at the next block header. ReadError when
    // they do not lie in the file or cannot be read.
    EResult read_block(DecodeTask& task) {
        task.header = block_header;
        task.checksum_type =
            cs_buffer.empty() ? core::EChecksumType::none : static_cast<core::EChecksumType>(file_header.checksum_type);
        const uint64_t size = GCODE_PARAMETERS_SIZE + core::block_stored_size(block_header) +
                              core::Checksum(static_cast<core::EChecksumType>(file_header.checksum_type)).get_size();
        // The file's size is known, so the bounds check needs no seeking
        // (which would also drop the stream's read buffer).
        const uint64_t start = static_cast<uint64_t>(block_header.position) + block_header.get_size();
        if (start > static_cast<uint64_t>(file_size) || size > static_cast<uint64_t>(file_size) - start)
            return EResult::ReadError;
        task.raw.resize(static_cast<size_t>(size));
        if (!core::read_from_file(&in, task.raw.data(), task.raw.size()))
            return EResult::ReadError;
        block_end = start + size;
        return EResult::Success;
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
        return output.write(line) ? EResult::Success : EResult::WriteError;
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
            if (!output.write(line))
                return EResult::WriteError;
        }
        return EResult::Success;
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
        if (!output.write(line))
            return EResult::WriteError;
        for (size_t pos = 0; pos < text.size(); pos += THUMBNAIL_LINE_LENGTH) {
            line.assign("; ").append(text, pos, THUMBNAIL_LINE_LENGTH).push_back('\n');
            if (!output.write(line))
                return EResult::WriteError;
        }
        line.assign("; ").append(name).append(" end\n;\n");
        return output.write(line) ? EResult::Success : EResult::WriteError;
    }

    FILE& in;
    StagedOutput output;
    unsigned threads;
    ProgressReporter& progress;
    long file_size;
    uint64_t block_end{0}; // offset after the G-code block read last
    std::vector<uint8_t> cs_buffer;
    binarize::PayloadStream stream; // for blocks decoded as a stream
    std::vector<uint8_t> piece;     // their stored bytes, a piece at a time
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
    ConversionOutcome outcome{
        BinaryToAscii(infile, size, outfile, verify_checksum, std::min(options.threads, MAX_THREADS), progress).run(),
        false};
    if (progress.cancelled())
        return {EResult::WriteError, true};
    return finish_output(outfile, outcome, progress);
}

EResult from_binary_to_ascii(FILE& infile, FILE& outfile, bool verify_checksum) {
    return from_binary_to_ascii(infile, outfile, verify_checksum, ConversionOptions{}).result;
}

} // namespace zantic::convert
