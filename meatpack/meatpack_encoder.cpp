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
// Wide paths. The G-line scan (SSSE3 and POPCNT, checked at run time) takes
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

#include "core/portable_switch.hpp"
#include "meatpack/meatpack_signals.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZANTIC_MEATPACK_WIDE 1
#else
#define ZANTIC_MEATPACK_WIDE 0
#endif

// The compacting G-line scan needs SSSE3 (byte shuffle) and POPCNT, beyond
// the SSE2 of every x86-64 CPU: compiled for them where GCC or Clang allow
// per-function targets, and run only when the CPU reports both.
#if ZANTIC_MEATPACK_WIDE && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <tmmintrin.h>
#define ZANTIC_MEATPACK_COMPACT 1
#else
#define ZANTIC_MEATPACK_COMPACT 0
#endif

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

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }
constexpr bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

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

#if ZANTIC_MEATPACK_COMPACT
// Byte shuffle that gathers the bytes whose bits are set in an 8-bit mask to
// the front, in order; the places behind them take byte 0 (never counted).
using GatherTable = std::array<std::array<uint8_t, 8>, 256>;

constexpr GatherTable make_gather_table() {
    GatherTable t{};
    for (size_t mask = 0; mask < t.size(); ++mask) {
        size_t k = 0;
        for (uint8_t bit = 0; bit < 8; ++bit)
            if ((mask >> bit) & 1u)
                t[mask][k++] = bit;
    }
    return t;
}

constexpr GatherTable GATHER = make_gather_table();

bool cpu_has_compact_scan() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (ecx & bit_SSSE3) != 0 && (ecx & bit_POPCNT) != 0;
}

// One step of the compacting scan of a G-line: fold 16 bytes, keep those
// before the first stop character that are not spaces, gather the kept ones
// of each half to its front and store the halves one after the other at
// s + k (8 bytes each; k advances by the kept count, so later stores
// overwrite the rest). Gives the stop characters' bits. Stores reach at most
// s + k + 16.
struct CompactScan {
    __m128i space, semicolon, star, line_end, signal, lower_x, lower_g, lower_e, case_bit, high_half;
};

__attribute__((target("ssse3,popcnt"))) inline CompactScan compact_scan_constants(bool omit) {
    return {_mm_set1_epi8(' '),
            _mm_set1_epi8(';'),
            _mm_set1_epi8('*'),
            _mm_set1_epi8(static_cast<char>(LINE_END)),
            _mm_set1_epi8(static_cast<char>(SIGNAL_BYTE)),
            _mm_set1_epi8('x'),
            _mm_set1_epi8('g'),
            _mm_set1_epi8(omit ? 'e' : 'x'), // 'e' folds only without spaces
            _mm_set1_epi8(0x20),
            _mm_set_epi64x(0x0808080808080808, 0)};
}

__attribute__((target("ssse3,popcnt"))) inline unsigned compact_scan_step(const CompactScan& c, const uint8_t* p,
                                                                          uint8_t* s, size_t& k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lower = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c.lower_x), _mm_cmpeq_epi8(v, c.lower_g)),
                                       _mm_cmpeq_epi8(v, c.lower_e));
    const __m128i folded = _mm_xor_si128(v, _mm_and_si128(lower, c.case_bit));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c.semicolon), _mm_cmpeq_epi8(v, c.star)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, c.line_end), _mm_cmpeq_epi8(v, c.signal)));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c.space)));
    // The bytes before the first stop character: all 16 without one.
    const unsigned before_stop = ((stops & (0u - stops)) - 1u) & 0xFFFFu;
    const unsigned kept = before_stop & ~spaces;
    const unsigned low = kept & 0xFFu;
    const unsigned high = kept >> 8;
    const __m128i gather =
        _mm_add_epi8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(GATHER[low].data())),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GATHER[high].data()))),
                     c.high_half);
    const __m128i packed = _mm_shuffle_epi8(folded, gather);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(s + k), packed);
    k += static_cast<size_t>(__builtin_popcount(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(s + k), _mm_unpackhi_epi64(packed, packed));
    k += static_cast<size_t>(__builtin_popcount(high));
    return stops;
}

// The compacting scan of a G-line from line[i] into s + k: steps while 16
// bytes up to `limit` remain; a step with a stop character ends the scan
// with `i` on it. Stores reach at most s + i + 16 (k never passes i).
__attribute__((target("ssse3,popcnt"))) void scan_gline_compact(const uint8_t* line, size_t limit, bool omit,
                                                                uint8_t* s, size_t& i_io, size_t& k_io) {
    const CompactScan c = compact_scan_constants(omit);
    size_t i = i_io; // locals: the stores through s could alias the references
    size_t k = k_io;
    while (i + WIDE <= limit) {
        const unsigned stops = compact_scan_step(c, line + i, s, k);
        if (stops != 0) {
            i += static_cast<size_t>(__builtin_ctz(stops));
            break;
        }
        i += WIDE;
    }
    i_io = i;
    k_io = k;
}

