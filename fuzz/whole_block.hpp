// The whole-block readers' answer for one data section held in memory, for
// G-code and metadata blocks alike: the oracle that the streaming payload
// decoder is checked against, by its fuzz target and its unit tests.
#pragma once

#include "binarize/block_io.hpp"
#include "binarize/gcode_block.hpp"
#include "core/headers.hpp"

#include <string>
#include <vector>

namespace zantic::fuzz {

struct WholeBlockText {
    core::EResult result{core::EResult::Success};
    std::string text; // empty unless result is Success
};

// What GCodeBlock::read_data (a G-code block) or a metadata block's read_data
// (any other type) gives for `stored` once its encoding parameter is read:
// the result, and on success the decoded text (the INI text for metadata).
inline WholeBlockText whole_block_text(const core::BlockHeader& header, uint16_t encoding,
                                       const std::vector<uint8_t>& stored) {
    WholeBlockText out;
    if (header.type == static_cast<uint16_t>(core::EBlockType::GCode)) {
        binarize::GCodeText text;
        out.result = binarize::decode_gcode_text(header, encoding, stored.data(), stored.size(), text);
        if (out.result == core::EResult::Success)
            out.text.assign(text.text);
        return out;
    }
    if (encoding != static_cast<uint16_t>(core::EMetadataEncodingType::INI)) {
        out.result = core::EResult::InvalidMetadataEncodingType;
        return out;
    }
    std::vector<uint8_t> expanded;
    out.result = binarize::detail::expand_encoded_data(header, std::vector<uint8_t>(stored), expanded);
    if (out.result == core::EResult::Success)
        out.text.assign(expanded.begin(), expanded.end());
    return out;
}

} // namespace zantic::fuzz
