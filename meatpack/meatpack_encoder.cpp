// MeatPack encoder: line cleaning (cut, trim, G-line normalisation) and the
// pair packing of 4-bit codes with escaped whole bytes.
//
// Plain rule, per line (the test support keeps it, step by step, as the
// oracle): a kept comment goes out raw; otherwise cut at the first ';', trim
// spaces and tabs at both ends, skip what is empty or starts with LF or CR;
// a G-line (its first 'G' is followed by a digit) is case-folded, loses its
// spaces, gets its '*' checksum recomputed and one more line end; then the
// text is packed in pairs. The stream this produces is a file format: every
// byte must stay as the plain rule makes it.
//
// Fast path: almost every line of sliced G-code starts with 'G' and a digit,
// so it is a G-line with nothing to trim in front. scan_gline folds, drops
// spaces and looks for ';', '*', LF and 0xFF in one pass over the line into
// the scratch buffer; only the character that stops the pass decides what
// follows (cut and trim the tabs left at the end, the checksum, the line
// end, or refusal). Everything else takes encode_general_line_to, the rule
// as written. Packing is branch-free: each pair writes its packed byte and
// both characters, and the output position advances by 1 plus one per
// escaped character, so later pairs overwrite what was not needed.
//
// Whole texts: encode_text normalises consecutive G-lines side by side into
// a run in the scratch buffer, each padded to an even length with a line end
// (the partner its odd last character would get), and packs the run in one
// go when another kind of line comes, the run is full, or the text ends.
// Pairs never straddle two lines, so the packed run is the lines' packed
// forms one after the other; the scan of a G-line also finds its line end.
// With the compacting scan below, the common G-lines (an LF before any ';',
// '*' or 0xFF) go into the run in one loop over the text, without a call
// per line; any other line leaves that loop for the line-by-line code.
//
// Wide paths (meatpack/x86/meatpack_encoder_impl.hpp, included below the
// portable pair). The G-line scan (SSSE3 and POPCNT, checked at run time) takes
// 16 bytes per step: fold them, mark the spaces and the stop characters,
// and gather the kept bytes of each 8-byte half to its front with one byte
// shuffle, storing both halves one after the other. Packing (SSE2, part of
// every x86-64 CPU) computes the codes and packed bytes of 16 characters at
// once, placing escaped characters behind their pair's byte. Both give
// exactly the bytes of the portable loops, which run when the CPU lacks the
// instructions or ZANTIC_FORCE_PORTABLE is set (the tests run both).
//
// Bounds: the normalised text of an n-byte line is at most n + 4 bytes
// (the '*', three checksum digits and the line end replace at least the
// '*'; a G-line without '*' gains at most one line end beyond the one it
// may have, a non-G-line at most one). Pairs are at most three bytes, and a
// line adds at most one three-byte signal, so max_encoded_size bounds what
// one line (or one run) writes, including the unneeded bytes a pair stores
// past its end and the WIDE_OVERSHOOT bytes a wide group stores past its
// end. The scratch buffer holds the normalised text, a partner line end and
// WIDE bytes that the wide steps may read or store behind it; the run's
// bounds are at RUN_CAPACITY below.
#include "meatpack/meatpack_encoder.hpp"

#include "core/cpu_features.hpp"
#include "core/gcode_text.hpp"
#include "core/portable_switch.hpp"
#include "meatpack/meatpack_signals.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace zantic::meatpack {

