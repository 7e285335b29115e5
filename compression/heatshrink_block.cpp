// Whole-buffer heatshrink coders: the block payload paths of the binarizer
// and of every reader.
//
// The stream. A literal is a 1 bit and the byte; a back-reference a 0 bit,
// distance - 1 in W bits and length - 1 in L = 4 bits; most significant bit
// first, the last byte completed with zero bits. The S = 2^W bytes before the
// input count as zeros, so a reference may reach into them.
//
// Compression, the plain rule (tests/cpp/compression/fixtures.hpp holds it
// as `reference_encode`, the oracle of these coders). At each position, among
// the S earlier positions (zero history included) take the longest match of
// up to min(2^L, bytes left); among equally long ones the nearest; stop
// looking at the first match of that maximum. A match of at least MIN_MATCH
// bytes is written as a reference, anything shorter as a literal. These
// bytes are the format, byte for byte: the streaming encoder of the tests
// (tests/cpp/support) writes the same stream, and files written before must
// come out the same.
//
// Compression, the fast form. Hash chains over the 3-byte key at each
// position, in a buffer holding the unused half, the zero history, the input
// and LONGEST bytes of padding, so that every 16-byte comparison may read
// past the end of the input. A search walks its chain nearest first in two
// phases: the first candidate with the same key (others are hash collisions
// or shorter than MIN_MATCH, never the result), then only candidates whose
// 4 bytes ending at the best length equal those at the position (a strictly
// longer match must have them), each measured with one 16-byte comparison.
// Replacing the best only by a strictly longer match keeps the nearest among
// equals. The tables hold 16-bit positions whenever the block allows it.
//
// Expansion, the plain rule: read token after token while a whole one is
// left (a cut token at the end is dropped), copying byte by byte.
// Expansion, the fast form: see `expand_fast` for its invariants and bounds,
// and `expand_literal_runs` for the loop streams of mostly literals take;
// near the ends of input and output the plain loop finishes the work with
// exact checks.
#include "compression/heatshrink_block.hpp"

#include "compression/byte_compare.hpp"
#include "core/byte_order.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zantic::compression {

namespace {

using core::load_be64;
using core::load_le32;
using core::load_le64;
using core::store_be64;
using core::store_le64;
using detail::common_length16;
using detail::leading_zeros64;

constexpr uint32_t LONGEST = uint32_t{1} << BLOCK_LOOKAHEAD_BITS;
// Shortest match worth a back-reference, (1 + W + L) / 8 + 1 bytes, is 3 for
// every window from 2^11 to 2^15 with L = 4.
constexpr uint32_t MIN_MATCH = 3;
// Chain heads per window position, as a power of two: a window holds at most
// S distinct keys, so four heads for each keep positions that only share a
// hash rare, while the 16-bit heads of a 2^12 window still take 32 KiB.
constexpr unsigned HASH_BITS_ABOVE_WINDOW = 2;

// The MIN_MATCH key bytes at p as one number; reads p[3] too (the padding
// after the input holds it).
inline uint32_t load_key(const uint8_t* p) { return load_le32(p) & 0xFFFFFFu; }

// Packs tokens most significant bit first; `out` needs 8 bytes of slack past
// the last byte of the stream.
class BitSink {
public:
    explicit BitSink(uint8_t* out) : out(out) {}

    // Appends the low `count` (9 to 20) bits of `value`. Writes 8 bytes at
    // every call, of which the whole bytes held count: no branch on the fill.
    void put(uint64_t value, unsigned count) {
        bits = bits << count | value;
        held += count;
        store_be64(out + written, bits << (64 - held));
        written += held / 8;
        held %= 8;
    }

