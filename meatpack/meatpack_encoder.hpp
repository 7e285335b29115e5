// MeatPack encoder: cleans G-code lines and packs them into 4-bit codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

    // Encodes a whole text line by line, as the G-code block writer splits it:
    // each line is the bytes up to and including its LF, the rest of the text
    // is the last line. Equal to encode_line over those lines, appended in
    // one step. When a line is refused (0xFF), nothing at all is appended,
    // the packing state is as it was and the result is false.
    bool encode_text(std::string_view text, std::vector<uint8_t>& out);

    // With RemoveComments appends the ResetAll signal; otherwise nothing.
    void finalize(std::vector<uint8_t>& out);

private:
    // Writes the encoded line to `o`, which has room for
    // max_encoded_size(line size) bytes, and returns the end of what it
    // wrote; nullptr (nothing written, state unchanged) when refused.
    // `readable` (at least n) bytes from `line` on may be read: a wide scan
    // may look past the line end, never past that.
    uint8_t* encode_line_to(const uint8_t* line, size_t n, size_t readable, uint8_t* o);
    // The general cleaning path (every line that is not a plain G-line).
    uint8_t* encode_general_line_to(const uint8_t* line, size_t n, uint8_t* o);
    // A line that starts with 'G' and a digit, in one pass.
    uint8_t* encode_gline_to(const uint8_t* line, size_t n, size_t readable, uint8_t* o);
    // The folding, space-dropping scan of a G-line up to its first stop
    // character; see the source.
    size_t scan_gline(const uint8_t* line, size_t wide_limit, size_t limit, uint8_t* s, size_t& i) const;
    // A G-line of a text normalised into a run of lines that are packed
    // together: the text bytes it took and the run bytes it wrote; consumed
    // 0 when it does not fit in `room` run bytes, REFUSED_LINE for 0xFF.
    struct RunLine {
        size_t consumed;
        size_t written;
    };
    static constexpr size_t REFUSED_LINE = SIZE_MAX;
    RunLine gline_to_run(const uint8_t* line, size_t left, size_t room, uint8_t* s) const;
    // Packs `n` bytes of `text` in pairs, the last byte paired with a line
    // end when `n` is odd; with `add_line_end` a line end is packed after
    // the text. Writes the EnablePacking signal first when packing is off.
    // `padded`: the text ends with a line end, is followed by another and
    // 16 readable bytes from its end on (the scratch buffer).
    uint8_t* pack_to(const uint8_t* text, size_t n, bool add_line_end, bool padded, uint8_t* o);
    // Room for `more` bytes after the first `used` bytes of the output
    // buffer, which keeps what it holds.
    uint8_t* room(size_t used, size_t more);
    uint8_t* normalised(size_t n); // the G-line scratch buffer, n bytes or more

    uint8_t flags;
    bool wide;    // the 16-byte packing (SSE2) rather than the portable loop
    bool compact; // the 16-byte G-line scan (SSSE3) rather than the portable loop
    bool packing_active{false};
    // Neither buffer is cleared: every byte read from them was written first.
    std::unique_ptr<uint8_t[]> output; // encoded bytes before they are appended
    size_t output_capacity{0};
    std::unique_ptr<uint8_t[]> scratch; // normalised G-line, reused between lines
    size_t scratch_capacity{0};
};

} // namespace zantic::meatpack
