#include "compression/heatshrink_block.hpp"

#include "compression/byte_compare.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zantic::compression {

namespace {

using detail::common_length;
using detail::equal_low_bytes;
using detail::kLittleEndianWords;
using detail::load_word;

constexpr uint32_t kLongest = uint32_t{1} << kBlockLookaheadBits;
// Shortest match worth a back-reference, (1 + W + L) / 8 + 1 bytes, is 3 for
// every window from 2^11 to 2^15 with L = 4.
constexpr uint32_t kMinMatch = 3;

// Big-endian load and store of 8 bytes, so that the first stream byte is the
// most significant one.
inline uint64_t load64_be(const uint8_t* p) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = word << 8 | p[i];
    return word;
}

inline void store64_be(uint8_t* p, uint64_t word) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(word);
        word >>= 8;
    }
}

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
        store64_be(out + written, bits << (64 - held));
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

// Common prefix of the 16 bytes at p and q, from two word comparisons; both
// need 16 readable bytes.
inline uint32_t common_length16(const uint8_t* p, const uint8_t* q) {
    if constexpr (kLittleEndianWords) {
        const uint64_t low = load_word(p) ^ load_word(q);
        const uint64_t high = load_word(p + 8) ^ load_word(q + 8);
        if (low != 0)
            return equal_low_bytes(low);
        return high != 0 ? 8 + equal_low_bytes(high) : 16;
    }
    return common_length(p, q, 16);
}

