// MeatPack decoder: signal handling, nibble unpacking with escaped whole
// bytes, and the text tidying (spaces restored in G-lines, line ends merged).
#include "meatpack/meatpack_decoder.hpp"

#include <array>
#include <cstdint>

namespace zantic::binarize {

namespace {

constexpr uint8_t kSignalByte = 0xFF;
constexpr uint8_t kEnablePacking = 0xFB;
constexpr uint8_t kDisablePacking = 0xFA;
constexpr uint8_t kResetAll = 0xF9;
constexpr uint8_t kEnableNoSpaces = 0xF7;
constexpr uint8_t kDisableNoSpaces = 0xF6;
constexpr uint8_t kEscape = 0x0F;
constexpr char kLineEnd = '\n';

// Characters of codes 0 to 14, without and with no-spaces mode. Code 15 is
// the escape and is never looked up.
constexpr char kChars[2][16] = {
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', ' ', '\n', 'G', 'X', 0},
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', 'E', '\n', 'G', 'X', 0},
};

// Packed bytes whose two characters are both plain (digits, '.' and, with
// spaces, the space): they go out as they are, with no tidying to decide.
// Entry: the two characters, first in the low byte; 0 for any other byte.
struct PlainPairs {
    uint16_t chars[2][256];
};

constexpr PlainPairs make_plain_pairs() {
    PlainPairs t{};
    for (int mode = 0; mode < 2; ++mode) {
        for (int x = 0; x < 256; ++x) {
            const int lo = x & 0x0F;
            const int hi = x >> 4;
            const bool plain_lo = lo <= 10 || (lo == 11 && mode == 0);
            const bool plain_hi = hi <= 10 || (hi == 11 && mode == 0);
            if (plain_lo && plain_hi)
                t.chars[mode][x] = static_cast<uint16_t>(
                    static_cast<uint8_t>(kChars[mode][lo]) |
                    (static_cast<uint8_t>(kChars[mode][hi]) << 8));
        }
    }
    return t;
}
constexpr PlainPairs kPlainPairs = make_plain_pairs();

// How the writer treats a character.
enum Kind : uint8_t { Plain, LetterG, LineEnd, SpaceLetter };

constexpr std::array<uint8_t, 256> make_kinds() {
    std::array<uint8_t, 256> t{};
    for (const char c : {'X', 'Y', 'Z', 'E', 'F', 'I', 'J', 'R', 'S', 'P', 'W', 'H', 'C', 'A'})
        t[static_cast<uint8_t>(c)] = SpaceLetter;
    t['G'] = LetterG; // also a space-restoring letter inside a G-line
    t[static_cast<uint8_t>(kLineEnd)] = LineEnd;
    return t;
}
constexpr std::array<uint8_t, 256> kKinds = make_kinds();

} // namespace

// The decoded text is written straight into the tail of `text`: a region of
// twice the payload (a fully packed payload before spaces are restored),
// doubled whenever fewer than kMaxPerInputByte bytes are left, and cut to
// the written length at the end. Only this call's bytes are looked at when
// checking for a preceding line end or space. All state lives in locals so
// that the byte stores cannot force it back to memory.
void MeatPackDecoder::decode(const uint8_t* payload, size_t size, std::string& text) {
    if (size == 0)
        return;
    // One payload byte yields at most two data bytes (a held-back 0xFF and
    // itself) of up to two characters each, each character up to two bytes.
    constexpr size_t kMaxPerInputByte = 8;

    const size_t base = text.size();
    size_t room = size * 2 + kMaxPerInputByte;
    text.resize(base + room);
    char* o = &text[base];
    char* limit = o + room - kMaxPerInputByte;

    bool command_pending = false;
    bool single_ff = false;
    bool packing = false;
    bool no_spaces = false;
    unsigned whole_pending = 0;
    int deferred = -1; // none
    bool in_gline = false;
    int last = -1; // last byte written by this call, -1 while nothing is

    // Writes one character: a 'G' at the start of a line opens a G-line, a
    // line end closes it and is dropped right after another line end, and a
    // parameter letter of a G-line gets a space in front unless one is there.
    auto put = [&](uint8_t c) {
        switch (kKinds[c]) {
        case LetterG:
            if (last == kLineEnd || last < 0) {
                in_gline = true;
                *o++ = static_cast<char>(c);
                last = c;
                return;
            }
            [[fallthrough]];
        case SpaceLetter:
            if (in_gline && last != ' ')
                *o++ = ' ';
            *o++ = static_cast<char>(c);
            last = c;
            return;
        case LineEnd:
            in_gline = false;
            if (last != kLineEnd) {
                *o++ = kLineEnd;
                last = kLineEnd;
            }
            return;
        default:
            *o++ = static_cast<char>(c);
            last = c;
            return;
        }
    };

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
        const uint8_t lo = x & 0x0F;
        const uint8_t hi = x >> 4;
        const char* chars = kChars[no_spaces];
        if (lo == kEscape) {
            ++whole_pending;
            if (hi == kEscape)
                ++whole_pending;
            else
                deferred = static_cast<uint8_t>(chars[hi]);
            return;
        }
        const uint8_t first = static_cast<uint8_t>(chars[lo]);
        put(first);
        if (first == kLineEnd)
            return; // the high nibble of a line-end byte is padding
        if (hi == kEscape)
            ++whole_pending;
        else
            put(static_cast<uint8_t>(chars[hi]));
    };

    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = payload[i];
        if (b == kSignalByte) {
            // A second 0xFF makes the next other byte a command byte.
            if (single_ff)
                command_pending = true;
            single_ff = !single_ff;
            continue;
        }
        // Fast path, equal to the general one below: in packed mode with no
        // whole bytes expected, a byte of two plain characters is written
        // as it is (a plain character never adds a space or merges).
        if (packing && whole_pending == 0 && !command_pending && !single_ff) {
            const uint16_t pair = kPlainPairs.chars[no_spaces][b];
            if (pair != 0 && o <= limit) {
                o[0] = static_cast<char>(pair & 0xFF);
                o[1] = static_cast<char>(pair >> 8);
                o += 2;
                last = pair >> 8;
                continue;
            }
        }
        if (command_pending) {
            switch (b) {
            case kDisableNoSpaces: no_spaces = false; break;
            case kEnableNoSpaces: no_spaces = true; break;
            case kResetAll:
            case kDisablePacking: packing = false; break;
            case kEnablePacking: packing = true; break;
            default: break; // unknown commands are skipped
            }
            command_pending = false;
            continue;
        }
        if (o > limit) {
            const size_t written = static_cast<size_t>(o - &text[base]);
            room *= 2;
            text.resize(base + room);
            o = &text[base] + written;
            limit = &text[base] + room - kMaxPerInputByte;
        }
        if (single_ff) {
            single_ff = false;
            data(kSignalByte); // a lone 0xFF was a data byte after all
        }
        data(b);
    }
    // A held-back 0xFF, a deferred character and pending whole bytes left at
    // the end are dropped.
    text.resize(static_cast<size_t>(o - text.data()));
}

void MeatPackDecoder::decode(const std::vector<uint8_t>& payload, std::string& text) {
    decode(payload.data(), payload.size(), text);
}

}  // namespace zantic::binarize
