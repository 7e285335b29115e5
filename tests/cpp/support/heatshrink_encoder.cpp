// Heatshrink encoder, streaming. The input half of a 2S-byte buffer fills from
// `feed`; the backlog half keeps the S bytes before it (zeros at first, the
// zero history of the stream). Searches run over hash chains of the first
// key_length bytes of every position, entered lazily up to the position
// searched. Between searches the state machine emits a token bit group by bit
// group, so output can stop at any byte; `encode_fast` does the same a whole
// token at a time while the output has room for one (FAST_ROOM), and leaves
// exactly the state the bit-by-bit path would. When the search reaches the
// end of the input half, the buffer shifts by the bytes encoded and the
// encoder asks for more input.
#include "support/heatshrink_encoder.hpp"

#include "compression/byte_compare.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace zantic::test {

namespace {

using compression::detail::common_length;

constexpr uint8_t FINISHING = 1;

// Chain heads as a power of two: eight per window position keep positions
// that only share a hash rare; at least 2^10 so that tiny windows still
// spread their keys, at most 2^16 (256 KiB of 32-bit heads) for the largest.
constexpr unsigned HASH_BITS_ABOVE_WINDOW = 3;
constexpr unsigned FEWEST_HASH_BITS = 10;
constexpr unsigned MOST_HASH_BITS = 16;

// Chain positions are moved back to small numbers once the window start
// passes this count; see `rebase`.
constexpr uint32_t REBASE_AT = uint32_t{1} << 22;

// Output room below which `drain` leaves the token-at-once path for the
// bit-by-bit states. One token plus a partial byte is at most 37 bits.
constexpr size_t FAST_ROOM = 8;

} // namespace

std::unique_ptr<HeatshrinkEncoder> HeatshrinkEncoder::create(unsigned window_bits, unsigned lookahead_bits) {
    if (window_bits < 4 || window_bits > 15 || lookahead_bits < 3 || lookahead_bits >= window_bits)
        return nullptr;
    std::unique_ptr<HeatshrinkEncoder> encoder(new (std::nothrow) HeatshrinkEncoder(window_bits, lookahead_bits));
    if (!encoder || !encoder->allocate())
        return nullptr;
    return encoder;
}

HeatshrinkEncoder::HeatshrinkEncoder(unsigned w, unsigned l)
    : window_size(uint32_t{1} << w), window_bits(static_cast<uint8_t>(w)), lookahead_bits(static_cast<uint8_t>(l)),
      min_match(static_cast<uint8_t>((1 + w + l) / 8 + 1)), key_length(std::min<uint8_t>(min_match, 3)),
      hash_bits(static_cast<uint8_t>(std::clamp(w + HASH_BITS_ABOVE_WINDOW, FEWEST_HASH_BITS, MOST_HASH_BITS))),
      base(window_size), next_indexed(window_size) {}

HeatshrinkEncoder::~HeatshrinkEncoder() = default;

bool HeatshrinkEncoder::allocate() {
    const size_t buffer_size = size_t{2} * window_size;
    const size_t head_size = size_t{1} << hash_bits;
    buffer.reset(new (std::nothrow) uint8_t[buffer_size]());
    head.reset(new (std::nothrow) uint32_t[head_size]());
    chain.reset(new (std::nothrow) uint32_t[window_size]());
    return buffer && head && chain;
}

int HeatshrinkEncoder::feed(const uint8_t* data, size_t size, size_t* accepted) {
    if (data == nullptr || accepted == nullptr)
        return NullArgument;
    if (finishing() || state != State::AwaitingInput)
        return Misuse;
    const uint32_t room = window_size - input_length;
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(size, room));
    std::memcpy(buffer.get() + window_size + input_length, data, count);
    input_length += count;
    *accepted = count;
    if (count == room)
        state = State::Filled;
    return Ok;
}

int HeatshrinkEncoder::finish() {
    flags |= FINISHING;
    if (state == State::AwaitingInput)
        state = State::Filled;
    return state == State::Done ? Done : More;
}

