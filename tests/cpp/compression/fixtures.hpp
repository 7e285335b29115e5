// Test fixtures for the compression tests: input generators, a plain one-shot
// heatshrink coder used as the oracle, and drivers of the streaming coders.
#pragma once

#include "compression/heatshrink_decoder.hpp"
#include "support/bytes.hpp"
#include "support/heatshrink_encoder.hpp"
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zantic::test {

inline Bytes random_bytes(size_t size, uint64_t seed) {
    Rng rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng.next());
    return out;
}

// Bytes from a small alphabet: many short, overlapping repeats.
inline Bytes small_alphabet_bytes(size_t size, unsigned alphabet, uint64_t seed) {
    Rng rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>('a' + rng.below(alphabet));
    return out;
}

// Random bytes in which, about every other step, a run of 3 to 20 bytes is
// copied from up to `max_distance` bytes back: matches at every distance,
// while each byte value stays rare enough for the plain search to be quick.
inline Bytes repeats_bytes(size_t size, unsigned max_distance, uint64_t seed) {
    Rng rng(seed);
    Bytes out;
    out.reserve(size + 32);
    while (out.size() < size) {
        if (out.size() > 32 && rng.below(2) == 0) {
            const size_t distance = 1 + rng.below(std::min<unsigned>(max_distance, static_cast<unsigned>(out.size())));
            const size_t length = 3 + rng.below(18);
            for (size_t i = 0; i < length; ++i)
                out.push_back(out[out.size() - distance]);
        } else {
            for (unsigned i = 1 + rng.below(10); i > 0; --i)
                out.push_back(static_cast<uint8_t>(rng.next()));
        }
    }
    out.resize(size);
    return out;
}

// Slicer-like G-code text: extrusion moves, travel moves, comments, layer changes.
inline Bytes gcode_like(size_t size, uint64_t seed) {
    Rng rng(seed);
    std::string text;
    char line[128];
    double x = 100, y = 100, e = 0, z = 0.2;
    while (text.size() < size) {
        const unsigned pick = rng.below(100);
        if (pick < 2) {
            z += 0.2;
            std::snprintf(line, sizeof line, ";LAYER_CHANGE\n;Z:%.1f\nG1 Z%.1f F7800\n", z, z);
        } else if (pick < 5) {
            std::snprintf(line, sizeof line, "; perimeter %u\n", rng.below(40));
        } else if (pick < 15) {
            x = 50 + rng.below(10000) / 100.0;
            y = 50 + rng.below(10000) / 100.0;
            std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F%u\n", x, y, 1800 + 600 * rng.below(10));
        } else {
            x += (static_cast<int>(rng.below(2000)) - 1000) / 1000.0;
            y += (static_cast<int>(rng.below(2000)) - 1000) / 1000.0;
            e += rng.below(5000) / 100000.0;
            std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f E%.5f\n", x, y, e);
        }
        text += line;
    }
    text.resize(size);
    return Bytes(text.begin(), text.end());
}

class BitWriter {
public:
    void put(unsigned value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            if ((value >> i) & 1)
                current |= static_cast<uint8_t>(0x80u >> used);
            if (++used == 8) {
                out.push_back(current);
                current = 0;
                used = 0;
            }
        }
    }
    Bytes finish() {
        if (used > 0)
            out.push_back(current);
        return out;
    }

private:
    Bytes out;
    uint8_t current{0};
    unsigned used{0};
};

// The plain rule, one shot: S zero bytes of history, then for each position
// walk every earlier position in the window holding the same byte, nearest
// first; a candidate that differs at the best length is skipped, a strictly
// longer match replaces the best, the walk ends at a match of maxlen; matches
// of (1 + W + L) / 8 bytes or fewer are emitted as literals.
inline Bytes reference_encode(const Bytes& input, unsigned w, unsigned l) {
    const long window = 1L << w;
    Bytes data(static_cast<size_t>(window), 0);
    data.insert(data.end(), input.begin(), input.end());
    const long n = static_cast<long>(data.size());
    std::vector<long> previous(data.size());
    long last[256];
    std::fill(std::begin(last), std::end(last), -1L);
    for (long i = 0; i < n; ++i) {
        previous[i] = last[data[i]];
        last[data[i]] = i;
    }
    const long threshold = (1 + w + l) / 8;
    BitWriter bits;
    for (long p = window; p < n;) {
        const long max_length = std::min(1L << l, n - p);
        long best = 0;
        long best_position = 0;
        for (long pos = previous[p]; pos >= p - window; pos = previous[pos]) {
            if (data[pos + best] != data[p + best])
                continue;
            long length = 1;
            while (length < max_length && data[pos + length] == data[p + length])
                ++length;
            if (length > best) {
                best = length;
                best_position = pos;
                if (length == max_length)
                    break;
            }
        }
        if (best > threshold) {
            bits.put(0, 1);
            bits.put(static_cast<unsigned>(p - best_position - 1), w);
            bits.put(static_cast<unsigned>(best - 1), l);
            p += best;
        } else {
            bits.put(1, 1);
            bits.put(data[p], 8);
            p += 1;
        }
    }
    return bits.finish();
}

