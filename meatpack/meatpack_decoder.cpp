// MeatPack decoder: signal handling, nibble unpacking with escaped whole
// bytes, and the text tidying (spaces restored in G-lines, line ends merged).
#include "meatpack/meatpack_decoder.hpp"

#include <array>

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

// Output of one call: a buffer that starts at twice the payload size (a fully
// packed payload before spaces are restored) and doubles when it fills, plus
// the state of the line being written.
class Writer {
public:
    explicit Writer(size_t payload_size) : buffer(payload_size * 2 + kMaxPerInputByte, '\0') {}

    // One payload byte produces at most two data bytes of two characters
    // each, every character at most two output bytes.
    static constexpr size_t kMaxPerInputByte = 8;

    void reserve_step() {
        if (buffer.size() - pos < kMaxPerInputByte)
            buffer.resize(buffer.size() * 2);
    }

    // Writes c: a 'G' at the start of a line opens a G-line, a line end
    // closes it and is dropped when the output already ends with one, and a
    // space goes in front of a parameter letter of a G-line unless one is
    // there already.
    void put(char c) {
        switch (kKinds[static_cast<uint8_t>(c)]) {
        case LetterG:
            if (pos == 0 || buffer[pos - 1] == kLineEnd) {
                in_gline = true;
                buffer[pos++] = c;
                return;
            }
            [[fallthrough]];
        case SpaceLetter:
            if (in_gline && buffer[pos - 1] != ' ')
                buffer[pos++] = ' ';
            buffer[pos++] = c;
            return;
        case LineEnd:
            in_gline = false;
            if (pos == 0 || buffer[pos - 1] != kLineEnd)
                buffer[pos++] = c;
            return;
        default:
            buffer[pos++] = c;
            return;
        }
    }

    void append_to(std::string& text) const { text.append(buffer.data(), pos); }

private:
    std::string buffer;
    size_t pos{0};
    bool in_gline{false};
};

// Unpacking state of one call.
struct Unpacker {
    Writer& out;
    bool packing{false};
    bool no_spaces{false};
    unsigned whole_pending{0};
    bool has_deferred{false};
    char deferred{0};

    char decode(uint8_t code) const { return kChars[no_spaces][code]; }

    void command(uint8_t b) {
        switch (b) {
        case kDisableNoSpaces: no_spaces = false; break;
        case kEnableNoSpaces: no_spaces = true; break;
        case kResetAll:
        case kDisablePacking: packing = false; break;
        case kEnablePacking: packing = true; break;
        default: break;
        }
    }

    void data(uint8_t x) {
        if (!packing) {
            out.put(static_cast<char>(x));
            return;
        }
        if (whole_pending > 0) {
            out.put(static_cast<char>(x));
            if (has_deferred) {
                out.put(deferred);
                has_deferred = false;
            }
            --whole_pending;
            return;
        }
        const uint8_t lo = x & 0x0F;
        const uint8_t hi = x >> 4;
        if (lo == kEscape) {
            ++whole_pending;
            if (hi == kEscape) {
                ++whole_pending;
            } else {
                deferred = decode(hi);
                has_deferred = true;
            }
            return;
        }
        const char first = decode(lo);
        out.put(first);
        if (first == kLineEnd)
            return; // the high nibble of a line-end byte is padding
        if (hi == kEscape)
            ++whole_pending;
        else
            out.put(decode(hi));
    }
};

} // namespace

void MeatPackDecoder::decode(const uint8_t* payload, size_t size, std::string& text) {
    if (size == 0)
        return;
    Writer out(size);
    Unpacker unpack{out};
    bool command_pending = false;
    bool single_ff = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = payload[i];
        if (b == kSignalByte) {
            if (single_ff) {
                command_pending = true;
                single_ff = false;
            } else {
                single_ff = true;
            }
            continue;
        }
        if (command_pending) {
            unpack.command(b);
            command_pending = false;
            continue;
        }
        out.reserve_step();
        if (single_ff) {
            single_ff = false;
            unpack.data(kSignalByte);
        }
        unpack.data(b);
    }
    out.append_to(text);
}

void MeatPackDecoder::decode(const std::vector<uint8_t>& payload, std::string& text) {
    decode(payload.data(), payload.size(), text);
}

}  // namespace zantic::binarize
