// Block payload compression: the one place that maps a block's compression
// type to its coder, in both directions.
//
// Deflate is zlib's: compression writes a zlib stream (2-byte header, deflate
// data, Adler-32) at the default level, so its bytes are zlib's output for
// that level and change only with zlib itself. Decompression accepts exactly
// one zlib stream ending at the end of the stored data, giving at most the
// declared size: zlib never gets output room beyond one byte past it, so a
// stream that runs over (a "deflate bomb") is refused as soon as that byte
// appears, and the output grows from FIRST_RESERVATION by doubling, capped at
// the declared size, so a size field alone never reserves memory. A stream
// that gives fewer bytes is accepted as it stands.
//
// Heatshrink 11/4 and 12/4 go to the block coders of heatshrink_block.hpp.
// Expansion must give exactly the declared size, and a declared size beyond
// heatshrink_expansion_limit of the stored bytes is refused before any output
// is allocated.
#include "compression/compression.hpp"

#include "compression/heatshrink_block.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <new>

namespace zantic::compression {

namespace {

using core::ECompressionType;

// Output of the deflate paths moves through one chunk of this size: small,
// so that the overrun check of decompression comes early and the chunk stays
// in the first-level cache.
constexpr size_t ZLIB_CHUNK_SIZE = 2048;
constexpr unsigned LOOKAHEAD_BITS = BLOCK_LOOKAHEAD_BITS;

// Inflated output starts with room for this many bytes (or the declared size
// when smaller) and doubles from there as bytes arrive, capped at the declared
// size: a size field alone never reserves more than this.
constexpr uint64_t FIRST_RESERVATION = uint64_t{64} << 10;

// zlib counts input in unsigned int; longer input is handed over in pieces.
unsigned zlib_count(size_t remaining) { return static_cast<unsigned>(std::min<size_t>(remaining, UINT_MAX)); }

// Ends a zlib stream on every path once it has been initialised.
struct DeflateStream {
    z_stream stream{};
    bool open{false};
    ~DeflateStream() {
        if (open)
            deflateEnd(&stream);
    }
};

struct InflateStream {
    z_stream stream{};
    bool open{false};
    ~InflateStream() {
        if (open)
            inflateEnd(&stream);
    }
};

// Hands `src` to a zlib stream in pieces of at most UINT_MAX bytes.
class ZlibInput {
public:
    ZlibInput(const uint8_t* src, size_t size) : next(src), remaining(size) {}

    // Gives the stream its next piece once it has used up the last one.
    void refill(z_stream& stream) {
        if (stream.avail_in == 0 && remaining > 0) {
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = zlib_count(remaining);
            next += stream.avail_in;
            remaining -= stream.avail_in;
        }
    }

