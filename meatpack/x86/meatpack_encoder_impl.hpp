// MeatPack encoder, x86 paths: the wide packing (SSE2, part of every x86-64
// CPU) and the compacting G-line scan and packing (SSSE3 and POPCNT, asked
// of the CPU through core/cpu_features.hpp). Each gives exactly the bytes of
// the portable loops beside the rule in meatpack/meatpack_encoder.cpp, whose
// opening comment describes them; the tests run both.
//
// Included by meatpack/meatpack_encoder.cpp only, after the rule's tables and
// the portable pair, which these paths use; being in that file, the fast
// loops inline into their callers. Sets ZANTIC_MEATPACK_WIDE and
// ZANTIC_MEATPACK_COMPACT to what is compiled (0 and 0 on other CPUs).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZANTIC_MEATPACK_WIDE 1
#else
#define ZANTIC_MEATPACK_WIDE 0
#endif

// The compacting G-line scan needs SSSE3 (byte shuffle) and POPCNT, beyond
// SSE2: compiled for them where GCC or Clang allow per-function targets, and
// run only when the CPU reports both.
#if ZANTIC_MEATPACK_WIDE && ZANTIC_X86_CPU_FEATURES
#include <tmmintrin.h>
#define ZANTIC_MEATPACK_COMPACT 1
#else
#define ZANTIC_MEATPACK_COMPACT 0
#endif

namespace zantic::meatpack {

namespace {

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

} // namespace

} // namespace zantic::meatpack