// Plain one-shot expansion: tokens are read while a whole one is left (a cut
// token is dropped); output stops at `limit` bytes.
inline Bytes reference_decode(const Bytes& stream, unsigned w, unsigned l, size_t limit = SIZE_MAX) {
    const size_t window = size_t{1} << w;
    const size_t total_bits = 8 * stream.size();
    size_t bit = 0;
    auto take = [&](unsigned count) {
        unsigned value = 0;
        for (unsigned i = 0; i < count; ++i, ++bit)
            value = value << 1 | ((stream[bit / 8] >> (7 - bit % 8)) & 1u);
        return value;
    };
    Bytes data(window, 0);
    auto produced = [&] { return data.size() - window; };
    while (bit < total_bits && produced() < limit) {
        if (take(1) == 1) {
            if (total_bits - bit < 8)
                break;
            data.push_back(static_cast<uint8_t>(take(8)));
            continue;
        }
        if (total_bits - bit < w + l)
            break;
        const size_t distance = take(w) + 1;
        const size_t length = take(l) + 1;
        for (size_t i = 0; i < length && produced() < limit; ++i)
            data.push_back(data[data.size() - distance]);
    }
    return Bytes(data.begin() + static_cast<long>(window), data.end());
}

struct KnownStream {
    const char* name;
    Bytes input;
    Bytes stream;
};

// Streams of window 2^11, lookahead 2^4, worked out bit by bit.
inline std::vector<KnownStream> known_streams() {
    return {
        {"empty", {}, {}},
        {"single literal padded with zero bits", bytes_of("A"), {0xA0, 0x80}},
        {"reference into the zero history", Bytes(16, 0), {0x00, 0x0F}},
        {"literal then distance 1 length 3", bytes_of("aaaa"), {0xB0, 0x80, 0x01, 0x00}},
        {"overlapping copy of distance 3 length 6", bytes_of("abcabcabc"), {0xB0, 0xD8, 0xAC, 0x60, 0x04, 0xA0}},
    };
}

// Runs the encoder by its calling order, feeding pieces of `piece` bytes and
// draining into `room` bytes at a time. Fails the test on any negative
// result, on a drain that overruns its room, or on a stalled loop.
inline Bytes encode_streaming(const Bytes& input, unsigned w, unsigned l, size_t piece, size_t room) {
    auto encoder = HeatshrinkEncoder::create(w, l);
    if (!encoder) {
        ADD_FAILURE() << "create(" << w << ", " << l << ") refused";
        return {};
    }
    Bytes out;
    Bytes buffer(room);
    size_t budget = 16 * (input.size() + 64);
    auto drain_once = [&] {
        size_t count = 0;
        const int result = encoder->drain(buffer.data(), room, &count);
        if (result < 0 || count > room || budget-- == 0) {
            ADD_FAILURE() << "drain result " << result << ", count " << count;
            return -1;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
        return result;
    };
    size_t fed = 0;
    while (fed < input.size()) {
        size_t accepted = 0;
        const size_t size = std::min(piece, input.size() - fed);
        if (encoder->feed(input.data() + fed, size, &accepted) != HeatshrinkEncoder::Ok || accepted == 0) {
            ADD_FAILURE() << "feed refused at " << fed;
            return out;
        }
        fed += accepted;
        int result;
        do {
            result = drain_once();
        } while (result == HeatshrinkEncoder::More);
        if (result < 0)
            return out;
    }
    while (encoder->finish() == HeatshrinkEncoder::More) {
        if (drain_once() < 0)
            return out;
    }
    return out;
}

inline Bytes encode_whole(const Bytes& input, unsigned w, unsigned l) {
    return encode_streaming(input, w, l, input.size() + 1, 9 * input.size() / 8 + 16);
}

// Runs the decoder: feeds pieces of `piece` bytes, drains with rooms taken in
// turn from `rooms`, and stops at `limit` output bytes. Fails the test on a
// negative result or a stalled loop.
inline Bytes decode_streaming(const Bytes& stream, unsigned w, unsigned l, size_t input_capacity, size_t piece,
                              const std::vector<size_t>& rooms, size_t limit = SIZE_MAX) {
    using compression::HeatshrinkDecoder;
    auto decoder = HeatshrinkDecoder::create(input_capacity, w, l);
    if (!decoder) {
        ADD_FAILURE() << "create refused";
        return {};
    }
    Bytes out;
    size_t next_room = 0;
    size_t fed = 0;
    // Each drain call either consumes input or fills its room.
    const size_t most_output = 8 * stream.size() * (size_t{1} << l) / (1 + w + l);
    size_t budget = 4 * (stream.size() + most_output) + 1000;
    for (;;) {
        if (fed < stream.size()) {
            size_t accepted = 0;
            const int result = decoder->feed(stream.data() + fed, std::min(piece, stream.size() - fed), &accepted);
            if (result < 0) {
                ADD_FAILURE() << "feed result " << result;
                return out;
            }
            fed += accepted;
        }
        int result;
        do {
            if (out.size() >= limit)
                return out;
            const size_t room = std::min(rooms[next_room++ % rooms.size()], limit - out.size());
            Bytes buffer(room);
            size_t count = 0;
            result = decoder->drain(buffer.data(), room, &count);
            if (result < 0 || count > room || budget-- == 0) {
                ADD_FAILURE() << "drain result " << result << ", count " << count;
                return out;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
        } while (result == HeatshrinkDecoder::More);
        if (fed == stream.size())
            break;
    }
    EXPECT_EQ(decoder->finish(), HeatshrinkDecoder::Done);
    return out;
}

inline Bytes decode_whole(const Bytes& stream, unsigned w, unsigned l, size_t limit = SIZE_MAX) {
    return decode_streaming(stream, w, l, 2048, 2048, {1 << 16}, limit);
}

inline std::string hex(const Bytes& bytes) {
    std::string text;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        text += cell;
    }
    return text;
}

} // namespace zantic::test
