// Program analysis of files. For a binary file the analyser reads the text of
// one G-code block at a time (lines may continue across blocks), so memory
// stays at one block; the stored metadata stands in for the comments that the
// producer recognition would read in an ASCII file.
#include "convert/file_analysis.hpp"

#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "convert/ascii_conventions.hpp"
#include "convert/gcode_reader.hpp"
#include "core/navigation.hpp"

namespace zantic::convert {

using core::EBlockType;
using core::EResult;

// `analysis` is assigned only once the whole input has been read, so a read error leaves the
// caller's value as it was.
EResult analyse_ascii_file(FILE& infile, analyse::Analysis& analysis) {
    analyse::ProgramAnalyser program;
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

    analyse::GCodeAnalyser gcode;
    analyse::Recognition recognition;
    core::BlockHeader block_header;
    binarize::GCodeBlock block;
    // Each turn starts at a block header, so every case below must consume its block's payload, by
    // reading or by skipping it, before the position is taken again.
    for (long position = std::ftell(&infile); position >= 0 && position < file_size; position = std::ftell(&infile)) {
        if ((r = core::read_next_block_header(&infile, file_header, block_header, nullptr, 0)) != EResult::Success)
            return r;
        switch (static_cast<EBlockType>(block_header.type)) {
        case EBlockType::GCode:
            // One block object serves all G-code blocks; clearing it here keeps the text of the
            // previous block from being fed twice.
            block.raw_data.clear();
            if ((r = block.read_data(&infile, file_header, block_header)) != EResult::Success)
                return r;
            gcode.feed_text(block.raw_data);
            break;
        case EBlockType::FileMetadata: {
            binarize::FileMetadataBlock metadata;
            if ((r = metadata.read_data(&infile, file_header, block_header)) != EResult::Success)
                return r;
            for (const auto& [key, value] : metadata.raw_data) {
                // The first producer entry with a non-empty name wins, also across several
                // metadata blocks, while for PRODUCED_ON_KEY the last entry wins.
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
            // Settings of several blocks are appended in file order and duplicate keys are kept.
            // The entries can be moved because `metadata` ends with this case.
            for (auto& entry : metadata.raw_data)
                recognition.settings.push_back(std::move(entry));
            break;
        }
        default:
            if ((r = core::skip_block(&infile, file_header, block_header)) != EResult::Success)
                return r;
            break;
        }
    }
    // Every error return lies above, so a failed call leaves `analysis` untouched; the reset drops
    // whatever an earlier use left in it.
    analysis = analyse::Analysis{};
    analysis.figures = gcode.finish();
    analysis.recognition = std::move(recognition);
    // Comes last because it needs both parts: the figures depend on the filament diameter and
    // density found in the recognition's settings.
    analyse::complete_analysis(analysis);
    return EResult::Success;
}

} // namespace zantic::convert