namespace {

constexpr size_t SIGNAL_SIZE = 3;           // two signal bytes and a command
constexpr size_t MAX_PAIR_SIZE = 3;         // packed byte and two whole bytes
constexpr size_t MAX_NORMALISED_GROWTH = 4; // see Bounds above
constexpr size_t CHECKSUM_ROOM = 5;         // '*', three digits, line end
constexpr size_t FIRST_OUTPUT_SIZE = 1024;  // smallest output buffer

constexpr size_t WIDE = 16;                 // bytes per step of the wide scan and packing
constexpr size_t WIDE_OVERSHOOT = WIDE / 2; // bytes wide packing may store past its end

// A run of G-lines normalised side by side in the scratch buffer: a line is
// scanned only while it stays within RUN_CAPACITY bytes of the run's start,
// and its end adds at most LINE_TAIL_ROOM more bytes (the '*', three checksum
// digits and the line end, plus the partner that pads it to an even length).
// The run buffer holds that, and WIDE bytes that the last group of the wide
// packing reads behind it.
constexpr size_t RUN_CAPACITY = 8192;
constexpr size_t LINE_TAIL_ROOM = CHECKSUM_ROOM + 1;
constexpr size_t RUN_SCRATCH = RUN_CAPACITY + LINE_TAIL_ROOM + WIDE;

constexpr size_t max_encoded_size(size_t n) {
    return SIGNAL_SIZE + MAX_PAIR_SIZE * ((n + MAX_NORMALISED_GROWTH + 1) / 2) + WIDE_OVERSHOOT;
}

// Code 15 is the escape; in the code table below it marks a byte that is not
// packable, so one lookup answers both "is it packable" and "which code".

using CodeTable = std::array<uint8_t, 256>;

constexpr CodeTable make_code_table(bool omit_whitespace) {
    CodeTable t{};
    for (auto& c : t)
        c = ESCAPE;
    for (uint8_t d = 0; d < 10; ++d)
        t[static_cast<uint8_t>('0' + d)] = d;
    t['.'] = 10;
    t[omit_whitespace ? 'E' : ' '] = 11;
    t[LINE_END] = 12;
    t['G'] = 13;
    t['X'] = 14;
    return t;
}

// Case folding of G-lines: x -> X, g -> G and, without spaces, e -> E.
constexpr CodeTable make_fold_table(bool omit_whitespace) {
    CodeTable t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i);
    if (omit_whitespace)
        t['e'] = 'E';
    t['x'] = 'X';
    t['g'] = 'G';
    return t;
}

// What the one-pass scan of a G-line does with a byte, in one lookup: the
// low byte is the folded character, KEEP says it stays (it is not a space),
// STOP that it ends the scan (';', '*', LF, 0xFF).
using ScanTable = std::array<uint16_t, 256>;
constexpr uint16_t KEEP = 0x100;
constexpr uint16_t STOP = 0x200;

constexpr ScanTable make_scan_table(bool omit_whitespace) {
    const CodeTable fold = make_fold_table(omit_whitespace);
    ScanTable t{};
    for (size_t c = 0; c < t.size(); ++c)
        t[c] = static_cast<uint16_t>(fold[c] | (c == ' ' ? 0 : KEEP));
    for (const uint8_t stop : {uint8_t{';'}, uint8_t{'*'}, LINE_END, SIGNAL_BYTE})
        t[stop] |= STOP;
    return t;
}

// The parts of a pair byte and the escape flag, one lookup each.
constexpr CodeTable make_high_code_table(bool omit_whitespace) {
    CodeTable t = make_code_table(omit_whitespace);
    for (auto& c : t)
        c = static_cast<uint8_t>(c << 4);
    return t;
}

constexpr CodeTable make_escaped_table(bool omit_whitespace) {
    CodeTable t = make_code_table(omit_whitespace);
    for (auto& c : t)
        c = c == ESCAPE ? 1 : 0;
    return t;
}

// The lookup tables depend only on the OmitWhitespace bit. They are
// constants, one per setting, so no encoder ever rebuilds shared state and
// every encoder sees the tables its own flags select.
constexpr CodeTable CODES[2] = {make_code_table(false), make_code_table(true)};
constexpr CodeTable HIGH_CODES[2] = {make_high_code_table(false), make_high_code_table(true)};
constexpr CodeTable ESCAPED[2] = {make_escaped_table(false), make_escaped_table(true)};
constexpr CodeTable FOLD[2] = {make_fold_table(false), make_fold_table(true)};
constexpr ScanTable SCAN[2] = {make_scan_table(false), make_scan_table(true)};

