// MeatPack decoder: signal handling, nibble unpacking with escaped whole
// bytes, and the text tidying (spaces restored in G-lines, line ends merged).
//
// Plain rule (the test support keeps it as the oracle, reference_decode):
// one payload byte at a time, two 0xFF start a signal whose command byte
// switches packed and no-spaces mode; in packed mode a byte is two 4-bit
// codes (low nibble first), code 15 announcing a whole byte; every character
// produced is then written by the tidying rule (write_char below), which
// depends only on a few facts about the text written so far. The text this
// gives is the decoded G-code: it must stay byte-identical.
//
// Tables: those facts are one of five writer states, so for each state and
// character the bytes to write (at most two: a restored space and the
// character) and the next state are a table entry (chars). For each state
// and packed byte, the same holds for the byte's one or two characters
// (pairs), with the kind of continuation an escape needs.
//
// Fast loop: in packed mode with no signal byte, command or whole byte
// pending, each packed byte is one lookup and one 4-byte store; the common
// case, a byte that leaves the state as it is, does not wait for the table to
// continue. A change of state (line end, line start) and the two escape forms
// (the whole byte taken from the next payload byte, unless it is 0xFF) are
// handled in the loop without falling back; everything else goes one byte at
// a time through the general path, which follows the stream rules. (Handling
// both escape forms without a branch, and the byte after a change of state
// in place, measured slower on this loop: the branches predict well enough,
// and the straight-line forms add stores and loads.)
//
// Bounds: a payload byte yields at most two characters (one per nibble, or
// one whole byte), each at most two bytes with its restored space, so a chunk
// of n payload bytes writes at most 4n bytes, plus 3 carried over (a held-back
// 0xFF and a deferred character). Every store writes 4 bytes, up to 4 beyond
// the real end. SLACK covers both; a chunk is (room - SLACK) / 4 bytes.
#include "meatpack/meatpack_decoder.hpp"

#include "meatpack/meatpack_signals.hpp"

#include <algorithm>
#include <cstring>