// The common G-lines of a text straight into the run, one after another: a
// line that starts with 'G' and a digit and whose LF comes before any ';',
// '*' or 0xFF, found by 16-byte steps that stay within the text and, from
// the line's start, within `run_capacity` bytes of the run. Each is
// normalised and padded as gline_to_run does it (its LF, the added line end,
// the partner), which adds at most 3 bytes behind the scanned ones. Stops
// at the first line of any other form, which the caller takes, and moves
// `pos` and `run_size` past what it did.
__attribute__((target("ssse3,popcnt"))) void run_glines_compact(const uint8_t* text, size_t size, bool omit,
                                                                uint8_t* run, size_t run_capacity, size_t& pos_io,
                                                                size_t& run_size_io) {
    const CompactScan c = compact_scan_constants(omit);
    size_t pos = pos_io;
    size_t run_size = run_size_io;
    for (;;) {
        const uint8_t* const line = text + pos;
        const size_t left = size - pos;
        if (left < WIDE || line[0] != 'G' || !is_digit(line[1]) || run_size + WIDE > run_capacity)
            break;
        const size_t limit = std::min(left, run_capacity - run_size);
        uint8_t* const s = run + run_size;
        size_t i = 0;
        size_t k = 0;
        unsigned stops = 0;
        for (; i + WIDE <= limit; i += WIDE) {
            stops = compact_scan_step(c, line + i, s, k);
            if (stops != 0)
                break;
        }
        if (stops == 0)
            break;
        i += static_cast<size_t>(__builtin_ctz(stops));
        if (line[i] != LINE_END)
            break;
        s[k] = LINE_END;
        s[k + 1] = LINE_END;
        k += 2;
        s[k] = LINE_END;
        k += k & 1u;
        run_size += k;
        pos += i + 1;
    }
    pos_io = pos;
    run_size_io = run_size;
}
#endif

#if ZANTIC_MEATPACK_WIDE
// The 4-bit codes of 16 characters, 15 for those without one.
__m128i codes_wide(__m128i v, bool omit) {
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    // Signed compares: bytes from 0x80 on are negative, so never digits.
    const __m128i is_digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    __m128i code = _mm_or_si128(_mm_and_si128(is_digit, digit), _mm_andnot_si128(is_digit, _mm_set1_epi8(ESCAPE)));
    // The other characters cannot be digits, so each replaces the escape
    // code where it stands: code ^= (15 ^ its code) there.
    const auto set = [&](char c, char character_code) {
        const __m128i is = _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
        code = _mm_xor_si128(code, _mm_and_si128(is, _mm_set1_epi8(static_cast<char>(ESCAPE ^ character_code))));
    };
    set('.', 10);
    set(omit ? 'E' : ' ', 11);
    set(static_cast<char>(LINE_END), 12);
    set('G', 13);
    set('X', 14);
    return code;
}

// Eight pairs from 16 characters: the eight packed bytes are computed at
// once; when no character is escaped they are the output, otherwise each
// escaped character is placed behind its pair's byte, the runs of pairs
// between them copied as they are.
// `pairs` (1 to 8) of the eight are written: a shorter text ends in a
// partial group, read whole from a buffer with room behind it.
uint8_t* pack_wide(const uint8_t* text, bool omit, uint8_t* o, unsigned pairs_wanted) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i code = codes_wide(v, omit);
    // In 16-bit lanes, c1 | c2 << 8 becomes c1 | c2 << 4.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(code, _mm_set1_epi16(0x000F)),
                                       _mm_and_si128(_mm_srli_epi16(code, 4), _mm_set1_epi16(0x00F0)));
    alignas(16) uint8_t packed[WIDE];
    _mm_store_si128(reinterpret_cast<__m128i*>(packed), _mm_packus_epi16(pairs, pairs));
    unsigned escaped =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(code, _mm_set1_epi8(static_cast<char>(ESCAPE)))));
    escaped &= (1u << (2 * pairs_wanted)) - 1;
    if (escaped == 0) {
        std::memcpy(o, packed, WIDE / 2);
        return o + pairs_wanted;
    }
    // Bit 2j of pair_escapes is set when pair j has an escaped character.
    unsigned pair_escapes = (escaped | (escaped >> 1)) & 0x5555u;
    unsigned from = 0; // first pair not yet written
    while (pair_escapes != 0) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(pair_escapes)) / 2;
        std::memcpy(o, packed + from, WIDE / 2); // the run up to pair j, and more
        o += j + 1 - from;
        o[0] = text[2 * j];
        o += (escaped >> (2 * j)) & 1u;
        o[0] = text[2 * j + 1];
        o += (escaped >> (2 * j + 1)) & 1u;
        from = j + 1;
        pair_escapes &= pair_escapes - 1;
    }
    std::memcpy(o, packed + from, WIDE / 2);
    return o + (pairs_wanted - from);
}
#endif