// The tables one pack uses.
struct PairTables {
    const uint8_t* low;
    const uint8_t* high;
    const uint8_t* escaped;
};

uint8_t* put_signal(uint8_t* o, uint8_t command) {
    o[0] = SIGNAL_BYTE;
    o[1] = SIGNAL_BYTE;
    o[2] = command;
    return o + SIGNAL_SIZE;
}

void append_signal(std::vector<uint8_t>& out, uint8_t command) {
    uint8_t signal[SIGNAL_SIZE];
    put_signal(signal, command);
    out.insert(out.end(), signal, signal + SIGNAL_SIZE);
}

using core::is_blank;
using core::is_digit;

// A G-line is text whose first 'G' is followed by a digit.
bool is_gline(const uint8_t* text, size_t n) {
    const void* g = std::memchr(text, 'G', n);
    if (g == nullptr)
        return false;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(g) - text);
    return at + 1 < n && is_digit(text[at + 1]);
}

// '*' and the decimal XOR of the k bytes before it.
size_t put_checksum(uint8_t* s, size_t k) {
    uint8_t x = 0;
    for (size_t i = 0; i < k; ++i)
        x = static_cast<uint8_t>(x ^ s[i]);
    s[k++] = '*';
    if (x >= 100)
        s[k++] = static_cast<uint8_t>('0' + x / 100);
    if (x >= 10)
        s[k++] = static_cast<uint8_t>('0' + x / 10 % 10);
    s[k++] = static_cast<uint8_t>('0' + x % 10);
    return k;
}

// One pair, code(c1) | code(c2) << 4, then c1 when it is escaped, then c2
// when it is. Stores all three bytes and advances past those that count.
inline uint8_t* put_pair(uint8_t* o, const PairTables& t, uint8_t c1, uint8_t c2) {
    o[0] = static_cast<uint8_t>(t.low[c1] | t.high[c2]);
    o[1] = c1;
    o += 1 + t.escaped[c1];
    o[0] = c2;
    return o + t.escaped[c2];
}

} // namespace

} // namespace zantic::meatpack

#include "meatpack/x86/meatpack_encoder_impl.hpp"

