// The length of a MeatPack payload's decoded text without writing the text
// (MeatPackDecoder::piece_length): the whole-file check needs only how much
// text each G-code block holds, and the decoding step itself cannot fail.
//
// States. Between two payload bytes the decoder's state is one of STATES:
// its mode flags (packing, no spaces, a lone 0xFF, a command pending), its
// writer state (five, see meatpack_decoder.cpp) and what is pending: nothing,
// one or two whole bytes, or a whole byte and then a code character. For
// each state and byte, the length the byte adds and the state after it are
// a table entry, made by asking the decoder itself (decode_piece_into on that
// one byte), so the table gives exactly the decoder's lengths.
//
// Rows on demand. The table has room for every state (760 KiB, zero at
// first) but a row is made only when a payload reaches its state: real
// payloads use a few dozen. A zero entry means "not made yet": it leads to
// state 0, which is no decoder state and whose row is all zeros, so a pass
// that meets it ends there, and the bytes are followed again one at a time,
// making each row as it is needed. Entries are atomic: once made, an entry
// never changes, and threads that make the same row write the same values.
//
// Speed. Following the table is one dependent load per byte. To keep the
// processor busy, a payload piece is cut into CHAINS segments followed side
// by side: the first from the known state, the others from a guess (packed
// mode at a line start, as the encoder leaves it after an "enable packing"
// signal, where a segment starts when one is near). A guessed segment counts
// once its start is checked: the known state at the end of the segment
// before is followed over the first CHECK bytes of the guessed one, and when
// it arrives in the state the guess had reached there, the two agree on
// every byte after (the table is deterministic). When it does not, the
// segment is followed again from the known state. The result is the same
// whatever the guess; a good guess only makes it fast.
#include "meatpack/meatpack_decoder.hpp"

#include "meatpack/meatpack_signals.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zantic::meatpack {