#if ZANTIC_MEATPACK_COMPACT
// Which bytes of a group's pair sequence (packed byte, first character,
// second character, for four pairs: 12 bits) stay for the escape bits of
// those four pairs' characters; the packed bytes' bits are set apart.
constexpr std::array<uint16_t, 256> make_pair_keep_table() {
    std::array<uint16_t, 256> t{};
    for (size_t escaped = 0; escaped < t.size(); ++escaped)
        for (unsigned c = 0; c < 8; ++c)
            if ((escaped >> c) & 1u)
                t[escaped] = static_cast<uint16_t>(t[escaped] | 1u << (3 * (c / 2) + 1 + c % 2));
    return t;
}

constexpr std::array<uint16_t, 256> PAIR_KEEP = make_pair_keep_table();

// The packed-byte bits of the first `pairs` pairs of a group's sequence.
constexpr uint32_t packed_bytes_kept(unsigned pairs) {
    uint32_t bits = 0;
    for (unsigned j = 0; j < pairs; ++j)
        bits |= uint32_t{1} << (3 * j);
    return bits;
}

constexpr std::array<uint32_t, 9> PACKED_BYTES_KEPT = {
    packed_bytes_kept(0), packed_bytes_kept(1), packed_bytes_kept(2), packed_bytes_kept(3), packed_bytes_kept(4),
    packed_bytes_kept(5), packed_bytes_kept(6), packed_bytes_kept(7), packed_bytes_kept(8)};

// The codes by nibbles, for one byte shuffle per lookup: a digit is the byte
// with high nibble 3 and low nibble 0 to 9, whose code is that low nibble;
// every other packable character has a low nibble of its own, so a table by
// low nibble gives the one high nibble that can match and the code (stored
// XOR 15, so that no match leaves the escape 15 after one XOR).
struct NibbleCodes {
    std::array<uint8_t, 16> high; // 0xFF: no packable character has this low nibble
    std::array<uint8_t, 16> code_xor_escape;
};

constexpr NibbleCodes make_nibble_codes(bool omit_whitespace) {
    const CodeTable codes = make_code_table(omit_whitespace);
    NibbleCodes t{};
    for (size_t lo = 0; lo < 16; ++lo) {
        t.high[lo] = 0xFF;
        t.code_xor_escape[lo] = 0;
    }
    for (size_t c = 0; c < 256; ++c) {
        if (codes[c] != ESCAPE && !is_digit(static_cast<uint8_t>(c))) {
            t.high[c & 15] = static_cast<uint8_t>(c >> 4);
            t.code_xor_escape[c & 15] = static_cast<uint8_t>(codes[c] ^ ESCAPE);
        }
    }
    return t;
}

constexpr NibbleCodes NIBBLE_CODES[2] = {make_nibble_codes(false), make_nibble_codes(true)};

// The nibble rule gives the code table's code for every byte.
constexpr bool nibble_codes_match(bool omit_whitespace) {
    const CodeTable codes = make_code_table(omit_whitespace);
    const NibbleCodes& t = NIBBLE_CODES[omit_whitespace ? 1 : 0];
    for (size_t c = 0; c < 256; ++c) {
        const size_t lo = c & 15;
        const size_t hi = c >> 4;
        uint8_t code = ESCAPE;
        if (hi == 3 && lo < 10)
            code = static_cast<uint8_t>(lo);
        else if (t.high[lo] == hi)
            code = static_cast<uint8_t>(t.code_xor_escape[lo] ^ ESCAPE);
        if (code != codes[c])
            return false;
    }
    return true;
}
static_assert(nibble_codes_match(false) && nibble_codes_match(true), "each packable non-digit has its own low nibble");