namespace zantic::meatpack {

namespace {

bool wide_available() {
    static const bool available = ZANTIC_MEATPACK_WIDE && !core::portable_forced();
    return available;
}

bool compact_available() {
#if ZANTIC_MEATPACK_COMPACT
    static const bool available = wide_available() && core::cpu_has(core::X86_SSSE3 | core::X86_POPCNT);
    return available;
#else
    return false;
#endif
}

} // namespace

MeatPackEncoder::MeatPackEncoder(uint8_t flags_)
    : flags(flags_), wide(wide_available()), compact(compact_available()) {}

void MeatPackEncoder::initialize(std::vector<uint8_t>& out) {
    append_signal(out, ENABLE_PACKING);
    if (flags & OmitWhitespace)
        append_signal(out, ENABLE_NO_SPACES);
    packing_active = true;
}

void MeatPackEncoder::finalize(std::vector<uint8_t>& out) {
    if (flags & RemoveComments) {
        append_signal(out, RESET_ALL);
        packing_active = false;
    }
}

uint8_t* MeatPackEncoder::room(size_t used, size_t more) {
    if (output_capacity - used < more || output == nullptr) {
        size_t capacity = output_capacity < FIRST_OUTPUT_SIZE ? FIRST_OUTPUT_SIZE : output_capacity;
        while (capacity - used < more)
            capacity *= 2;
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        if (used > 0)
            std::memcpy(grown.get(), output.get(), used);
        output = std::move(grown);
        output_capacity = capacity;
    }
    return output.get() + used;
}

uint8_t* MeatPackEncoder::normalised(size_t n) {
    if (scratch_capacity < n) {
        scratch.reset(new uint8_t[n]()); // cleared once: wide packing reads past the text
        scratch_capacity = n;
    }
    return scratch.get();
}

bool MeatPackEncoder::encode_line(std::string_view line, std::vector<uint8_t>& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    uint8_t* begin = room(0, max_encoded_size(line.size()));
    uint8_t* end = encode_line_to(bytes, line.size(), line.size(), begin);
    if (end == nullptr)
        return false;
    out.insert(out.end(), begin, end);
    return true;
}

bool MeatPackEncoder::encode_text(std::string_view text, std::vector<uint8_t>& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const bool was_active = packing_active;
    room(0, text.size() + text.size() / 2); // room for typical text at once
    size_t used = 0;
    uint8_t* run = normalised(RUN_SCRATCH);
    size_t run_size = 0;
    // Packs the run after what was encoded before it.
    const auto pack_run = [&] {
        uint8_t* o = room(used, max_encoded_size(run_size));
        used = static_cast<size_t>(pack_to(run, run_size, false, true, o) - output.get());
        run_size = 0;
    };
    size_t pos = 0;
    while (pos < text.size()) {
#if ZANTIC_MEATPACK_COMPACT
        if (compact) {
            run_glines_compact(bytes, text.size(), flags & OmitWhitespace, run, RUN_CAPACITY, pos, run_size);
            if (pos == text.size())
                break;
        }
#endif
        const uint8_t* const line = bytes + pos;
        const size_t left = text.size() - pos;
        if (left >= 2 && line[0] == 'G' && is_digit(line[1])) {
            // A line's end may take the run past RUN_CAPACITY: no room then.
            const size_t run_room = run_size < RUN_CAPACITY ? RUN_CAPACITY - run_size : 0;
            const RunLine added = gline_to_run(line, left, run_room, run + run_size);
            if (added.consumed == REFUSED_LINE) {
                packing_active = was_active;
                return false;
            }
            if (added.consumed > 0) {
                run_size += added.written;
                pos += added.consumed;
                continue;
            }
            if (run_size > 0) { // the line may fit an empty run
                pack_run();
                continue;
            }
            // Longer than a run holds: the line on its own below.
        }
        if (run_size > 0)
            pack_run();
        const void* lf = std::memchr(line, LINE_END, left);
        const size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - line) + 1 : left;
        uint8_t* o = room(used, max_encoded_size(n));
        const uint8_t* end = encode_line_to(line, n, left, o);
        if (end == nullptr) {
            packing_active = was_active;
            return false;
        }
        used = static_cast<size_t>(end - output.get());
        run = normalised(RUN_SCRATCH); // the line may have grown the buffer
        pos += n;
    }
    if (run_size > 0)
        pack_run();
    out.insert(out.end(), output.get(), output.get() + used);
    return true;
}

uint8_t* MeatPackEncoder::encode_line_to(const uint8_t* line, size_t n, size_t readable, uint8_t* o) {
    if (n == 0)
        return o;
    const uint8_t first = line[0];

    // A whole-line comment is kept raw when comments stay in the stream.
    if (!(flags & RemoveComments) && first == ';') {
        if (std::memchr(line, SIGNAL_BYTE, n) != nullptr)
            return nullptr;
        if (packing_active) {
            o = put_signal(o, DISABLE_PACKING);
            packing_active = false;
        }
        std::memcpy(o, line, n);
        return o + n;
    }
    if (first == ';' || n < 2)
        return o;
    if (first == 'G' && is_digit(line[1]))
        return encode_gline_to(line, n, readable, o);
    return encode_general_line_to(line, n, o);
}