// Working buffer of the encoder: S unused bytes, S bytes of zero history, the
// input, then kLongest bytes of padding. Positions are indices into it, so
// every position that enters the chains is at least S and 0 means "none".
// The chains hold positions as `Position`: 16 bits when every position fits,
// which halves the tables and keeps them in the first-level cache.
template <typename Position> class MatchFinder {
public:
    explicit MatchFinder(unsigned window_bits) : window(uint32_t{1} << window_bits), hash_bits(window_bits + 2) {}

    bool allocate(const uint8_t* src, size_t size) {
        length = 2 * size_t{window} + size;
        data.reset(new (std::nothrow) uint8_t[length + kLongest]());
        head.reset(new (std::nothrow) Position[size_t{1} << hash_bits]());
        chain.reset(new (std::nothrow) Position[window]());
        if (!data || !head || !chain)
            return false;
        if (size > 0)
            std::memcpy(data.get() + 2 * size_t{window}, src, size);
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
    // `max_length` (kMinMatch to kLongest). Gives the length, 0 to
    // max_length, and for a length above 0 its position. Every position
    // before `position` must be in the chains; `position` enters them here.
    //
    // Chains link positions whose 3-byte keys hash alike. Every match of
    // kMinMatch or more shares the key of its first 3 bytes, so it is on the
    // chain; entries that only collide in the hash give shorter lengths, which
    // may become the running best but never beat a real match. Measuring
    // every candidate in full instead of first testing the byte at the best
    // length picks the same match: only a strictly longer one replaces it.
    uint32_t find(uint32_t position, uint32_t max_length, uint32_t& best_position) {
        const uint8_t* const cur = data.get() + position;
        const uint8_t* const base = data.get();
        const uint32_t start = position - window;
        const uint32_t mask = window - 1;
        const Position* const links = chain.get();
        const uint32_t h = hash(cur);
        const uint32_t nearest = head[h];
        uint32_t best = 0;
        for (uint32_t candidate = nearest; candidate >= start; candidate = links[candidate & mask]) {
            const uint32_t n = std::min(common_length16(base + candidate, cur), max_length);
            const bool longer = n > best;
            best_position = longer ? candidate : best_position;
            best = longer ? n : best;
            if (best == max_length)
                break;
        }
        chain[position & mask] = static_cast<Position>(nearest);
        head[h] = static_cast<Position>(position);
        return best;
    }

    // Enters the positions from `from` to before `to`, whose key bytes are
    // held (a match of kMinMatch or more bytes covers them).
    void insert_range(uint32_t from, uint32_t to) {
        for (uint32_t position = from; position < to; ++position)
            insert(position, hash(data.get() + position));
    }

private:
    // Hash of the 3-byte key at p; reads p[3] too, which the padding holds.
    uint32_t hash(const uint8_t* p) const {
        uint32_t key;
        if constexpr (kLittleEndianWords) {
            std::memcpy(&key, p, sizeof key);
            key &= 0xFFFFFFu;
        } else {
            key = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        }
        return (key * 2654435761u) >> (32 - hash_bits);
    }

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
    const unsigned token_bits = 1 + window_bits + kBlockLookaheadBits;
    for (uint32_t position = finder.first(); position < end;) {
        const uint32_t max_length = std::min(kLongest, end - position);
        uint32_t match_position = 0;
        const uint32_t length = max_length >= kMinMatch ? finder.find(position, max_length, match_position) : 0;
        if (length >= kMinMatch) {
            sink.put(uint64_t{position - match_position - 1} << kBlockLookaheadBits | (length - 1), token_bits);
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
    if (size > UINT32_MAX - reserved - kLongest)
        return false;
    if (size + reserved + kLongest <= UINT16_MAX)
        return compress_with<uint16_t>(src, size, window_bits, dst);
    return compress_with<uint32_t>(src, size, window_bits, dst);
}

// Bits are taken from a 64-bit word holding the next `held` stream bits at its
// top. While 8 input bytes remain, each refill is one big-endian load (bits
// below `held` are then the stream's next bits too, so or-ing them in again
// changes nothing); the last bytes are taken one at a time.
bool heatshrink_decompress_block(const uint8_t* src, size_t src_size, unsigned window_bits, uint8_t* out, size_t size) {
    if (window_bits <= kBlockLookaheadBits || window_bits > 15)
        return false;
    const unsigned w = window_bits;
    const unsigned token_bits = 1 + w + kBlockLookaheadBits;
    const uint64_t window_mask = (uint64_t{1} << w) - 1;
    const uint8_t* p = src;
    const uint8_t* const last = src + src_size;
    uint64_t bits = 0;
    unsigned held = 0;
    size_t position = 0;

    // Fast loop: two tokens per refill (at most 2 * 20 bits of the 56 or more
    // held) while the output has room for two copies of kLongest bytes, each
    // of which may write up to kLongest bytes at its position.
    while (last - p >= 8 && size - position >= 2 * kLongest) {
        bits |= load64_be(p) >> held;
        p += (63 - held) >> 3;
        held |= 56;
        for (int token = 0; token < 2; ++token) {
            if (bits >> 63) {
                out[position++] = static_cast<uint8_t>(bits >> 55);
                bits <<= 9;
                held -= 9;
                continue;
            }
            const size_t distance = static_cast<size_t>((bits >> (63 - w)) & window_mask) + 1;
            const size_t length = static_cast<size_t>((bits >> (64 - token_bits)) & (kLongest - 1)) + 1;
            bits <<= token_bits;
            held -= token_bits;
            uint8_t* const to = out + position;
            if (distance > position) {
                copy_from_history(out, position, distance, length);
            } else if (distance >= kLongest) {
                // Source and destination are disjoint: copy a whole kLongest;
                // bytes past `length` are rewritten by later tokens.
                std::memcpy(to, to - distance, kLongest);
            } else if (distance >= 8) {
                // Each 8-byte step reads only bytes written before it.
                std::memcpy(to, to - distance, 8);
                std::memcpy(to + 8, to + 8 - distance, 8);
            } else {
                // Overlapping copy: the pattern repeats byte by byte.
                // Indexed from the source start, which lies inside `out`.
                const uint8_t* const from = out + (position - distance);
                for (size_t i = 0; i < length; ++i)
                    to[i] = from[i];
            }
            position += length;
        }
    }

    // Tail: exact checks on input bits and output room.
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
        const size_t length = static_cast<size_t>((bits >> (64 - token_bits)) & (kLongest - 1)) + 1;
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
