// Heatshrink decoder: streaming expander of the bit stream written by
// heatshrink_compress_block (and the streaming encoder the tests hold).
//
// What it is for: the library's readers expand whole block payloads with
// heatshrink_decompress_block (compression/heatshrink_block.hpp), whose output
// size is known up front. This class expands input fed in pieces into output
// drained in pieces of any size, resuming exactly where it stopped, with
// memory fixed at creation (its input buffer and a ring of the last 2^W output
// bytes). It serves callers that stream, and it is the independent second
// implementation the block expander is tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zantic::compression {

// The decoder holds an input buffer of a size chosen at creation and a ring
// of the last 2^W output bytes, zero at creation (the zero history of the
// stream). It stops when input runs out or the output fills, and resumes
// exactly there. All memory is taken by `create`; `feed`, `drain` and `finish`
// never allocate. It does not detect corrupt data: see `drain` and `finish`.
class HeatshrinkDecoder {
public:
    // Results. Ok, Empty and Done are 0; Full and More are 1; errors are negative.
    enum : int { NullArgument = -1, UnknownState = -2, Ok = 0, Full = 1, Empty = 0, More = 1, Done = 0 };

    enum class State : uint8_t {
        ReadFlag,
        ReadLiteral,
        ReadDistanceHigh,
        ReadDistanceLow,
        ReadLengthHigh,
        ReadLengthLow,
        CopyBackReference,
    };

    // New decoder with an input buffer of `input_capacity` bytes (1 to 65535),
    // a window of 2^window_bits bytes (4 to 15) and matches of up to
    // 2^lookahead_bits bytes (3 to window_bits - 1). Null for other parameters
    // or when memory cannot be obtained.
    static std::unique_ptr<HeatshrinkDecoder> create(size_t input_capacity, unsigned window_bits,
                                                     unsigned lookahead_bits);

    ~HeatshrinkDecoder();
    HeatshrinkDecoder(const HeatshrinkDecoder&) = delete;
    HeatshrinkDecoder& operator=(const HeatshrinkDecoder&) = delete;

    // Appends min(size, free room) bytes to the input buffer, *accepted being
    // the count. Room is freed only once every buffered byte has been read, so
    // a partly read buffer that is full gives Full with nothing taken.
    // NullArgument for null pointers.
    int feed(const uint8_t* data, size_t size, size_t* accepted);

    // Expands buffered input into `out` until no step can progress, *produced
    // being the count written. Returns More when the output is full (*produced
    // equals `capacity`), Empty when the input is used up. A stream that is
    // longer than the caller expects shows as More with input left over.
    // NullArgument for null pointers.
    int drain(uint8_t* out, size_t capacity, size_t* produced);

    // Done when no unread input byte is buffered and no back-reference is
    // being copied, More otherwise. The unread bits of the current byte do not
    // count: they are the zero bits completing the stream, and a token cut
    // short at the end of the input is dropped.
    int finish();

    State current_state() const { return state; }

private:
    HeatshrinkDecoder(size_t input_capacity, unsigned window_bits, unsigned lookahead_bits);
    bool allocate();

    struct Sink {
        uint8_t* out;
        size_t capacity;
        size_t count;
    };

    static constexpr uint16_t NO_BITS = 0xFFFF;
    uint16_t read_bits(unsigned count);
    void copy_back_reference(Sink& sink);
    void decode_fast(Sink& sink);
    unsigned bits_in_current_byte() const;

    uint16_t input_length{0};
    uint16_t input_position{0};
    uint16_t copy_remaining{0};
    uint16_t copy_distance{0};
    // Bytes written to the window, modulo 65536; the write position is
    // window_head & (2^W - 1).
    uint16_t window_head{0};
    State state{State::ReadFlag};
    uint8_t current_byte{0};
    // Next unread bit of current_byte, 0x80 down to 0x01; 0 when none is left.
    uint8_t bit_mask{0};
    uint8_t window_bits;
    uint8_t lookahead_bits;
    uint16_t input_capacity;
    std::unique_ptr<uint8_t[]> input_buffer;
    std::unique_ptr<uint8_t[]> window;
};

} // namespace zantic::compression