    bool used_up(const z_stream& stream) const { return stream.avail_in == 0 && remaining == 0; }

private:
    const uint8_t* next;
    size_t remaining;
};

// Moves a full output chunk to `dst` and gives the stream the chunk again.
void flush_full_chunk(z_stream& stream, std::vector<uint8_t>& chunk, std::vector<uint8_t>& dst) {
    if (stream.avail_out == 0) {
        dst.insert(dst.end(), chunk.begin(), chunk.end());
        stream.next_out = chunk.data();
        stream.avail_out = ZLIB_CHUNK_SIZE;
    }
}

} // namespace

int zlib_memory_checked(int zlib_result) {
    if (zlib_result == Z_MEM_ERROR)
        throw std::bad_alloc();
    return zlib_result;
}

namespace {

// Appends `count` bytes to `dst`, growing its capacity by doubling but never
// beyond `cap` bytes (the caller has checked that the bytes fit under it).
void append_grown(std::vector<uint8_t>& dst, const uint8_t* bytes, size_t count, uint64_t cap) {
    const size_t needed = dst.size() + count;
    if (needed > dst.capacity())
        dst.reserve(static_cast<size_t>(std::min<uint64_t>(cap, std::max(needed, 2 * dst.capacity()))));
    dst.insert(dst.end(), bytes, bytes + count);
}

bool deflate_compress(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
    dst.clear();
    std::vector<uint8_t> chunk(ZLIB_CHUNK_SIZE);
    DeflateStream z;
    z.stream.next_out = chunk.data();
    z.stream.avail_out = ZLIB_CHUNK_SIZE;
    if (zlib_memory_checked(deflateInit(&z.stream, Z_DEFAULT_COMPRESSION)) != Z_OK)
        return false;
    z.open = true;

    ZlibInput input(src.data(), src.size());
    for (;;) {
        input.refill(z.stream);
        if (z.stream.avail_in == 0)
            break;
        if (zlib_memory_checked(deflate(&z.stream, Z_NO_FLUSH)) != Z_OK)
            return false;
        flush_full_chunk(z.stream, chunk, dst);
    }
    int result;
    do {
        flush_full_chunk(z.stream, chunk, dst);
        result = zlib_memory_checked(deflate(&z.stream, Z_FINISH));
    } while (result == Z_OK);
    if (result != Z_STREAM_END)
        return false;
    dst.insert(dst.end(), chunk.begin(), chunk.begin() + (ZLIB_CHUNK_SIZE - z.stream.avail_out));
    return true;
}

// Inflates one zlib stream that must end exactly at the end of `src` and give
// at most `declared` bytes. The stream decides the size within that bound: a
// stream that gives fewer bytes succeeds with what it gives. zlib never gets
// room for more than one byte past `declared`, so a stream that runs over is
// refused as soon as that byte appears. The output grows as it arrives, from
// a small first reservation, and its capacity never exceeds `declared`.
bool deflate_decompress(const uint8_t* src, size_t size, std::vector<uint8_t>& dst, uint64_t declared) {
    dst.clear();
    dst.reserve(static_cast<size_t>(std::min<uint64_t>(declared, FIRST_RESERVATION)));
    std::vector<uint8_t> chunk(ZLIB_CHUNK_SIZE);
    InflateStream z;
    if (zlib_memory_checked(inflateInit(&z.stream)) != Z_OK)
        return false;
    z.open = true;

    ZlibInput input(src, size);
    for (;;) {
        // Room up to one byte past the declared size: that byte is the overrun.
        const uint64_t left = declared - dst.size();
        const unsigned room = static_cast<unsigned>(left < ZLIB_CHUNK_SIZE ? left + 1 : ZLIB_CHUNK_SIZE);
        z.stream.next_out = chunk.data();
        z.stream.avail_out = room;
        input.refill(z.stream);
        const int result = zlib_memory_checked(inflate(&z.stream, Z_NO_FLUSH));
        const size_t used = room - z.stream.avail_out;
        // Z_BUF_ERROR means no progress was possible: with room left over,
        // the input is used up before the end of the stream.
        if (result != Z_STREAM_END && result != Z_OK && result != Z_BUF_ERROR)
            return false;
        if (used > left)
            return false;
        append_grown(dst, chunk.data(), used, declared);
        if (result == Z_STREAM_END) {
            // Bytes after the end of the stream are corruption.
            return input.used_up(z.stream);
        }
        if (z.stream.avail_out != 0 && (result == Z_BUF_ERROR || input.used_up(z.stream))) {
            // Room was left, yet the stream did not end: it is cut short.
            return false;
        }
    }
}

// Compresses into the complete stream the streaming encoder delivers.
bool heatshrink_compress(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, ECompressionType type) {
    return heatshrink_compress_block(src.data(), src.size(), heatshrink_window_bits(type), dst);
}

// Expands a heatshrink stream to exactly `expected` bytes. A stream that
// gives fewer bytes, or any byte beyond them, is refused. The bytes `dst`
// already holds are not cleared first: the expander writes every output byte
// of a stream it accepts and reads only bytes it wrote (the zero history
// before the first byte is its own), so a vector reused block after block is
// only resized.
bool heatshrink_decompress(const uint8_t* src, size_t size, std::vector<uint8_t>& dst, uint64_t expected,
                           ECompressionType type) {
    const unsigned window_bits = heatshrink_window_bits(type);
    if (expected > heatshrink_expansion_limit(size, window_bits) || expected > std::numeric_limits<size_t>::max())
        return false;
    dst.resize(static_cast<size_t>(expected));
    return heatshrink_decompress_block(src, size, window_bits, dst.data(), dst.size());
}

} // namespace

unsigned heatshrink_window_bits(ECompressionType type) { return type == ECompressionType::Heatshrink_11_4 ? 11 : 12; }

// A back-reference gives at most 2^L bytes for its 1 + W + L bits, a literal
// 1 byte for 9 bits, fewer per bit; so no mix of tokens in 8 * size bits gives
// more than 8 * size * 2^L / (1 + W + L) bytes.
uint64_t heatshrink_expansion_limit(uint64_t size, unsigned window_bits) {
    const uint64_t token_bits = 1 + window_bits + LOOKAHEAD_BITS;
    if (size > std::numeric_limits<uint64_t>::max() / (8 << LOOKAHEAD_BITS))
        return std::numeric_limits<uint64_t>::max();
    return 8 * size * (uint64_t{1} << LOOKAHEAD_BITS) / token_bits;
}

bool compress_data(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, ECompressionType type) {
    switch (type) {
    case ECompressionType::Deflate:
        return deflate_compress(src, dst);
    case ECompressionType::Heatshrink_11_4:
    case ECompressionType::Heatshrink_12_4:
        return heatshrink_compress(src, dst, type);
    case ECompressionType::none:
        break;
    }
    return true;
}

bool decompress_data(const uint8_t* src, size_t size, std::vector<uint8_t>& dst, ECompressionType type,
                     uint64_t uncompressed_size) {
    switch (type) {
    case ECompressionType::Deflate:
        return deflate_decompress(src, size, dst, uncompressed_size);
    case ECompressionType::Heatshrink_11_4:
    case ECompressionType::Heatshrink_12_4:
        return heatshrink_decompress(src, size, dst, uncompressed_size, type);
    case ECompressionType::none:
        break;
    }
    return true;
}

bool decompress_data(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, ECompressionType type,
                     uint64_t uncompressed_size) {
    return decompress_data(src.data(), src.size(), dst, type, uncompressed_size);
}

} // namespace zantic::compression