int HeatshrinkEncoder::drain(uint8_t* out, size_t capacity, size_t* produced) {
    if (out == nullptr || produced == nullptr)
        return NullArgument;
    if (capacity == 0 || static_cast<uint8_t>(state) > static_cast<uint8_t>(State::Done))
        return Misuse;
    Sink sink{out, capacity, 0};
    *produced = 0;
    for (;;) {
        if (state == State::Search && capacity - sink.count >= FAST_ROOM)
            encode_fast(sink);
        const State before = state;
        switch (state) {
        case State::AwaitingInput:
            *produced = sink.count;
            return Empty;
        case State::Filled:
            // The match chains are kept up to date lazily by the search.
            state = State::Search;
            break;
        case State::Search:
            search();
            break;
        case State::EmitFlag:
            if (match_length == 0) {
                if (push_bits(sink, 1, 1))
                    state = State::EmitLiteral;
            } else if (push_bits(sink, 1, 0)) {
                pending_bits = match_distance - 1;
                pending_bit_count = window_bits;
                state = State::EmitDistance;
            }
            break;
        case State::EmitLiteral:
            if (push_bits(sink, 8, buffer[window_size + scan_position - 1]))
                state = State::Search;
            break;
        case State::EmitDistance:
            emit_pending(sink, State::EmitLength);
            break;
        case State::EmitLength:
            emit_pending(sink, State::Search);
            break;
        case State::ShiftWindow:
            shift_window();
            break;
        case State::FlushBits:
            if (bit_mask == 0x80) {
                state = State::Done;
            } else if (sink.count < capacity) {
                sink.out[sink.count++] = current_byte;
                current_byte = 0;
                bit_mask = 0x80;
                state = State::Done;
            }
            *produced = sink.count;
            return Done;
        case State::Done:
            *produced = sink.count;
            return Done;
        }
        if (state == before && sink.count == capacity) {
            *produced = sink.count;
            return More;
        }
    }
}

bool HeatshrinkEncoder::search_exhausted() const {
    const int64_t scan = scan_position;
    const int64_t held = input_length;
    if (finishing())
        return scan > held - 1;
    return scan > held - (int64_t{1} << lookahead_bits);
}

void HeatshrinkEncoder::search() {
    if (search_exhausted()) {
        state = finishing() ? State::FlushBits : State::ShiftWindow;
        return;
    }
    const uint32_t end = window_size + scan_position;
    const uint32_t max_length = std::min(uint32_t{1} << lookahead_bits, input_length - scan_position);
    uint32_t position = 0;
    const uint32_t length = max_length >= min_match ? find_match(end, max_length, position) : 0;
    if (length >= min_match) {
        match_distance = end - position;
        match_length = length;
    } else {
        match_length = 0;
        ++scan_position;
    }
    state = State::EmitFlag;
}

uint32_t HeatshrinkEncoder::hash_at(uint32_t position) const {
    const uint8_t* p = buffer.get() + position;
    uint32_t key = uint32_t{p[0]} | uint32_t{p[1]} << 8;
    if (key_length == 3)
        key |= uint32_t{p[2]} << 16;
    return (key * 2654435761u) >> (32 - hash_bits);
}

// Enters every position before `end_abs` into the chains. Callers only ask for
// positions whose key bytes are held: they search with at least min_match
// bytes left, so every earlier position has key_length bytes behind it.
void HeatshrinkEncoder::index_up_to(uint32_t end_abs) {
    const uint32_t ring_mask = window_size - 1;
    // Positions already shifted out of the buffer can never be candidates.
    uint32_t next = std::max(next_indexed, base);
    for (; next < end_abs; ++next) {
        const uint32_t h = next == hashed_position ? hashed_value : hash_at(next - base);
        chain[next & ring_mask] = head[h];
        head[h] = next;
    }
    next_indexed = next;
}

// Longest match for the bytes at buffer position `end` among the S positions
// before it, nearest first; a later candidate replaces the best only when
// strictly longer, and the walk stops at the first match of `max_length`.
//
// This equals walking every earlier position holding the same first byte:
// a match of min_match >= key_length bytes shares the first key_length bytes,
// so it lies on the chain of that key. Chain entries whose key only collides
// in the hash, or matches shorter than min_match, can become the running best
// but never the result, and they cannot hide a real match: a real match is
// longer than anything below min_match and passes the one-byte pre-check.
uint32_t HeatshrinkEncoder::find_match(uint32_t end, uint32_t max_length, uint32_t& best_position) {
    const uint32_t end_abs = base + end;
    index_up_to(end_abs);
    const uint32_t start_abs = end_abs - window_size;
    const uint32_t ring_mask = window_size - 1;
    const uint8_t* data = buffer.get();
    const uint32_t* const links = chain.get();
    hashed_position = end_abs;
    hashed_value = hash_at(end);
    uint32_t best = 0;
    for (uint32_t candidate = head[hashed_value]; candidate >= start_abs; candidate = links[candidate & ring_mask]) {
        const uint32_t position = static_cast<uint32_t>(candidate - base);
        if (data[position + best] != data[end + best])
            continue;
        const uint32_t length = common_length(data + position, data + end, max_length);
        if (length > best) {
            best = length;
            best_position = position;
            if (length == max_length)
                break;
        }
    }
    return best;
}