// Works on the caller's bytes in place; the G-line text is built once in the
// reused scratch buffer.
uint8_t* MeatPackEncoder::encode_general_line_to(const uint8_t* line, size_t n, uint8_t* o) {
    // Cut at the first ';' (an inline comment takes its line end with it),
    // then trim spaces and tabs at both ends. What is left is skipped when it
    // is empty or starts with a line end or a carriage return, so a line of
    // blanks vanishes like an empty one and cleaning a cleaned text changes
    // nothing.
    size_t end = n;
    if (const void* semi = std::memchr(line, ';', end))
        end = static_cast<size_t>(static_cast<const uint8_t*>(semi) - line);
    size_t begin = 0;
    while (begin < end && is_blank(line[begin]))
        ++begin;
    while (end > begin && is_blank(line[end - 1]))
        --end;
    if (begin == end || line[begin] == LINE_END || line[begin] == '\r')
        return o;
    const uint8_t* text = line + begin;
    const size_t len = end - begin;

    if (!is_gline(text, len)) {
        if (std::memchr(text, SIGNAL_BYTE, len) != nullptr)
            return nullptr;
        return pack_to(text, len, text[len - 1] != LINE_END, false, o);
    }

    // G-line: fold case and drop spaces. A '*' ends the command: the text
    // before the first '*' is kept without trailing line ends and gets a
    // fresh checksum, '*' and the decimal XOR of its bytes; whatever followed
    // the '*' (an old checksum) is dropped. Finally one line end is added,
    // even when the text already ends with one.
    uint8_t* s = normalised(len + CHECKSUM_ROOM + WIDE);
    const CodeTable& fold = FOLD[flags & OmitWhitespace];
    const void* star = std::memchr(text, '*', len);
    const size_t kept = star ? static_cast<size_t>(static_cast<const uint8_t*>(star) - text) : len;
    if (std::memchr(text, SIGNAL_BYTE, kept) != nullptr)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < kept; ++i) {
        const uint8_t c = text[i];
        s[k] = fold[c];
        k += (c != ' ');
    }
    if (star) {
        while (k > 0 && s[k - 1] == LINE_END)
            --k;
        k = put_checksum(s, k);
    }
    s[k++] = LINE_END;
    s[k] = LINE_END; // the partner of an odd last character, for the wide packing
    return pack_to(s, k, false, true, o);
}

// Folds the G-line text from line[0] on into s and drops its spaces, up to
// the first stop character (';', '*', LF, 0xFF) or `limit`, whichever comes
// first; the compacting steps read no further than `wide_limit`. Leaves `i`
// (0 on entry) on the stop character or at `limit` and gives the bytes kept.
// Stores stay below s + i + WIDE, and below s + limit when `wide_limit` is
// `limit`.
size_t MeatPackEncoder::scan_gline(const uint8_t* line, size_t wide_limit, size_t limit, uint8_t* s, size_t& i) const {
    size_t k = 0;
#if ZANTIC_MEATPACK_COMPACT
    if (compact)
        scan_gline_compact(line, wide_limit, flags & OmitWhitespace, s, i, k);
#else
    (void)wide_limit;
#endif
    const ScanTable& scan = SCAN[flags & OmitWhitespace];
    for (uint16_t e; i < limit && !((e = scan[line[i]]) & STOP); ++i) {
        s[k] = static_cast<uint8_t>(e);
        k += e >> 8;
    }
    return k;
}

// The end of a G-line scanned into s[0, k) that stopped at `stop` (0 when
// the scan ran to the end of its text): the checksum for '*'; the tabs before
// a ';' or the text end trimmed (spaces are dropped anyway; blanks before a
// line end are not trimmed); the added line end, after the line's own LF
// when it has one. Gives the normalised length.
size_t finish_gline(uint8_t* s, size_t k, uint8_t stop) {
    if (stop == LINE_END) {
        s[k++] = LINE_END;
    } else if (stop == '*') {
        k = put_checksum(s, k);
    } else { // ';' or the end of the text
        while (s[k - 1] == '\t')
            --k; // never below 2: the line starts with 'G' and a digit
    }
    s[k++] = LINE_END;
    return k;
}