    // Completes the last byte with zero bits; gives the stream length.
    size_t finish() {
        while (held >= 8) {
            held -= 8;
            out[written++] = static_cast<uint8_t>(bits >> held);
        }
        if (held > 0)
            out[written++] = static_cast<uint8_t>(bits << (8 - held));
        held = 0;
        return written;
    }

private:
    uint8_t* out;
    size_t written{0};
    uint64_t bits{0};
    unsigned held{0};
};

// Working buffer of the encoder: S unused bytes, S bytes of zero history, the
// input, then LONGEST bytes of padding. Positions are indices into it, so
// every position that enters the chains is at least S and 0 means "none".
// The chains hold positions as `Position`: 16 bits when every position fits,
// which halves the tables and keeps them in the first-level cache.
template <typename Position> class MatchFinder {
public:
    explicit MatchFinder(unsigned window_bits)
        : window(uint32_t{1} << window_bits), hash_bits(window_bits + HASH_BITS_ABOVE_WINDOW) {}

    bool allocate(const uint8_t* src, size_t size) {
        length = 2 * size_t{window} + size;
        // Only what is read before it is written gets cleared: the unused
        // part and the zero history, the padding, and the chain heads (0 is
        // "none"). A chain slot is written when its position enters the
        // chains, before any walk can read it.
        data.reset(new (std::nothrow) uint8_t[length + LONGEST]);
        head.reset(new (std::nothrow) Position[size_t{1} << hash_bits]());
        chain.reset(new (std::nothrow) Position[window]);
        // Out of memory is not a coding failure: it leaves as std::bad_alloc,
        // which the conversions report as such, not as a compression error.
        if (!data || !head || !chain)
            throw std::bad_alloc();
        std::memset(data.get(), 0, 2 * size_t{window});
        if (size > 0)
            std::memcpy(data.get() + 2 * size_t{window}, src, size);
        std::memset(data.get() + length, 0, LONGEST);
        // The zero history holds candidates from the first search on.
        for (uint32_t position = window; position < 2 * window; ++position)
            insert(position, hash(data.get() + position));
        return true;
    }

    const uint8_t* bytes() const { return data.get(); }
    uint32_t end() const { return static_cast<uint32_t>(length); }
    uint32_t first() const { return 2 * window; }

    // Longest match for the bytes at `position` among the S positions before
    // it, nearest first among the longest; the walk stops at a match of
    // `max_length` (MIN_MATCH to LONGEST). Gives the length and its
    // position when a match of MIN_MATCH or more exists, 0 otherwise. Every
    // position before `position` must be in the chains; `position` enters
    // them here.
    //
    // Chains link positions whose 3-byte keys hash alike. Every match of
    // MIN_MATCH or more shares the key of its first 3 bytes, so it is on the
    // chain; entries that only collide in the hash, or match fewer bytes,
    // are never the result, so skipping them changes nothing.
    uint32_t find(uint32_t position, uint32_t max_length, uint32_t& best_position) {
        const uint32_t h = hash(data.get() + position);
        const uint32_t nearest = head[h];
        const uint32_t best = longest_match(position, nearest, max_length, best_position);
        // Entered after the walk: its ring slot still holds the link of the
        // window's oldest position, which is a candidate.
        chain[position & (window - 1)] = static_cast<Position>(nearest);
        head[h] = static_cast<Position>(position);
        return best;
    }

    // Enters the positions from `from` to before `to`, whose key bytes are
    // held (a match of MIN_MATCH or more bytes covers them).
    void insert_range(uint32_t from, uint32_t to) {
        for (uint32_t position = from; position < to; ++position)
            insert(position, hash(data.get() + position));
    }

private:
    // The search of `find` along the chain from `candidate`.
    uint32_t longest_match(uint32_t position, uint32_t candidate, uint32_t max_length, uint32_t& best_position) const {
        const uint8_t* const cur = data.get() + position;
        const uint8_t* const base = data.get();
        const uint32_t start = position - window;
        const uint32_t mask = window - 1;
        const Position* const links = chain.get();

        // First phase: the nearest candidate whose first MIN_MATCH bytes are
        // those at `cur`. Others (hash collisions, shorter matches) could only
        // be a running best below MIN_MATCH, which is never the result.
        const uint32_t key = load_key(cur);
        for (;; candidate = links[candidate & mask]) {
            if (candidate < start)
                return 0;
            if (load_key(base + candidate) == key)
                break;
        }
        uint32_t best = std::min(common_length16(base + candidate, cur), max_length);
        best_position = candidate;

        // Second phase: a strictly longer match holds the bytes at offsets
        // best - 3 to best that `cur` holds, so a candidate whose 4 bytes
        // there differ is rejected after one load. The first candidate that
        // is longer replaces the best, which keeps the nearest among equals.
        while (best < max_length) {
            const uint32_t probe_at = best - 3;
            const uint32_t probe = load_le32(cur + probe_at);
            for (;;) {
                candidate = links[candidate & mask];
                if (candidate < start)
                    return best;
                if (load_le32(base + candidate + probe_at) == probe)
                    break;
            }
            const uint32_t n = std::min(common_length16(base + candidate, cur), max_length);
            if (n > best) {
                best = n;
                best_position = candidate;
            }
        }
        return best;
    }

    // Hash of the 3-byte key at p; reads p[3] too, which the padding holds.
    uint32_t hash(const uint8_t* p) const { return (load_key(p) * 2654435761u) >> (32 - hash_bits); }

    void insert(uint32_t position, uint32_t h) {
        chain[position & (window - 1)] = head[h];
        head[h] = static_cast<Position>(position);
    }

    uint32_t window;
    unsigned hash_bits;
    size_t length{0};
    std::unique_ptr<uint8_t[]> data;
    std::unique_ptr<Position[]> head;
    std::unique_ptr<Position[]> chain;
};

// Copies a back-reference that reaches before the first output byte: that
// part reads the zero history.
void copy_from_history(uint8_t* out, size_t position, size_t distance, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const size_t at = position + i;
        out[at] = at >= distance ? out[at - distance] : 0;
    }
}

} // namespace