// codes_wide by nibbles, with two byte shuffles.
__attribute__((target("ssse3,popcnt"))) inline __m128i codes_by_nibbles(__m128i v, bool omit) {
    const NibbleCodes& t = NIBBLE_CODES[omit ? 1 : 0];
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    const __m128i is_digit = _mm_and_si128(_mm_cmpeq_epi8(hi, _mm_set1_epi8(3)), _mm_cmplt_epi8(lo, _mm_set1_epi8(10)));
    const __m128i is_other =
        _mm_cmpeq_epi8(hi, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high.data())), lo));
    const __m128i other =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.code_xor_escape.data())), lo);
    const __m128i escape = _mm_set1_epi8(static_cast<char>(ESCAPE));
    const __m128i code_xor_escape =
        _mm_or_si128(_mm_and_si128(is_digit, _mm_xor_si128(lo, escape)), _mm_and_si128(is_other, other));
    return _mm_xor_si128(code_xor_escape, escape);
}

// pack_wide without a branch on the escapes: the 24-byte sequence P0 c0 c1
// P1 c2 c3 ... P7 c14 c15 of all eight pairs is laid out with two byte
// shuffles, and the bytes that stay (each pair's byte, escaped characters)
// are gathered to the front of each 8-byte third and stored third after
// third, like the compacting scan. Stores reach at most 8 bytes past the end
// of what it writes (WIDE_OVERSHOOT).
__attribute__((target("ssse3,popcnt"))) inline uint8_t* pack_wide_compact(const uint8_t* text, bool omit, uint8_t* o,
                                                                          unsigned pairs_wanted) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i code = codes_by_nibbles(v, omit);
    const __m128i pairs = _mm_or_si128(_mm_and_si128(code, _mm_set1_epi16(0x000F)),
                                       _mm_and_si128(_mm_srli_epi16(code, 4), _mm_set1_epi16(0x00F0)));
    const __m128i packed = _mm_packus_epi16(pairs, pairs); // P0..P7 in both halves
    const __m128i first = _mm_unpacklo_epi64(packed, v);   // P0..P7 c0..c7
    const __m128i second = _mm_unpackhi_epi64(v, packed);  // c8..c15 P0..P7
    constexpr char z = -128;                               // a shuffle index that gives 0
    const __m128i sequence_low =
        _mm_or_si128(_mm_shuffle_epi8(first, _mm_setr_epi8(0, 8, 9, 1, 10, 11, 2, 12, 13, 3, 14, 15, 4, z, z, 5)),
                     _mm_shuffle_epi8(second, _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, 0, 1, z)));
    const __m128i sequence_high =
        _mm_shuffle_epi8(second, _mm_setr_epi8(2, 3, 14, 4, 5, 15, 6, 7, z, z, z, z, z, z, z, z));
    unsigned escaped =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(code, _mm_set1_epi8(static_cast<char>(ESCAPE)))));
    escaped &= (1u << (2 * pairs_wanted)) - 1;
    const uint32_t kept = PACKED_BYTES_KEPT[pairs_wanted] | PAIR_KEEP[escaped & 0xFFu] |
                          static_cast<uint32_t>(PAIR_KEEP[escaped >> 8]) << 12;
    const unsigned third0 = kept & 0xFFu;
    const unsigned third1 = (kept >> 8) & 0xFFu;
    const unsigned third2 = kept >> 16;
    const __m128i gather_low =
        _mm_add_epi8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(GATHER[third0].data())),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GATHER[third1].data()))),
                     _mm_set_epi64x(0x0808080808080808, 0));
    const __m128i low = _mm_shuffle_epi8(sequence_low, gather_low);
    const __m128i high =
        _mm_shuffle_epi8(sequence_high, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GATHER[third2].data())));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), low);
    o += __builtin_popcount(third0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_unpackhi_epi64(low, low));
    o += __builtin_popcount(third1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), high);
    return o + __builtin_popcount(third2);
}

// The padded text of pack_to, group after group (a function of its own, so
// that the group's constants and tables stay in registers across groups).
__attribute__((target("ssse3,popcnt"))) uint8_t* pack_padded_compact(const uint8_t* text, size_t n, bool omit,
                                                                     uint8_t* o) {
    size_t i = 0;
    for (; i + WIDE <= n; i += WIDE)
        o = pack_wide_compact(text + i, omit, o, WIDE / 2);
    if (i < n)
        o = pack_wide_compact(text + i, omit, o, static_cast<unsigned>((n - i + 1) / 2));
    return o;
}
#endif

bool wide_available() {
    static const bool available = ZANTIC_MEATPACK_WIDE && !core::portable_forced();
    return available;
}

bool compact_available() {
#if ZANTIC_MEATPACK_COMPACT
    static const bool available = wide_available() && cpu_has_compact_scan();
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