// The same rule as the general path for a line that starts with 'G' and a
// digit: nothing to trim in front, and it is a G-line. The scan stops at the
// first ';' (cut), '*' (checksum; what follows is dropped), LF (the line
// end) or 0xFF (refused). A scan that runs to the end is the last line of a
// text. An LF that is not the last byte of the line takes the general path.
uint8_t* MeatPackEncoder::encode_gline_to(const uint8_t* line, size_t n, size_t readable, uint8_t* o) {
    uint8_t* s = normalised(n + CHECKSUM_ROOM + WIDE);
    // Bytes past the line are only read when the line ends with its LF,
    // which stops the compacting steps before them.
    size_t i = 0;
    size_t k = scan_gline(line, readable, n, s, i);
    const uint8_t stop = i < n ? line[i] : 0;
    if (stop == SIGNAL_BYTE)
        return nullptr;
    if (stop == LINE_END && i + 1 != n)
        return encode_general_line_to(line, n, o);
    k = finish_gline(s, k, stop);
    s[k] = LINE_END; // the partner of an odd last character, for the wide packing
    return pack_to(s, k, false, true, o);
}

// A G-line of a text (from `line`, `left` bytes to the text end) into the
// run at s, as encode_gline_to would normalise it, padded to an even length
// with a line end (the partner an odd last character gets when packed), so
// that packing the run packs each of its lines. Lines whose scan would pass
// `room` bytes are left to the caller (consumed 0): the line writes at most
// its scanned bytes plus LINE_TAIL_ROOM.
MeatPackEncoder::RunLine MeatPackEncoder::gline_to_run(const uint8_t* line, size_t left, size_t room_left,
                                                       uint8_t* s) const {
    const size_t limit = left < room_left ? left : room_left;
    size_t i = 0;
    size_t k = scan_gline(line, limit, limit, s, i);
    size_t consumed = 0;
    uint8_t stop = 0;
    if (i < limit) {
        stop = line[i];
        if (stop == SIGNAL_BYTE)
            return {REFUSED_LINE, 0};
        if (stop == LINE_END) {
            consumed = i + 1;
        } else { // the line goes on to its LF or the text end
            const void* lf = std::memchr(line + i, LINE_END, left - i);
            consumed = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - line) + 1 : left;
        }
    } else if (limit < left) {
        return {0, 0};
    } else {
        consumed = left;
    }
    k = finish_gline(s, k, stop);
    s[k] = LINE_END;
    k += k & 1u;
    return {consumed, k};
}

// Every pair is written as one byte code(c1) | code(c2) << 4, where an
// unpackable character has the escape code 15, followed by c1 as a whole
// byte when it is unpackable and then c2 when it is. That single form covers
// the four cases: both packed, F0|c1 + c2, c2<<4|0F + c1, and FF + c1 + c2.
uint8_t* MeatPackEncoder::pack_to(const uint8_t* text, size_t n, bool add_line_end, bool padded, uint8_t* o) {
    if (!packing_active) {
        o = put_signal(o, ENABLE_PACKING);
        packing_active = true;
    }
    const size_t omit = flags & OmitWhitespace;
    const PairTables t{CODES[omit].data(), HIGH_CODES[omit].data(), ESCAPED[omit].data()};
    size_t i = 0;
#if ZANTIC_MEATPACK_WIDE
    if (wide && padded) {
        // The text ends with its line end, and a line end stands behind it
        // as the partner of an odd last character.
#if ZANTIC_MEATPACK_COMPACT
        if (compact)
            return pack_padded_compact(text, n, omit, o);
#endif
        for (; i < n; i += WIDE)
            o = pack_wide(text + i, omit, o, static_cast<unsigned>(n - i >= WIDE ? WIDE / 2 : (n - i + 1) / 2));
        return o;
    }
    if (wide)
        for (; i + WIDE <= n; i += WIDE)
            o = pack_wide(text + i, omit, o, WIDE / 2);
#else
    (void)padded;
#endif
    for (; i + 1 < n; i += 2)
        o = put_pair(o, t, text[i], text[i + 1]);
    if (i + 1 == n)
        o = put_pair(o, t, text[i], LINE_END); // odd length: a line end is the partner
    else if (add_line_end)
        o = put_pair(o, t, LINE_END, LINE_END); // the added line end, padded
    return o;
}

} // namespace zantic::meatpack