namespace {

template <typename Position>
bool compress_with(const uint8_t* src, size_t size, unsigned window_bits, std::vector<uint8_t>& dst) {
    MatchFinder<Position> finder(window_bits);
    if (!finder.allocate(src, size))
        return false;
    std::vector<uint8_t> stream;
    stream.resize(size + size / 8 + 16);
    BitSink sink(stream.data());
    const uint8_t* const data = finder.bytes();
    const uint32_t end = finder.end();
    const unsigned token_bits = 1 + window_bits + BLOCK_LOOKAHEAD_BITS;
    for (uint32_t position = finder.first(); position < end;) {
        const uint32_t max_length = std::min(LONGEST, end - position);
        uint32_t match_position = 0;
        const uint32_t length = max_length >= MIN_MATCH ? finder.find(position, max_length, match_position) : 0;
        if (length >= MIN_MATCH) {
            sink.put(uint64_t{position - match_position - 1} << BLOCK_LOOKAHEAD_BITS | (length - 1), token_bits);
            finder.insert_range(position + 1, position + length);
            position += length;
        } else {
            sink.put(0x100u | data[position], 9);
            ++position;
        }
    }
    stream.resize(sink.finish());
    dst = std::move(stream);
    return true;
}

} // namespace

bool heatshrink_compress_block(const uint8_t* src, size_t size, unsigned window_bits, std::vector<uint8_t>& dst) {
    if (window_bits < 11 || window_bits > 15)
        return false;
    // Positions run up to 2 * S + size and must fit in 32 bits.
    const uint32_t reserved = 2 * (uint32_t{1} << window_bits);
    if (size > UINT32_MAX - reserved - LONGEST)
        return false;
    if (size + reserved + LONGEST <= UINT16_MAX)
        return compress_with<uint16_t>(src, size, window_bits, dst);
    return compress_with<uint32_t>(src, size, window_bits, dst);
}

