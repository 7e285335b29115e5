// Heatshrink encoder: streaming LZSS compressor with a 2^W-byte window and
// matches of up to 2^L bytes, for any W from 4 to 15 and L from 3 to W - 1.
//
// What it is for: the library's writers compress whole block payloads with
// heatshrink_compress_block (compression/heatshrink_block.hpp), which needs the
// whole input and output in memory. This class produces the same stream from
// input fed in pieces into output drained in pieces of any size, stopping and
// resuming at any byte, with all memory taken at creation (two window halves
// and the chain tables). No library code calls it: it is test support, the
// independent second implementation the block encoder is tested and fuzzed
// against byte for byte (the two share only the byte comparison of
// compression/byte_compare.hpp), and the plain rule of
// tests/cpp/compression/fixtures.hpp is its own oracle.
//
// The rule it follows is the block encoder's (see heatshrink_block.cpp): the
// longest match in the window, the nearest among equally long ones, the walk
// stopped at the first match of the longest length possible, references only
// for matches of at least (1 + W + L) / 8 + 1 bytes. Its bytes are the format
// and must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zantic::test {

// Bit stream: tokens packed from the most significant bit of each byte down.
// A literal is a 1 bit and the byte's 8 bits; a back-reference is a 0 bit,
// distance - 1 in W bits and length - 1 in L bits. No header, no end marker;
// the last byte is completed with zero bits. History before the first byte
// counts as zero bytes.
//
// All memory is taken by `create`; `feed`, `drain` and `finish` never allocate.
// Positions are kept in 32 bits, so every window from 2^4 to 2^15 works.
class HeatshrinkEncoder {
public:
    // Results. Ok, Empty and Done are all 0; More is 1; misuse is negative.
    enum : int { NullArgument = -1, Misuse = -2, Ok = 0, Empty = 0, Done = 0, More = 1 };

    enum class State : uint8_t {
        AwaitingInput,
        Filled,
        Search,
        EmitFlag,
        EmitLiteral,
        EmitDistance,
        EmitLength,
        ShiftWindow,
        FlushBits,
        Done,
    };

    // New encoder for windows of 2^window_bits bytes (4 to 15) and matches of
    // up to 2^lookahead_bits bytes (3 to window_bits - 1). Null for other
    // parameters or when memory cannot be obtained.
    static std::unique_ptr<HeatshrinkEncoder> create(unsigned window_bits, unsigned lookahead_bits);

    ~HeatshrinkEncoder();
    HeatshrinkEncoder(const HeatshrinkEncoder&) = delete;
    HeatshrinkEncoder& operator=(const HeatshrinkEncoder&) = delete;

    // Copies min(size, free room of the input half) bytes and stores the count
    // in *accepted; filling the half moves the encoder to Filled, after which
    // `drain` must run until it returns Empty before more input is taken.
    // NullArgument for null pointers; Misuse after `finish` or while input is
    // still being encoded. A refused call changes nothing.
    int feed(const uint8_t* data, size_t size, size_t* accepted);

    // Writes at most `capacity` bytes of the stream to `out`, *produced being
    // the count. Returns Empty when input (or `finish`) is needed, 0 once the
    // last byte has been attempted or the stream is Done, and More when the
    // room ran out: call again with fresh room. It may stop at any output byte
    // and resumes exactly there. NullArgument for null pointers, Misuse for a
    // zero capacity.
    int drain(uint8_t* out, size_t capacity, size_t* produced);

    // Marks the end of input so the held bytes get encoded. Returns Done once
    // the whole stream has been drained, More until then; call `drain` and
    // `finish` in turn until it returns Done.
    int finish();

    State current_state() const { return state; }

private:
    HeatshrinkEncoder(unsigned window_bits, unsigned lookahead_bits);
    bool allocate();

    struct Sink {
        uint8_t* out;
        size_t capacity;
        size_t count;
    };

    bool finishing() const { return (flags & 1) != 0; }
    bool search_exhausted() const;
    void search();
    uint32_t find_match(uint32_t end, uint32_t max_length, uint32_t& best_position);
    void index_up_to(uint32_t end_abs);
    uint32_t hash_at(uint32_t position) const;
    void rebase();
    bool push_bits(Sink& sink, unsigned count, unsigned value);
    void emit_pending(Sink& sink, State next);
    void shift_window();
    void encode_fast(Sink& sink);

    // Window size S = 2^window_bits.
    uint32_t window_size;
    uint32_t input_length{0};
    uint32_t scan_position{0};
    uint32_t match_length{0};
    uint32_t match_distance{0};
    uint32_t pending_bits{0};
    uint8_t pending_bit_count{0};
    uint8_t flags{0};
    State state{State::AwaitingInput};
    uint8_t current_byte{0};
    uint8_t bit_mask{0x80};
    uint8_t window_bits;
    uint8_t lookahead_bits;
    // Shortest match worth a back-reference: (1 + W + L) / 8 + 1 bytes.
    uint8_t min_match;
    // Bytes hashed per chain key: min(min_match, 3).
    uint8_t key_length;
    uint8_t hash_bits;

    // Backlog half (S bytes, zero at creation) followed by the input half.
    std::unique_ptr<uint8_t[]> buffer;

    // Match-candidate chains. Positions are counted along the stream: buffer
    // position p is `base + p`. head[h] is the latest indexed position whose
    // key hashes to h, chain[p % S] the indexed position before p with the
    // same hash. 0 means none (every live position is at least S). `rebase`
    // keeps the counts within 32 bits.
    std::unique_ptr<uint32_t[]> head;
    std::unique_ptr<uint32_t[]> chain;
    uint32_t base;
    // Next position to enter the chains.
    uint32_t next_indexed;
    // Hash of the key at `hashed_position`, computed by the last search.
    uint32_t hashed_position{0};
    uint32_t hashed_value{0};
};

} // namespace zantic::test
