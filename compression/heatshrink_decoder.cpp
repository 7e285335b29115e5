// Heatshrink decoder, streaming. A state machine reads a token field by field
// (flag, literal, distance, length, copy), so it can stop after any bit of
// input and any byte of output. While the buffered input holds a longest token
// and the output has room for a longest copy, `decode_fast` decodes whole
// tokens from a bit word instead and brings the ring window and the bit
// position up to date afterwards: the same bytes and the same state as the
// field-by-field path. Copies read from the ring only for the part before the
// output of the current call.
#include "compression/heatshrink_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace zantic::compression {

std::unique_ptr<HeatshrinkDecoder> HeatshrinkDecoder::create(size_t input_capacity, unsigned window_bits,
                                                             unsigned lookahead_bits) {
    if (window_bits < 4 || window_bits > 15 || input_capacity == 0 || input_capacity > UINT16_MAX ||
        lookahead_bits < 3 || lookahead_bits >= window_bits)
        return nullptr;
    std::unique_ptr<HeatshrinkDecoder> decoder(new (std::nothrow)
                                                   HeatshrinkDecoder(input_capacity, window_bits, lookahead_bits));
    if (!decoder || !decoder->allocate())
        return nullptr;
    return decoder;
}

HeatshrinkDecoder::HeatshrinkDecoder(size_t capacity, unsigned w, unsigned l)
    : window_bits(static_cast<uint8_t>(w)), lookahead_bits(static_cast<uint8_t>(l)),
      input_capacity(static_cast<uint16_t>(capacity)) {}

HeatshrinkDecoder::~HeatshrinkDecoder() = default;

bool HeatshrinkDecoder::allocate() {
    // The input buffer is only read where `feed` has written; the ring is the
    // zero history, so it starts cleared.
    input_buffer.reset(new (std::nothrow) uint8_t[input_capacity]);
    window.reset(new (std::nothrow) uint8_t[size_t{1} << window_bits]());
    return input_buffer && window;
}

int HeatshrinkDecoder::feed(const uint8_t* data, size_t size, size_t* accepted) {
    if (data == nullptr || accepted == nullptr)
        return NullArgument;
    if (input_length == input_capacity) {
        *accepted = 0;
        return Full;
    }
    const size_t count = std::min<size_t>(size, input_capacity - input_length);
    std::memcpy(input_buffer.get() + input_length, data, count);
    input_length = static_cast<uint16_t>(input_length + count);
    *accepted = count;
    return Ok;
}

int HeatshrinkDecoder::finish() {
    switch (state) {
    case State::ReadFlag:
    case State::ReadLiteral:
    case State::ReadDistanceHigh:
    case State::ReadDistanceLow:
    case State::ReadLengthHigh:
    case State::ReadLengthLow:
        return input_length == 0 ? Done : More;
    case State::CopyBackReference:
        return More;
    }
    return UnknownState;
}

unsigned HeatshrinkDecoder::bits_in_current_byte() const {
    unsigned count = 0;
    for (unsigned m = bit_mask; m != 0; m >>= 1)
        ++count;
    return count;
}

// Reads `count` (1 to 15) bits, most significant first, or gives NO_BITS
// without consuming anything when the buffered input holds fewer bits.
uint16_t HeatshrinkDecoder::read_bits(unsigned count) {
    if (count == 0 || count > 15)
        return count == 0 ? 0 : NO_BITS;
    if (input_length == 0 && bit_mask < (1u << (count - 1)))
        return NO_BITS;
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (bit_mask == 0) {
            if (input_length == 0)
                return NO_BITS;
            current_byte = input_buffer[input_position++];
            bit_mask = 0x80;
            if (input_position == input_length) {
                input_position = 0;
                input_length = 0;
            }
        }
        value = value << 1 | ((current_byte & bit_mask) != 0 ? 1u : 0u);
        bit_mask = static_cast<uint8_t>(bit_mask >> 1);
    }
    return static_cast<uint16_t>(value);
}

int HeatshrinkDecoder::drain(uint8_t* out, size_t capacity, size_t* produced) {
    if (out == nullptr || produced == nullptr)
        return NullArgument;
    if (static_cast<uint8_t>(state) > static_cast<uint8_t>(State::CopyBackReference))
        return UnknownState;
    *produced = 0;
    Sink sink{out, capacity, 0};
    const uint32_t window_mask = (uint32_t{1} << window_bits) - 1;
    for (;;) {
        if (state == State::ReadFlag)
            decode_fast(sink);
        const State before = state;
        switch (state) {
        case State::ReadFlag: {
            const uint16_t bit = read_bits(1);
            if (bit == NO_BITS)
                break;
            if (bit == 1) {
                state = State::ReadLiteral;
            } else if (window_bits > 8) {
                state = State::ReadDistanceHigh;
            } else {
                copy_distance = 0;
                state = State::ReadDistanceLow;
            }
            break;
        }
        case State::ReadLiteral: {
            if (sink.count == sink.capacity)
                break;
            const uint16_t byte = read_bits(8);
            if (byte == NO_BITS)
                break;
            window[window_head & window_mask] = static_cast<uint8_t>(byte);
            ++window_head;
            sink.out[sink.count++] = static_cast<uint8_t>(byte);
            state = State::ReadFlag;
            break;
        }
        case State::ReadDistanceHigh: {
            const uint16_t bits = read_bits(window_bits - 8u);
            if (bits == NO_BITS)
                break;
            copy_distance = static_cast<uint16_t>(bits << 8);
            state = State::ReadDistanceLow;
            break;
        }
        case State::ReadDistanceLow: {
            const uint16_t bits = read_bits(std::min<unsigned>(window_bits, 8));
            if (bits == NO_BITS)
                break;
            copy_distance = static_cast<uint16_t>((copy_distance | bits) + 1);
            copy_remaining = 0;
            state = lookahead_bits > 8 ? State::ReadLengthHigh : State::ReadLengthLow;
            break;
        }
        case State::ReadLengthHigh: {
            const uint16_t bits = read_bits(lookahead_bits - 8u);
            if (bits == NO_BITS)
                break;
            copy_remaining = static_cast<uint16_t>(bits << 8);
            state = State::ReadLengthLow;
            break;
        }
        case State::ReadLengthLow: {
            const uint16_t bits = read_bits(std::min<unsigned>(lookahead_bits, 8));
            if (bits == NO_BITS)
                break;
            copy_remaining = static_cast<uint16_t>((copy_remaining | bits) + 1);
            state = State::CopyBackReference;
            break;
        }
        case State::CopyBackReference:
            copy_back_reference(sink);
            break;
        }
        if (state == before)
            break;
    }
    *produced = sink.count;
    return sink.count == sink.capacity ? More : Empty;
}

