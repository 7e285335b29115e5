// Fuzz target: G-code text through a G-code block and back: encoded (none,
// MeatPack, MeatPack with comments), compressed as the input picks, written,
// read and decoded.
//
// Parameters: encoding, compression, checksum type. Payload: the text.
// Properties:
// - encoding none, and any text holding a 0xFF byte (which MeatPack cannot
//   carry), comes back byte for byte;
// - MeatPack gives the normalised text: every command line survives with its
//   characters, only blanks, comments, blank lines and letter case of G-lines
//   may change, as the model below says line by line;
// - the normalised text is a fixed point: a second trip returns it unchanged.
#include "binarize/gcode_block.hpp"
#include "core/gcode_text.hpp"
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace zantic;

std::string round_trip(const std::string& text, core::EGCodeEncodingType encoding, core::ECompressionType compression,
                       core::EChecksumType checksum) {
    fuzz::MemoryOutput out;
    const core::FileHeader file_header{core::MAGIC, 1, static_cast<uint16_t>(checksum)};
    FUZZ_CHECK(file_header.write(out.file()) == core::EResult::Success);
    binarize::GCodeBlock block;
    block.encoding_type = static_cast<uint16_t>(encoding);
    block.raw_data = text;
    FUZZ_CHECK(block.write(out.file(), compression, checksum) == core::EResult::Success);
    const std::vector<uint8_t> bytes = out.bytes();

    fuzz::MemoryInput in(bytes);
    core::FileHeader read_file_header;
    FUZZ_CHECK(core::read_header(in.file(), read_file_header, nullptr) == core::EResult::Success);
    core::BlockHeader block_header;
    std::vector<uint8_t> cs_buffer(64);
    FUZZ_CHECK(core::read_next_block_header(in.file(), read_file_header, block_header, cs_buffer.data(),
                                            cs_buffer.size()) == core::EResult::Success);
    binarize::GCodeBlock read;
    FUZZ_CHECK(read.read_data(in.file(), read_file_header, block_header) == core::EResult::Success);
    return read.raw_data;
}

using core::is_blank;

// The comparable form of one line of text: blanks removed, x, g and e in
// upper case (G-lines fold them), and the text from a '*' on dropped (G-lines
// get a fresh checksum there).
std::string comparable(std::string_view line) {
    std::string out;
    for (const char c : line) {
        if (c == '*')
            break;
        if (is_blank(c))
            continue;
        out.push_back(c == 'x' || c == 'g' || c == 'e' ? static_cast<char>(std::toupper(c)) : c);
    }
    return out;
}

// The non-empty comparable lines of a text.
std::vector<std::string> comparable_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (std::string line = comparable(text.substr(pos, end - pos)); !line.empty())
            lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

// What MeatPack keeps of a text, line by line (a line with its LF): a line
// starting with ';' whole when comments are kept; nothing of a line starting
// with ';' otherwise, nor of a lone final character, nor of one whose part
// before its first ';' is blank or starts with CR or LF after its blanks; of
// any other line that part.
std::string kept_text(std::string_view text, bool keep_comments) {
    std::string kept;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        const std::string_view line = text.substr(pos, next - pos);
        pos = next;
        if (line[0] == ';') {
            if (keep_comments)
                kept.append(line).append(line.back() == '\n' ? "" : "\n");
            continue;
        }
        const std::string_view command = line.substr(0, line.find(';'));
        const size_t start = command.find_first_not_of(" \t");
        if (line.size() < 2 || start == std::string_view::npos || command[start] == '\r' || command[start] == '\n')
            continue;
        kept.append(command).append("\n");
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto encoding = static_cast<core::EGCodeEncodingType>(input.take_choice(3));
    const auto compression = static_cast<core::ECompressionType>(input.take_choice(4));
    const auto checksum = static_cast<core::EChecksumType>(input.take_choice(2));
    const std::string text(input.rest_text());

    const std::string once = round_trip(text, encoding, compression, checksum);
    if (encoding == core::EGCodeEncodingType::none || text.find('\xff') != std::string::npos) {
        FUZZ_CHECK(once == text);
        return 0;
    }
    const bool keep_comments = encoding == core::EGCodeEncodingType::MeatPackComments;
    FUZZ_CHECK(comparable_lines(once) == comparable_lines(kept_text(text, keep_comments)));
    FUZZ_CHECK(round_trip(once, encoding, compression, checksum) == once);
    return 0;
}
