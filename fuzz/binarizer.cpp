// Fuzz target: the incremental writer as the user layer drives it: metadata
// pairs, then G-code text handed over in pieces of any size, with a block
// size limit and a configuration from the input.
//
// Parameters: G-code encoding, G-code compression, checksum type, the block
// size limit (64 * n bytes, at least 64) and the piece size (pieces end at
// line ends, as the writer requires). Payload: lines
// of "key=value" for each of the three required metadata blocks up to a NUL,
// then the G-code text.
// Properties: once the writer accepts everything, the file passes the full
// validity check and, stored unencoded, its G-code blocks hold exactly the
// text handed over; a refusal is one of the documented results.
#include "binarize/binarizer.hpp"
#include "binarize/gcode_block.hpp"
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zantic;

// The pairs of the "key=value" lines of `text`.
binarize::MetadataPairs pairs_of(std::string_view text) {
    binarize::MetadataPairs pairs;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        lf = lf == std::string_view::npos ? text.size() : lf;
        const std::string_view line = text.substr(at, lf - at);
        if (const size_t eq = line.find('='); eq != std::string_view::npos)
            pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        at = lf + 1;
    }
    return pairs;
}

// The G-code text of every G-code block of `file`, in order.
std::string gcode_of(const std::vector<uint8_t>& file) {
    fuzz::MemoryInput in(file);
    core::FileHeader file_header;
    FUZZ_CHECK(core::read_header(in.file(), file_header, nullptr) == core::EResult::Success);
    std::string text;
    for (;;) {
        core::BlockHeader block_header;
        if (core::read_next_block_header(in.file(), file_header, block_header, nullptr, 0) != core::EResult::Success)
            break;
        if (block_header.type == static_cast<uint16_t>(core::EBlockType::GCode)) {
            binarize::GCodeBlock block;
            FUZZ_CHECK(block.read_data(in.file(), file_header, block_header) == core::EResult::Success);
            text += block.raw_data;
        } else {
            FUZZ_CHECK(core::skip_block_content(in.file(), file_header, block_header) == core::EResult::Success);
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    binarize::BinarizerConfig config;
    config.gcode_encoding = static_cast<core::EGCodeEncodingType>(input.take_choice(3));
    config.compression.gcode = static_cast<core::ECompressionType>(input.take_choice(4));
    config.checksum = static_cast<core::EChecksumType>(input.take_choice(2));
    const uint64_t limit = 64 * (1 + uint64_t{input.take_byte()});
    const size_t piece = 1 + input.take_byte() * 8;

    std::string_view rest = input.rest_text();
    const size_t nul = rest.find('\0');
    const std::string_view metadata = rest.substr(0, nul);
    const std::string_view gcode = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

    binarize::Binarizer binarizer;
    binarizer.set_enabled(true);
    binarizer.set_max_gcode_cache_size(limit);
    binarize::BinaryData& blocks = binarizer.get_binary_data();
    blocks.printer_metadata.raw_data = pairs_of(metadata);
    blocks.print_metadata.raw_data = blocks.printer_metadata.raw_data;
    blocks.slicer_metadata.raw_data = blocks.printer_metadata.raw_data;

    fuzz::MemoryOutput out;
    if (binarizer.initialize(*out.file(), config) != core::EResult::Success) {
        FUZZ_CHECK(blocks.printer_metadata.raw_data.empty());
        return 0;
    }
    // Pieces of whole lines: at least `piece` bytes, up to the next line end.
    for (size_t at = 0; at < gcode.size();) {
        const size_t lf = gcode.find('\n', std::min(gcode.size(), at + piece) - 1);
        const size_t end = lf == std::string_view::npos ? gcode.size() : lf + 1;
        const core::EResult appended = binarizer.append_gcode(gcode.substr(at, end - at));
        // Refused: a rest without a line end, or a line longer than a block.
        if (appended != core::EResult::Success) {
            FUZZ_CHECK(appended == core::EResult::WriteError);
            return 0;
        }
        at = end;
    }
    if (binarizer.finalize() != core::EResult::Success)
        return 0;
    const std::vector<uint8_t> file = out.bytes();
    fuzz::MemoryInput written(file);
    std::vector<uint8_t> cs_buffer(256);
    FUZZ_CHECK(core::is_valid_binary_gcode(written.file(), true, cs_buffer.data(), cs_buffer.size()) ==
               core::EResult::Success);
    if (config.gcode_encoding == core::EGCodeEncodingType::none)
        FUZZ_CHECK(gcode_of(file) == gcode);
    return 0;
}