namespace {

constexpr unsigned WRITER_STATES = 5;
// Characters that may wait behind a whole byte: the code characters of
// both modes (a signal may switch the mode in between).
constexpr char DEFERRED[] = "0123456789. \nGXE";
constexpr unsigned DEFERRED_COUNT = sizeof DEFERRED - 1;
// Pending: nothing, one whole byte, one whole byte then a character, two
// whole bytes (a 0xFF taken as data in packed mode).
constexpr unsigned PENDING = 3 + DEFERRED_COUNT;
constexpr unsigned TWO_WHOLE = PENDING - 1;
constexpr unsigned FLAGS = 16; // packing, no spaces, a lone 0xFF, a command pending
constexpr unsigned STATES = FLAGS * WRITER_STATES * PENDING;
constexpr unsigned LINE_START = 1; // the writer state after a line end (meatpack_decoder.cpp)
constexpr size_t CHAINS = 4;
constexpr size_t CHECK = 256;         // bytes of a guessed segment checked from the known state
constexpr size_t SIDE_BY_SIDE = 8192; // shorter runs are followed as one chain
constexpr size_t SYNC_SEARCH = 1024;  // how far a segment start looks for "enable packing"
constexpr uint8_t ENABLE[] = {SIGNAL_BYTE, SIGNAL_BYTE, ENABLE_PACKING};

// A table entry: the next state << 4 | the length the byte adds.
using Entry = uint16_t;
constexpr Entry LENGTH = 15;
constexpr unsigned NEXT_SHIFT = 4;
static_assert(STATES + 1 <= (1u << (16 - NEXT_SHIFT)), "a state fits an entry");

unsigned flags_of(const MeatPackDecoder::State& state) {
    return (state.packing ? 1u : 0u) | (state.no_spaces ? 2u : 0u) | (state.single_ff ? 4u : 0u) |
           (state.command_pending ? 8u : 0u);
}

// The decoder's state for table state `s`.
MeatPackDecoder::State state_of(unsigned s) {
    const unsigned pending = s % PENDING;
    const unsigned writer = s / PENDING % WRITER_STATES;
    const unsigned flags = s / (PENDING * WRITER_STATES);
    MeatPackDecoder::State state;
    state.packing = (flags & 1u) != 0;
    state.no_spaces = (flags & 2u) != 0;
    state.single_ff = (flags & 4u) != 0;
    state.command_pending = (flags & 8u) != 0;
    state.writer_state = static_cast<uint8_t>(writer);
    state.whole_pending = pending == 0 ? 0 : pending == TWO_WHOLE ? 2 : 1;
    state.deferred = pending >= 2 && pending < TWO_WHOLE
                         ? static_cast<int16_t>(static_cast<uint8_t>(DEFERRED[pending - 2]))
                         : int16_t{-1};
    return state;
}

// The table state of the decoder's `state`, if it has one.
bool index_of(const MeatPackDecoder::State& state, unsigned& s) {
    if (state.writer_state >= WRITER_STATES || state.whole_pending > 2)
        return false;
    unsigned pending = state.whole_pending == 2 ? TWO_WHOLE : state.whole_pending;
    if (state.deferred >= 0) {
        const void* found = std::memchr(DEFERRED, state.deferred, DEFERRED_COUNT);
        if (found == nullptr || state.whole_pending != 1)
            return false;
        pending = 2 + static_cast<unsigned>(static_cast<const char*>(found) - DEFERRED);
    }
    s = (flags_of(state) * WRITER_STATES + state.writer_state) * PENDING + pending;
    return true;
}

// Table state `t` is decoder state t - 1; state 0 is "a row not made yet".
constexpr unsigned UNMADE = 0;

std::atomic<Entry> step_table[(STATES + 1) * 256]; // [state * 256 + byte], zero until made

// Makes the row of table state `t`.
void make_row(unsigned t) {
    char text[64];
    for (unsigned b = 0; b < 256; ++b) {
        MeatPackDecoder::State state = state_of(t - 1);
        const uint8_t byte = static_cast<uint8_t>(b);
        const size_t length = MeatPackDecoder::decode_piece_into(&byte, 1, text, state);
        unsigned next = 0;
        // Every state and byte lead to a state, with at most 15 bytes of text;
        // an entry left zero would only send the pass the slow way, forever.
        if (index_of(state, next) && length <= LENGTH)
            step_table[t * 256 + b].store(static_cast<Entry>((next + 1) << NEXT_SHIFT | length),
                                          std::memory_order_relaxed);
    }
}

Entry entry(unsigned t, uint8_t byte) { return step_table[t * 256 + byte].load(std::memory_order_relaxed); }

// Follows the table over [from, to) from state `t` (left at the end), making
// the rows it needs; the length. Ends in UNMADE only where a row cannot be made.
size_t follow(const uint8_t* p, size_t from, size_t to, unsigned& t) {
    size_t length = 0;
    unsigned state = t;
    for (size_t i = from; i < to; ++i) {
        Entry e = entry(state, p[i]);
        if (e == 0 && state != UNMADE) {
            make_row(state);
            e = entry(state, p[i]);
        }
        length += e & LENGTH;
        state = e >> NEXT_SHIFT;
    }
    t = state;
    return length;
}

// Where a guessed segment starts at or after `at`: just behind an "enable
// packing" signal within SYNC_SEARCH bytes (the encoder sends one at a line
// start, so the guess is then right), else at `at`.
size_t sync_point(const uint8_t* p, size_t at, size_t limit) {
    const size_t end = std::min(limit, at + SYNC_SEARCH);
    for (size_t i = at; i + sizeof ENABLE <= end;) {
        const void* found = std::memchr(p + i, SIGNAL_BYTE, end - i);
        if (found == nullptr)
            break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(found) - p);
        if (i + sizeof ENABLE <= end && std::memcmp(p + i, ENABLE, sizeof ENABLE) == 0)
            return i + sizeof ENABLE;
        ++i;
    }
    return at;
}