namespace {

// Where the fast loop of the expander stopped: the next input byte, the
// unread bits (at the top of `bits`) and the output position.
struct Expansion {
    const uint8_t* next;
    uint64_t bits;
    unsigned held;
    size_t position;
};

// A back-reference the fast loop does not copy as two disjoint words: one
// that reaches into the zero history, or one whose source overlaps its
// destination (distance below LONGEST).
inline void copy_overlapping(uint8_t* out, size_t position, size_t distance, size_t length) {
    uint8_t* const to = out + position;
    if (distance > position) {
        copy_from_history(out, position, distance, length);
    } else if (distance >= 8) {
        // Each 8-byte step reads only bytes written before it.
        store_le64(to, load_le64(to - distance));
        store_le64(to + 8, load_le64(to + 8 - distance));
    } else {
        // The pattern repeats byte by byte; indexed from the source start,
        // which lies inside `out`.
        const uint8_t* const from = out + (position - distance);
        for (size_t i = 0; i < length; ++i)
            to[i] = from[i];
    }
}

// Fast loop of the expander for a window of 2^W bytes. It reads the stream
// as it is laid out: a run of literals, then a back-reference.
//
// Invariants at the top of every round: `held` bits (at most 63) wait at the
// top of `bits` and the bits below them are zero or the stream's next bits;
// at least 8 input bytes are left, so one big-endian load tops `bits` up to
// 56 or more held bits; the output has room for FAST_ROOM bytes.
//
// A round takes up to RUN_LITERALS literals at once: their flags sit 9 bits
// apart from the top, the first clear flag (found by counting leading zeros,
// with a sentinel one bit after the last flag) ends the run, and all
// RUN_LITERALS bytes are stored whatever the run's length (the bytes past it
// are rewritten later). If the run ended early, the token after it is a
// back-reference, decoded in the same round: 9 * (RUN_LITERALS - 1) + 1 + W
// + L bits, at most 56 for every window of the format. A second
// back-reference right after it is taken too while its bits are held. Each
// copy writes up to LONGEST bytes, the first from at most RUN_LITERALS - 1
// bytes past the round's start, which gives FAST_ROOM. The bytes kept equal
// the plain token-by-token rule.
constexpr unsigned RUN_LITERALS = 4;
constexpr uint64_t RUN_FLAGS = 1ull << 63 | 1ull << 54 | 1ull << 45 | 1ull << 36;
constexpr uint64_t RUN_SENTINEL = 1ull << 27;
constexpr size_t FAST_ROOM = RUN_LITERALS - 1 + 2 * LONGEST;

// Copies the back-reference whose fields sit at the top of `fields` (the
// flag bit first); the output must have room for LONGEST bytes at `position`.
template <unsigned W> inline void copy_reference(uint64_t fields, uint8_t* out, size_t& position) {
    constexpr unsigned TOKEN_BITS = 1 + W + BLOCK_LOOKAHEAD_BITS;
    constexpr uint64_t WINDOW_MASK = (uint64_t{1} << W) - 1;
    const size_t distance = static_cast<size_t>((fields >> (63 - W)) & WINDOW_MASK) + 1;
    const size_t length = static_cast<size_t>((fields >> (64 - TOKEN_BITS)) & (LONGEST - 1)) + 1;
    if (distance >= LONGEST && distance <= position) {
        // Source and destination are disjoint: copy a whole LONGEST.
        std::memcpy(out + position, out + (position - distance), LONGEST);
    } else {
        copy_overlapping(out, position, distance, length);
    }
    position += length;
}

// Decodes and copies the back-reference at the top of `bits`; the output
// must have room for LONGEST bytes at `position`.
template <unsigned W> inline void expand_reference(uint64_t& bits, unsigned& held, uint8_t* out, size_t& position) {
    constexpr unsigned TOKEN_BITS = 1 + W + BLOCK_LOOKAHEAD_BITS;
    copy_reference<W>(bits, out, position);
    bits <<= TOKEN_BITS;
    held -= TOKEN_BITS;
}

// Stores the RUN_LITERALS bytes that follow the flags at the top of `bits`
// at `to`, whether they are literals or not; gives the bits of the run of
// literals, 9 for each (0 when the first token is a back-reference).
inline unsigned store_literal_run(uint64_t bits, uint8_t* to) {
    const unsigned run_bits = leading_zeros64((~bits & RUN_FLAGS) | RUN_SENTINEL);
    to[0] = static_cast<uint8_t>(bits >> 55);
    to[1] = static_cast<uint8_t>(bits >> 46);
    to[2] = static_cast<uint8_t>(bits >> 37);
    to[3] = static_cast<uint8_t>(bits >> 28);
    return run_bits;
}

// Tops `bits` up to 56 or more held bits with one big-endian load while the
// fast loops may take another round: 8 input bytes left and FAST_ROOM bytes
// of output room; false, with nothing read, when they must stop.
inline bool refill(const uint8_t*& p, const uint8_t* last, uint64_t& bits, unsigned& held, size_t room) {
    if (last - p < 8 || room < FAST_ROOM)
        return false;
    bits |= load_be64(p) >> held;
    p += (63 - held) >> 3;
    held |= 56;
    return true;
}

template <unsigned W> Expansion expand_fast(const uint8_t* p, const uint8_t* last, uint8_t* out, size_t size) {
    constexpr unsigned TOKEN_BITS = 1 + W + BLOCK_LOOKAHEAD_BITS;
    static_assert(9 * (RUN_LITERALS - 1) + TOKEN_BITS <= 56, "a short run and a reference fit in one round");
    uint64_t bits = 0;
    unsigned held = 0;
    size_t position = 0;
    while (refill(p, last, bits, held, size - position)) {
        if (bits >> 63) {
            const unsigned run_bits = store_literal_run(bits, out + position);
            position += run_bits / 9;
            bits <<= run_bits;
            held -= run_bits;
            if (run_bits == 9 * RUN_LITERALS)
                continue;
        }

        expand_reference<W>(bits, held, out, position);
        // Back-references often follow each other: a second one is taken
        // while its bits are held.
        if (held >= TOKEN_BITS && (bits >> 63) == 0)
            expand_reference<W>(bits, held, out, position);
    }
    return {p, bits, held, position};
}

// The fast loop for streams that are mostly literals and short runs of
// them, such as MeatPack text: the same invariants and bytes as
// `expand_fast`, but a round never branches on its first flag and takes one
// back-reference at most. On such streams whether a token is a literal or a
// back-reference is close to random, so those two branches of `expand_fast`
// miss often; here a reference right after another one is a round with an
// empty run. Its dependency chain is also shorter: the bits after the run
// and the reference go in one shift.
template <unsigned W> Expansion expand_literal_runs(const uint8_t* p, const uint8_t* last, uint8_t* out, size_t size) {
    constexpr unsigned TOKEN_BITS = 1 + W + BLOCK_LOOKAHEAD_BITS;
    uint64_t bits = 0;
    unsigned held = 0;
    size_t position = 0;
    while (refill(p, last, bits, held, size - position)) {
        const unsigned run_bits = store_literal_run(bits, out + position);
        position += run_bits / 9;
        if (run_bits == 9 * RUN_LITERALS) {
            bits <<= run_bits;
            held -= run_bits;
            continue;
        }
        const uint64_t reference = bits << run_bits;
        bits <<= run_bits + TOKEN_BITS;
        held -= run_bits + TOKEN_BITS;
        copy_reference<W>(reference, out, position);
    }
    return {p, bits, held, position};
}

// Streams of this share of their output or more, in sixteenths, are mostly
// literals: about 0.73 for heatshrink over MeatPack G-code, against 0.42 to
// 0.47 over plain G-code, whose long chains of back-references suit
// `expand_fast`. Both loops give the same bytes; only the speed differs.
constexpr size_t LITERAL_HEAVY_SIXTEENTHS = 10;

template <unsigned W> Expansion expand_with(const uint8_t* p, const uint8_t* last, uint8_t* out, size_t size) {
    const size_t stream = static_cast<size_t>(last - p);
    if (stream >= size / 16 * LITERAL_HEAVY_SIXTEENTHS)
        return expand_literal_runs<W>(p, last, out, size);
    return expand_fast<W>(p, last, out, size);
}

Expansion expand_fast_dispatch(unsigned w, const uint8_t* p, const uint8_t* last, uint8_t* out, size_t size) {
    switch (w) {
    case 5:
        return expand_with<5>(p, last, out, size);
    case 6:
        return expand_with<6>(p, last, out, size);
    case 7:
        return expand_with<7>(p, last, out, size);
    case 8:
        return expand_with<8>(p, last, out, size);
    case 9:
        return expand_with<9>(p, last, out, size);
    case 10:
        return expand_with<10>(p, last, out, size);
    case 11:
        return expand_with<11>(p, last, out, size);
    case 12:
        return expand_with<12>(p, last, out, size);
    case 13:
        return expand_with<13>(p, last, out, size);
    case 14:
        return expand_with<14>(p, last, out, size);
    default:
        return expand_with<15>(p, last, out, size);
    }
}

} // namespace