// Copies as much of the current back-reference as the output takes, one byte
// at a time so that overlapping copies repeat their pattern.
void HeatshrinkDecoder::copy_back_reference(Sink& sink) {
    if (sink.count == sink.capacity)
        return;
    const uint32_t window_mask = (uint32_t{1} << window_bits) - 1;
    const size_t count = std::min<size_t>(sink.capacity - sink.count, copy_remaining);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = window[static_cast<uint16_t>(window_head - copy_distance) & window_mask];
        sink.out[sink.count++] = c;
        window[window_head & window_mask] = c;
        ++window_head;
    }
    copy_remaining = static_cast<uint16_t>(copy_remaining - count);
    if (copy_remaining == 0)
        state = State::ReadFlag;
}

// Decodes whole tokens from ReadFlag to ReadFlag while the buffered input
// holds a longest token and the output has room for a longest copy: the same
// bytes, window and bit position as stepping ReadFlag, ReadLiteral or the
// back-reference states one bit at a time. Bits are gathered in a word, output
// is copied within `out`, and the window is brought up to date at the end.
void HeatshrinkDecoder::decode_fast(Sink& sink) {
    const unsigned w = window_bits;
    const unsigned token_bits = 1u + w + lookahead_bits;
    // Bits of the longest token: a back-reference, or a literal for tiny windows.
    const unsigned longest_token = std::max(token_bits, 9u);
    const size_t longest = size_t{1} << lookahead_bits;
    const uint32_t window_size = uint32_t{1} << w;
    const uint32_t window_mask = window_size - 1;
    const unsigned partial = bits_in_current_byte();
    if (sink.capacity - sink.count < longest || partial + 8u * (input_length - input_position) < longest_token)
        return;

    const uint8_t* const first = input_buffer.get() + input_position;
    const uint8_t* const last = input_buffer.get() + input_length;
    const uint8_t* p = first;
    uint64_t bits = current_byte & ((1u << partial) - 1u);
    unsigned held = partial;
    uint8_t* const out = sink.out;
    const size_t start = sink.count;
    size_t count = start;
    const uint32_t head = window_head;
    const uint8_t* const ring = window.get();

    for (;;) {
        while (held <= 56 && p < last) {
            bits = bits << 8 | *p++;
            held += 8;
        }
        if (held < longest_token || sink.capacity - count < longest)
            break;
        if ((bits >> (held - 1)) & 1) {
            out[count++] = static_cast<uint8_t>(bits >> (held - 9));
            held -= 9;
            continue;
        }
        const size_t distance = static_cast<size_t>((bits >> (held - 1 - w)) & window_mask) + 1;
        const size_t length = static_cast<size_t>((bits >> (held - token_bits)) & (longest - 1)) + 1;
        held -= token_bits;
        uint8_t* dst = out + count;
        if (distance <= count - start) {
            const uint8_t* src = dst - distance;
            for (size_t i = 0; i < length; ++i)
                dst[i] = src[i];
        } else {
            for (size_t i = 0; i < length; ++i) {
                const size_t made = count - start + i;
                // Indexed from `out` so that no pointer leaves the buffer.
                dst[i] = made >= distance ? out[start + made - distance] : ring[(head + made - distance) & window_mask];
            }
        }
        count += length;
    }

    // Window: the last min(made, S) bytes produced here.
    const size_t made = count - start;
    const size_t keep = std::min<size_t>(made, window_size);
    const size_t at = (head + made - keep) & window_mask;
    const size_t before_wrap = std::min<size_t>(keep, window_size - at);
    std::memcpy(window.get() + at, out + count - keep, before_wrap);
    std::memcpy(window.get(), out + count - keep + before_wrap, keep - before_wrap);
    window_head = static_cast<uint16_t>(head + made);
    sink.count = count;

    // Bit position: return whole unread bytes to the buffer; the unread bits
    // of the byte before them become the current byte's.
    const size_t loaded = static_cast<size_t>(p - first);
    if (held > 8 * loaded) {
        // Still inside the byte held before this pass.
        p = first;
        bit_mask = static_cast<uint8_t>(1u << (held - 8 * loaded - 1));
    } else {
        p -= held / 8;
        const unsigned rest = held % 8;
        if (p > first)
            current_byte = p[-1];
        bit_mask = rest == 0 ? 0 : static_cast<uint8_t>(1u << (rest - 1));
    }
    input_position = static_cast<uint16_t>(p - input_buffer.get());
    if (input_position == input_length) {
        input_position = 0;
        input_length = 0;
    }
}

} // namespace zantic::compression