// Pushes `count` (at most 8) bits of `value`, most significant first. Refuses,
// changing nothing, when the output is full; writes at most one byte.
bool HeatshrinkEncoder::push_bits(Sink& sink, unsigned count, unsigned value) {
    if (sink.count >= sink.capacity)
        return false;
    if (count == 8 && bit_mask == 0x80) {
        sink.out[sink.count++] = static_cast<uint8_t>(value);
        return true;
    }
    for (unsigned i = count; i-- > 0;) {
        if ((value >> i) & 1)
            current_byte |= bit_mask;
        bit_mask >>= 1;
        if (bit_mask == 0) {
            sink.out[sink.count++] = current_byte;
            current_byte = 0;
            bit_mask = 0x80;
        }
    }
    return true;
}

// EmitDistance and EmitLength: up to 8 pending bits per step; with none left,
// loads the length field or completes the back-reference.
void HeatshrinkEncoder::emit_pending(Sink& sink, State next) {
    if (pending_bit_count > 8) {
        if (push_bits(sink, 8, (pending_bits >> (pending_bit_count - 8)) & 0xFF))
            pending_bit_count = static_cast<uint8_t>(pending_bit_count - 8);
    } else if (pending_bit_count > 0) {
        if (push_bits(sink, pending_bit_count, pending_bits & ((1u << pending_bit_count) - 1)))
            pending_bit_count = 0;
    } else if (next == State::EmitLength) {
        pending_bits = match_length - 1;
        pending_bit_count = lookahead_bits;
        state = State::EmitLength;
    } else {
        scan_position += match_length;
        match_length = 0;
        state = State::Search;
    }
}

// Keeps the S bytes before the first unencoded byte as the new backlog.
void HeatshrinkEncoder::shift_window() {
    std::memmove(buffer.get(), buffer.get() + scan_position, size_t{2} * window_size - scan_position);
    input_length -= scan_position;
    base += scan_position;
    scan_position = 0;
    state = State::AwaitingInput;
    if (base >= REBASE_AT)
        rebase();
}

// Renumbers the chains by a multiple of S (so every entry keeps its ring
// slot) that brings the buffer start between S and 2S. Entries before the
// buffer can never be candidates and become none; the others keep their
// order and distances, so searches find the same matches.
void HeatshrinkEncoder::rebase() {
    const uint32_t delta = (base - window_size) & ~(window_size - 1);
    auto renumber = [&](uint32_t& entry) { entry = entry >= base ? entry - delta : 0; };
    std::for_each(head.get(), head.get() + (size_t{1} << hash_bits), renumber);
    std::for_each(chain.get(), chain.get() + window_size, renumber);
    next_indexed = std::max(next_indexed, base) - delta;
    hashed_position = hashed_position >= base ? hashed_position - delta : 0;
    base -= delta;
}

// Runs Search and the emitting states a whole token at a time while the
// output has room for any token, assembling bits in a word. Produces exactly
// the bytes of the bit-by-bit states and leaves the encoder in Search with the
// same partial byte, so the states can take over at any point.
void HeatshrinkEncoder::encode_fast(Sink& sink) {
    const unsigned token_bits = 1u + window_bits + lookahead_bits;
    unsigned held = 0;
    for (uint8_t m = 0x80; m != bit_mask; m = static_cast<uint8_t>(m >> 1))
        ++held;
    uint64_t bits = current_byte >> (8 - held);
    while (sink.capacity - sink.count >= FAST_ROOM && !search_exhausted()) {
        const uint32_t end = window_size + scan_position;
        const uint32_t max_length = std::min(uint32_t{1} << lookahead_bits, input_length - scan_position);
        uint32_t position = 0;
        const uint32_t length = max_length >= min_match ? find_match(end, max_length, position) : 0;
        if (length >= min_match) {
            bits = bits << token_bits | uint64_t{end - position - 1} << lookahead_bits | (length - 1);
            held += token_bits;
            scan_position += length;
        } else {
            bits = bits << 9 | 0x100u | buffer[end];
            held += 9;
            ++scan_position;
        }
        while (held >= 8) {
            held -= 8;
            sink.out[sink.count++] = static_cast<uint8_t>(bits >> held);
        }
    }
    current_byte = static_cast<uint8_t>(bits << (8 - held));
    bit_mask = static_cast<uint8_t>(0x80u >> held);
    match_length = 0;
}

} // namespace zantic::test