namespace zantic::meatpack {

namespace {

// The tidying of the written text depends only on a few facts about what
// this call has written so far, kept as one of these writer states:
enum WriterState : uint8_t {
    Empty,      // nothing written yet
    LineStart,  // the last byte written is a line end
    OtherLine,  // inside a line that did not start with 'G'
    GLine,      // inside a G-line, the last byte is not a space
    GLineSpace, // inside a G-line, the last byte is a space
    STATES
};
// A default MeatPackDecoder::State starts in writer state 0.
static_assert(Empty == 0, "a fresh state is the start of a payload");

// What one character, or one packed byte, does in a given writer state: the
// bytes to write (up to four), the next state and, for packed bytes, how the
// byte must be continued.
enum PairKind : uint8_t {
    Complete,     // nothing more to do
    EscapeSecond, // first character written; the second follows as a whole byte
    EscapeFirst,  // nothing written; a whole byte follows, then out[0]
    SignalByte,   // 0xFF: may start a signal, never taken by the fast path
};

struct alignas(8) Entry {
    char out[4];
    uint8_t len;
    uint8_t kind;
    uint8_t stays; // Complete and leaves the state as it was
    uint8_t next;  // next state
};

constexpr bool is_space_letter(uint8_t c) {
    for (const char l : {'X', 'Y', 'Z', 'E', 'F', 'I', 'J', 'R', 'S', 'G', 'P', 'W', 'H', 'C', 'A'})
        if (c == static_cast<uint8_t>(l))
            return true;
    return false;
}

// The plain rule for writing one character c:
// - 'G' with nothing or a line end before it starts a G-line;
// - a line end ends the line and is dropped right after another line end
//   (one at the very start of the output is written);
// - in a G-line, a space-restoring letter not preceded by a space gets one.
constexpr Entry write_char(WriterState s, uint8_t c) {
    Entry e{};
    const char ch = static_cast<char>(c);
    const bool in_gline = s == GLine || s == GLineSpace;
    if (c == 'G' && (s == Empty || s == LineStart)) {
        e.out[0] = ch;
        e.len = 1;
        e.next = GLine;
    } else if (c == LINE_END) {
        if (s != LineStart) {
            e.out[0] = ch;
            e.len = 1;
        }
        e.next = LineStart;
    } else if (in_gline) {
        if (s == GLine && is_space_letter(c))
            e.out[e.len++] = ' ';
        e.out[e.len++] = ch;
        e.next = c == ' ' ? GLineSpace : GLine;
    } else {
        e.out[0] = ch;
        e.len = 1;
        e.next = OtherLine;
    }
    return e;
}

constexpr void append(Entry& e, const Entry& more) {
    for (uint8_t k = 0; k < more.len; ++k)
        e.out[e.len++] = more.out[k];
    e.next = more.next;
}

// A packed byte x in packed mode with no whole byte expected: lo = x & 0x0F
// is the first character, hi = x >> 4 the second; a line end in lo makes hi
// padding, and code 15 announces a whole byte.
constexpr Entry decode_pair(bool no_spaces, WriterState s, uint8_t x) {
    const uint8_t lo = x & 0x0F;
    const uint8_t hi = x >> 4;
    const char* chars = CODE_CHARS[no_spaces ? 1 : 0];
    Entry e{};
    e.next = s;
    if (lo == ESCAPE) {
        e.kind = hi == ESCAPE ? SignalByte : EscapeFirst;
        e.out[0] = chars[hi];
        return e;
    }
    const uint8_t first = static_cast<uint8_t>(chars[lo]);
    append(e, write_char(s, first));
    if (first == LINE_END)
        return e;
    if (hi == ESCAPE) {
        e.kind = EscapeSecond;
        return e;
    }
    append(e, write_char(static_cast<WriterState>(e.next), static_cast<uint8_t>(chars[hi])));
    return e;
}

struct Tables {
    Entry chars[STATES * 256];    // [state * 256 + character]
    Entry pairs[2][STATES * 256]; // [no spaces][state * 256 + packed byte]
};

constexpr Tables make_tables() {
    Tables t{};
    for (int s = 0; s < STATES; ++s) {
        for (int x = 0; x < 256; ++x) {
            const auto state = static_cast<WriterState>(s);
            const auto byte = static_cast<uint8_t>(x);
            t.chars[s * 256 + x] = write_char(state, byte);
            t.pairs[0][s * 256 + x] = decode_pair(false, state, byte);
            t.pairs[1][s * 256 + x] = decode_pair(true, state, byte);
            for (auto* e : {&t.pairs[0][s * 256 + x], &t.pairs[1][s * 256 + x]})
                e->stays = e->kind == Complete && e->next == s;
        }
    }
    return t;
}

constexpr Tables TABLES = make_tables();

// Output room, see Bounds above: 3 carried-over bytes and a 4-byte store
// past the end fit in SLACK with room to spare.
constexpr size_t SLACK = 16;
constexpr size_t TAIL_ROOM = 4096; // spare room beyond twice the payload
constexpr size_t MIN_CHUNK = 256;  // below this, grow instead of chunking

// Decodes `payload` into `room` (see the Bounds above), every character
// through the writer-state tables, which equal the plain per-character rule
// (write_char). The fast path takes packed bytes in packed mode with no
// signal or whole byte pending, including the two one-escape forms when their
// whole byte is not 0xFF; everything else takes the general byte-by-byte
// path, which follows the stream rules. Returns the count written.
//
// `carried`: where the payload stands before its first byte (a fresh State
// for a whole payload); it is left where the payload stands after the last.
template <typename Room>
size_t decode_with(const uint8_t* payload, size_t size, Room& room, MeatPackDecoder::State& carried) {
    char* begin = room.data();
    char* o = begin;

    // The state lives in locals for the loop and goes back at the end.
    bool command_pending = carried.command_pending;
    bool single_ff = carried.single_ff;
    bool no_spaces = carried.no_spaces;
    bool packing = carried.packing;
    unsigned whole_pending = carried.whole_pending;
    int deferred = carried.deferred; // -1: none
    size_t row = size_t{carried.writer_state} * 256;

    const Entry* const chars = TABLES.chars;

    auto emit = [&](const Entry& e) {
        std::memcpy(o, e.out, 4);
        o += e.len;
        row = size_t{e.next} * 256;
    };
    auto put = [&](uint8_t c) { emit(chars[row + c]); };

    auto data = [&](uint8_t x) {
        if (!packing) {
            put(x);
            return;
        }
        if (whole_pending > 0) {
            put(x);
            if (deferred >= 0) {
                put(static_cast<uint8_t>(deferred));
                deferred = -1;
            }
            --whole_pending;
            return;
        }
        const Entry& e = TABLES.pairs[no_spaces][row + x];
        switch (e.kind) {
        case Complete:
            emit(e);
            break;
        case EscapeSecond:
            emit(e);
            ++whole_pending;
            break;
        case EscapeFirst:
            ++whole_pending;
            deferred = static_cast<uint8_t>(e.out[0]);
            break;
        default:
            whole_pending += 2;
            break; // 0xFF as data: both escaped
        }
    };

    size_t i = 0;
    while (i < size) {
        // Size the next chunk so that its worst-case output fits.
        const size_t written = static_cast<size_t>(o - begin);
        const size_t rest = size - i;
        const size_t avail = room.capacity() - written; // never below SLACK - 3
        size_t chunk = avail > SLACK ? (avail - SLACK) / 4 : 0;
        if (chunk < rest && chunk < MIN_CHUNK) {
            room.grow(written + 4 * rest + SLACK);
            begin = room.data();
            o = begin + written;
            chunk = rest;
        }
        const size_t stop = i + std::min(chunk, rest);

        while (i < stop) {
            if (packing && whole_pending == 0 && !command_pending && !single_ff) {
                const Entry* const pairs = TABLES.pairs[no_spaces];
                while (i < stop) {
                    // Within a line most bytes leave the writer state as it
                    // is; that case does not wait for the table to continue.
                    const Entry& e = pairs[row + payload[i]];
                    if (e.stays) {
                        std::memcpy(o, e.out, 4);
                        o += e.len;
                        ++i;
                        continue;
                    }
                    if (e.kind == Complete) {
                        emit(e);
                        ++i;
                        continue;
                    }
                    // One escape: the whole byte comes next; 0xFF there (a
                    // possible signal) or the chunk end goes the general way.
                    if (e.kind == SignalByte || i + 1 >= stop || payload[i + 1] == SIGNAL_BYTE)
                        break;
                    const uint8_t whole = payload[i + 1];
                    if (e.kind == EscapeSecond) {
                        emit(e);
                        put(whole);
                    } else {
                        put(whole);
                        put(static_cast<uint8_t>(e.out[0]));
                    }
                    i += 2;
                }
                if (i >= stop)
                    break;
            }

            const uint8_t b = payload[i++];
            if (b == SIGNAL_BYTE) {
                // A second 0xFF makes the next other byte a command byte.
                if (single_ff)
                    command_pending = true;
                single_ff = !single_ff;
                continue;
            }
            if (command_pending) {
                switch (b) {
                case DISABLE_NO_SPACES:
                    no_spaces = false;
                    break;
                case ENABLE_NO_SPACES:
                    no_spaces = true;
                    break;
                case RESET_ALL:
                case DISABLE_PACKING:
                    packing = false;
                    break;
                case ENABLE_PACKING:
                    packing = true;
                    break;
                default:
                    break; // unknown commands are skipped
                }
                command_pending = false;
                continue;
            }
            if (single_ff) {
                single_ff = false;
                data(SIGNAL_BYTE); // a lone 0xFF was a data byte after all
            }
            data(b);
        }
    }
    carried.command_pending = command_pending;
    carried.single_ff = single_ff;
    carried.no_spaces = no_spaces;
    carried.packing = packing;
    carried.whole_pending = whole_pending;
    carried.deferred = static_cast<int16_t>(deferred);
    carried.writer_state = static_cast<uint8_t>(row / 256);
    // A held-back 0xFF, a deferred character and pending whole bytes left at
    // the end of a payload are dropped: they stay in `carried` only.
    return static_cast<size_t>(o - begin);
}

// The tail of a string, grown as the chunks need.
class StringRoom {
public:
    StringRoom(std::string& text, size_t cap) : text(text), base(text.size()), cap(cap) { text.resize(base + cap); }
    char* data() { return &text[base]; }
    size_t capacity() const { return cap; }
    void grow(size_t new_cap) {
        cap = new_cap;
        text.resize(base + cap);
    }
    void finish(size_t written) { text.resize(base + written); }

private:
    std::string& text;
    size_t base;
    size_t cap;
};

// A caller's buffer of max_decoded_size(size) bytes. It never needs to grow:
// at most 4i + 3 bytes are written before payload byte i (also when a piece
// starts with state carried from the one before: what it holds back is at
// most a 0xFF and a deferred character), so the room left
// is at least 4 (size - i) + 2 SLACK - 3, and the chunk sized from it,
// (room - SLACK) / 4, is never below the bytes left.
class FixedRoom {
public:
    FixedRoom(char* out, size_t cap) : out(out), cap(cap) {}
    char* data() { return out; }
    size_t capacity() const { return cap; }
    void grow(size_t) {} // never called, see above

private:
    char* out;
    size_t cap;
};

} // namespace

// The decoded text is written straight into the tail of `text`, sized to
// twice the payload plus a little and grown only when a chunk of worthwhile
// size no longer fits in the worst case; at the end it is cut to the
// written length.
void MeatPackDecoder::decode(const uint8_t* payload, size_t size, std::string& text) {
    if (size == 0)
        return;
    StringRoom room(text, 2 * size + 4 * std::min(size, TAIL_ROOM) + SLACK);
    State state;
    room.finish(decode_with(payload, size, room, state));
}

size_t MeatPackDecoder::max_decoded_size(size_t size) { return 4 * size + 2 * SLACK; }

size_t MeatPackDecoder::decode_into(const uint8_t* payload, size_t size, char* out) {
    State state;
    return decode_piece_into(payload, size, out, state);
}

size_t MeatPackDecoder::decode_piece_into(const uint8_t* piece, size_t size, char* out, State& state) {
    if (size == 0)
        return 0;
    FixedRoom room(out, max_decoded_size(size));
    return decode_with(piece, size, room, state);
}

void MeatPackDecoder::decode(const std::vector<uint8_t>& payload, std::string& text) {
    decode(payload.data(), payload.size(), text);
}

} // namespace zantic::meatpack