bool heatshrink_decompress_block(const uint8_t* src, size_t src_size, unsigned window_bits, uint8_t* out, size_t size) {
    if (window_bits <= BLOCK_LOOKAHEAD_BITS || window_bits > 15)
        return false;
    const unsigned w = window_bits;
    const unsigned token_bits = 1 + w + BLOCK_LOOKAHEAD_BITS;
    const uint64_t window_mask = (uint64_t{1} << w) - 1;
    const uint8_t* const last = src + src_size;
    const Expansion fast = expand_fast_dispatch(w, src, last, out, size);
    const uint8_t* p = fast.next;
    uint64_t bits = fast.bits;
    unsigned held = fast.held;
    size_t position = fast.position;

    // Tail, the plain rule with exact checks on input bits and output room.
    // Bits are taken from a 64-bit word holding the next `held` stream bits
    // at its top, one input byte at a time.
    for (;;) {
        while (held <= 56 && p < last) {
            bits |= uint64_t{*p++} << (56 - held);
            held += 8;
        }
        if (held == 0)
            break;
        if (bits >> 63) {
            if (held < 9)
                break;
            if (position == size)
                return false;
            out[position++] = static_cast<uint8_t>(bits >> 55);
            bits <<= 9;
            held -= 9;
            continue;
        }
        if (held < token_bits)
            break;
        const size_t distance = static_cast<size_t>((bits >> (63 - w)) & window_mask) + 1;
        const size_t length = static_cast<size_t>((bits >> (64 - token_bits)) & (LONGEST - 1)) + 1;
        bits <<= token_bits;
        held -= token_bits;
        if (length > size - position)
            return false;
        copy_from_history(out, position, distance, length);
        position += length;
    }
    return position == size;
}

} // namespace zantic::compression