// Follows CHAINS segments of [from, to) side by side, the first from `t`;
// see the top of the file. A segment whose pass met a row not made yet is
// followed again from its known state.
size_t follow_side_by_side(const uint8_t* p, size_t from, size_t to, unsigned& t) {
    const size_t part = (to - from) / CHAINS;
    size_t start[CHAINS + 1];
    unsigned state[CHAINS];
    size_t length[CHAINS] = {};
    // The first bytes set the mode (the signals at a payload's start): the
    // guesses take it from there.
    const size_t first = follow(p, from, from + CHECK, t);
    start[0] = from + CHECK;
    start[CHAINS] = to;
    MeatPackDecoder::State guess;
    guess.packing = true;
    guess.no_spaces = t != UNMADE && state_of(t - 1).no_spaces;
    guess.writer_state = LINE_START;
    unsigned guessed = 0;
    index_of(guess, guessed);
    for (size_t k = 1; k < CHAINS; ++k)
        start[k] = sync_point(p, from + k * part, from + (k + 1) * part);
    size_t shortest = to - from;
    for (size_t k = 0; k < CHAINS; ++k) {
        state[k] = k == 0 ? t : guessed + 1;
        shortest = std::min(shortest, start[k + 1] - start[k]);
    }
    static_assert(CHAINS == 4, "the side-by-side loop follows four chains");
    const auto side_by_side = [&](size_t begin, size_t end) {
        // In locals, so that the four chains stay in registers.
        unsigned s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
        size_t l0 = length[0], l1 = length[1], l2 = length[2], l3 = length[3];
        const uint8_t *p0 = p + start[0], *p1 = p + start[1], *p2 = p + start[2], *p3 = p + start[3];
        for (size_t j = begin; j < end; ++j) {
            const Entry e0 = entry(s0, p0[j]), e1 = entry(s1, p1[j]), e2 = entry(s2, p2[j]), e3 = entry(s3, p3[j]);
            l0 += e0 & LENGTH;
            l1 += e1 & LENGTH;
            l2 += e2 & LENGTH;
            l3 += e3 & LENGTH;
            s0 = e0 >> NEXT_SHIFT;
            s1 = e1 >> NEXT_SHIFT;
            s2 = e2 >> NEXT_SHIFT;
            s3 = e3 >> NEXT_SHIFT;
        }
        state[0] = s0, state[1] = s1, state[2] = s2, state[3] = s3;
        length[0] = l0, length[1] = l1, length[2] = l2, length[3] = l3;
    };
    side_by_side(0, CHECK);
    unsigned checked_state[CHAINS];
    size_t checked_length[CHAINS];
    for (size_t k = 0; k < CHAINS; ++k) {
        checked_state[k] = state[k];
        checked_length[k] = length[k];
    }
    side_by_side(CHECK, shortest);
    for (size_t k = 0; k < CHAINS; ++k)
        if (state[k] != UNMADE)
            length[k] += follow(p, start[k] + shortest, start[k + 1], state[k]);

    size_t total = first;
    unsigned known = t;
    for (size_t k = 0; k < CHAINS; ++k) {
        if (k == 0 && state[0] != UNMADE) {
            total += length[0];
            known = state[0];
            continue;
        }
        if (k == 0) {
            total += follow(p, start[0], start[1], known);
            continue;
        }
        const size_t head = follow(p, start[k], start[k] + CHECK, known);
        if (known == checked_state[k] && known != UNMADE && state[k] != UNMADE) {
            total += head + length[k] - checked_length[k];
            known = state[k];
        } else {
            total += head + follow(p, start[k] + CHECK, start[k + 1], known);
        }
    }
    t = known;
    return total;
}

} // namespace

size_t MeatPackDecoder::piece_length(const uint8_t* piece, size_t size, State& state) {
    unsigned s = 0;
    if (index_of(state, s)) {
        unsigned t = s + 1;
        const size_t total = size >= SIDE_BY_SIDE ? follow_side_by_side(piece, 0, size, t) : follow(piece, 0, size, t);
        if (t != UNMADE) {
            state = state_of(t - 1);
            return total;
        }
    }
    // Not a state of the table (never, from a fresh state): the decoder
    // itself, a slice at a time.
    constexpr size_t SLICE = 1024;
    char text[4 * SLICE + 64];
    size_t total = 0;
    for (size_t at = 0; at < size; at += SLICE)
        total += decode_piece_into(piece + at, std::min(SLICE, size - at), text, state);
    return total;
}

} // namespace zantic::meatpack
