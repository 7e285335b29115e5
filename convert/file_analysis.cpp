// Program analysis of files. For a binary file the analyser reads the text of
// one G-code block at a time (lines may continue across blocks), so memory
// stays at one block; the stored metadata stands in for the comments that the
// producer recognition would read in an ASCII file. The machine limits come
// from the producer's settings before the first move is timed: for ASCII text
// from the ends of the file, where producers write them.
#include "convert/file_analysis.hpp"

#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "convert/ascii_conventions.hpp"
#include "convert/gcode_reader.hpp"
#include "core/navigation.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zantic::convert {

using core::EBlockType;
using core::EResult;

// The slicer metadata key under which the any-producer conversion keeps a
// producer's ";FLAVOR:" header line.
constexpr std::string_view FLAVOR_KEY = "FLAVOR";

namespace {

// Producers write their settings near the start (headers) or the end
// (settings dumps) of a file; these many bytes of each end are searched for
// them before the moves are timed.
constexpr long SETTINGS_HEAD_BYTES = 64l << 10;
constexpr long SETTINGS_TAIL_BYTES = 256l << 10;

// Feeds the lines of `size` bytes at `offset` to `recognizer`; a window that
// starts inside the text drops its first, partial line.
bool recognize_window(FILE& infile, long offset, long size, bool drop_first, analyse::ProducerRecognizer& recognizer) {
    std::string text(static_cast<size_t>(size), '\0');
    if (std::fseek(&infile, offset, SEEK_SET) != 0 || std::fread(text.data(), 1, text.size(), &infile) != text.size())
        return false;
    size_t pos = 0;
    if (drop_first) {
        pos = text.find('\n');
        pos = pos == std::string::npos ? text.size() : pos + 1;
    }
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        recognizer.feed_line(line);
        pos = end + 1;
    }
    return true;
}

} // namespace

bool recognize_file_ends(FILE& infile, long entry, analyse::Recognition& ends) {
    ends = analyse::Recognition{};
    if (entry < 0 || std::fseek(&infile, 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(&infile) - entry;
    analyse::ProducerRecognizer recognizer;
    bool read = size >= 0;
    if (read && size <= SETTINGS_HEAD_BYTES + SETTINGS_TAIL_BYTES) {
        read = recognize_window(infile, entry, size, false, recognizer);
    } else if (read) {
        read = recognize_window(infile, entry, SETTINGS_HEAD_BYTES, false, recognizer) &&
               recognize_window(infile, entry + size - SETTINGS_TAIL_BYTES, SETTINGS_TAIL_BYTES, true, recognizer);
    }
    if (read)
        ends = recognizer.finish();
    std::clearerr(&infile);
    return std::fseek(&infile, entry, SEEK_SET) == 0;
}

EResult analyse_ascii_file(FILE& infile, analyse::Analysis& analysis) {
    analyse::Recognition ends;
    if (!recognize_file_ends(infile, std::ftell(&infile), ends))
        return EResult::ReadError;
    analyse::ProgramAnalyser program(analyse::machine_setup(ends));
    GCodeReader reader(infile);
    if (!reader.read_lines([&](GCodeReader&, const GCodeReader::GCodeLine& line) { program.feed_line(line.text()); }))
        return EResult::ReadError;
    analysis = program.finish();
    return EResult::Success;
}

namespace {

// "<name> <version>" split at its last space when a digit follows it.
void split_producer(const std::string& producer, analyse::Recognition& r) {
    // With "Some Slicer 2.7.1" the last space is followed by '2', giving the name "Some Slicer"
    // and the version "2.7.1". With "Some Slicer" it is followed by 'S', so the whole text is the
    // name and the version is not set. The size test keeps a trailing space from being taken for a
    // split.
    const size_t space = producer.rfind(' ');
    if (space != std::string::npos && space + 1 < producer.size() && producer[space + 1] >= '0' &&
        producer[space + 1] <= '9') {
        r.producer_name = producer.substr(0, space);
        r.producer_version = producer.substr(space + 1);
    } else {
        r.producer_name = producer;
    }
}

} // namespace

EResult analyse_binary_file(FILE& infile, analyse::Analysis& analysis) {
    std::rewind(&infile);
    EResult r = core::is_valid_binary_gcode(&infile, true, nullptr, 0);
    if (r != EResult::Success)
        return r;
    if (std::fseek(&infile, 0, SEEK_END) != 0)
        return EResult::ReadError;
    const long file_size = std::ftell(&infile);
    std::rewind(&infile);
    core::FileHeader file_header;
    if ((r = core::read_header(&infile, file_header, nullptr)) != EResult::Success)
        return r;

    // Made at the first G-code block, when the slicer metadata (which comes
    // first) has given the machine limits.
    std::optional<analyse::GCodeAnalyser> gcode;
    analyse::Recognition recognition;
    core::BlockHeader block_header;
    binarize::GCodeBlock block;
    for (long position = std::ftell(&infile); position >= 0 && position < file_size; position = std::ftell(&infile)) {
        if ((r = core::read_next_block_header(&infile, file_header, block_header, nullptr, 0)) != EResult::Success)
            return r;
        switch (static_cast<EBlockType>(block_header.type)) {
        case EBlockType::GCode:
            block.raw_data.clear();
            if ((r = block.read_data(&infile, file_header, block_header)) != EResult::Success)
                return r;
            if (!gcode) {
                gcode.emplace(analyse::machine_setup(recognition));
                // A volumetric flavour of the slicer metadata (which comes
                // first) applies before the moves.
                analyse::prepare_analyser(*gcode, recognition);
            }
            gcode->feed_text(block.raw_data);
            break;
        case EBlockType::FileMetadata: {
            binarize::FileMetadataBlock metadata;
            if ((r = metadata.read_data(&infile, file_header, block_header)) != EResult::Success)
                return r;
            for (const auto& [key, value] : metadata.raw_data) {
                if (key == PRODUCER_KEY && recognition.producer_name.empty())
                    split_producer(value, recognition);
                else if (key == PRODUCED_ON_KEY)
                    recognition.produced_on = value;
            }
            break;
        }
        case EBlockType::SlicerMetadata: {
            binarize::SlicerMetadataBlock metadata;
            if ((r = metadata.read_data(&infile, file_header, block_header)) != EResult::Success)
                return r;
            for (auto& entry : metadata.raw_data) {
                // The flavour line of the producer's header (Cura's ";FLAVOR:").
                if (entry.first == FLAVOR_KEY && recognition.flavour.empty())
                    recognition.flavour = entry.second;
                recognition.settings.push_back(std::move(entry));
            }
            break;
        }
        default:
            if ((r = core::skip_block(&infile, file_header, block_header)) != EResult::Success)
                return r;
            break;
        }
    }
    if (!gcode)
        gcode.emplace(analyse::machine_setup(recognition));
    analysis = analyse::Analysis{};
    analysis.figures = gcode->finish();
    analysis.machine = gcode->machine();
    analysis.recognition = std::move(recognition);
    analyse::complete_analysis(analysis);
    return EResult::Success;
}

} // namespace zantic::convert
