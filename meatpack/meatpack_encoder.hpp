// MeatPack encoder: cleans G-code lines and packs them into 4-bit codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zantic::meatpack {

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
    // DisablePacking signal) unless RemoveComments is set. A line that is
    // empty, starts with ';', is a single byte, or after cutting its comment
    // and trimming its blanks is empty or starts with LF or CR appends
    // nothing. In a G-line that carries '*', the text from the first '*' on
    // is replaced by '*' and the decimal XOR of the bytes before it.
    //
    // The stream cannot carry the byte 0xFF (two in a row read as a signal),
    // so the text must not hold it: a line that would put a 0xFF into the
    // stream is refused, appends nothing and returns false. Every other line
    // returns true. A caller with 0xFF in its text stores it unencoded.
    bool encode_line(std::string_view line, std::vector<uint8_t>& out);

    // With RemoveComments appends the ResetAll signal; otherwise nothing.
    void finalize(std::vector<uint8_t>& out);

private:
    // Packs `n` bytes of `text` in pairs, the last byte paired with a line
    // end when `n` is odd; with `add_line_end` a line end is packed after
    // the text. Writes the EnablePacking signal first when packing is off.
    // False, with `out` and the packing state as they were, when the text
    // holds 0xFF.
    bool pack(const uint8_t* text, size_t n, bool add_line_end, std::vector<uint8_t>& out);

    uint8_t flags;
    bool packing_active{false};
    std::vector<uint8_t> scratch; // normalised G-line, reused between lines
};

} // namespace zantic::meatpack
