// MeatPack encoder: cleans G-code lines and packs them into 4-bit codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zantic::binarize {

class MeatPackEncoder {
public:
    enum Flags : uint8_t {
        OmitWhitespace = 1,
        RemoveComments = 2,
    };

    explicit MeatPackEncoder(uint8_t flags);

    // Appends the EnablePacking signal and, with OmitWhitespace, the
    // EnableNoSpaces signal, and marks packing as active. The code tables are
    // constants chosen by the OmitWhitespace flag, so nothing is built here.
    void initialize(std::vector<uint8_t>& out);

    // Appends the packed form of one line (normally ending with its LF; the
    // last line of a text may lack it). Comment lines are kept raw (behind a
    // DisablePacking signal) unless RemoveComments is set; blank lines, lines
    // starting with ';', LF or CR and one-byte lines append nothing. In a
    // G-line that carries '*', the text from the first '*' on is replaced by
    // '*' and the decimal XOR of the bytes before it.
    void encode_line(std::string_view line, std::vector<uint8_t>& out);

    // With RemoveComments appends the ResetAll signal; otherwise nothing.
    void finalize(std::vector<uint8_t>& out);

private:
    // Packs `n` bytes of `text` in pairs, the last byte paired with a line
    // end when `n` is odd; with `add_line_end` a line end is packed after
    // the text. Writes the EnablePacking signal first when packing is off.
    void pack(const uint8_t* text, size_t n, bool add_line_end, std::vector<uint8_t>& out);

    uint8_t flags;
    bool packing_active{false};
    std::vector<uint8_t> scratch; // normalised G-line, reused between lines
};

} // namespace zantic::binarize
