// The G-code lines the ASCII output keeps: every line of a decoded block
// whose normalised text is not empty.
#pragma once

#include "binarize/payload_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {

// True when the line [begin, end) (without its LF) has an empty normalised
// text: blanks, an optional ';', blanks. The first pass of ASCII to binary
// extracts such lines, so the ASCII output leaves them out too.
bool is_blank_line(const char* begin, const char* end);

// The lines of `src` that are not blank (is_blank_line), each followed by
// one LF. When every line is kept and `src` is empty or ends with an LF, the
// result is `src` itself, without a copy; otherwise it is built in
// `scratch`, which is cleared first. Valid while both strings live unchanged.
std::string_view keep_command_lines(std::string_view src, std::string& scratch);

// keep_command_lines for a text that arrives in pieces (a block decoded as a
// stream): the same bytes for any split of the text, with memory bounded by
// a constant whatever the lines' lengths.
//
// Whether a line is blank is known only at its end or at its first byte that
// is neither a blank nor its first ';'; until then its beginning is held.
// A line whose beginning outgrows `held_limit` bytes cannot be held: its fate
// is known only by reading on. So the text is filtered twice: a recording
// pass writes nothing and notes the fate of each such line (one bit per
// held_limit bytes of text at most), and the writing pass that follows, over
// the same text, writes the kept lines, taking those fates from the notes.
// Both passes see the text through take() (the stream is a TextSink) and end
// it with finish().
class CommandLineStream final : public binarize::TextSink {
public:
    static constexpr size_t HELD_LINE_LIMIT = size_t{64} << 10;

    // `out` receives the kept text in the writing pass (pieces of at most
    // the size of a piece taken, or of held_limit bytes).
    explicit CommandLineStream(binarize::TextSink& out, size_t held_limit = HELD_LINE_LIMIT);

    // Starts the recording pass over a text; forgets earlier notes.
    void record();
    // Starts the writing pass over the text just recorded.
    void write();

    // The next piece of the text. False when `out` refused a piece.
    bool take(const char* text, size_t size) override;
    // The end of the text: a kept last line without LF gets one. False when
    // `out` refused it.
    bool finish();

private:
    enum class Line : uint8_t { Start, Held, Long, Kept, Dropped };

    bool emit(const char* text, size_t size);
    bool resolve_held(bool kept);
    bool flush_run(const char* upto);

    binarize::TextSink& out;
    const size_t held_limit;
    bool writing{false};
    Line line{Line::Start};
    bool semicolon{false}; // the held beginning holds its ';'
    std::string held;      // the held beginning (writing pass)
    size_t held_count{0};
    std::vector<bool> long_kept; // the fate of each long-held line, in order
    size_t next_note{0};
    const char* run{nullptr}; // start of the kept text of this piece not yet written
};

} // namespace zantic::convert
