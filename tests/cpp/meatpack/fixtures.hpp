// Test support for the MeatPack coder: byte helpers, block drivers and a
// plain step-by-step reference encoder (copy, cut, trim, normalise, pack).
#pragma once

#include "meatpack/meatpack_decoder.hpp"
#include "meatpack/meatpack_encoder.hpp"
#include "support/bytes.hpp"
#include "support/random.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::meatpack::test {

using zantic::test::Bytes;
using zantic::test::bytes_of;
using zantic::test::concat;
using zantic::test::Rng;

// Splits text the way the G-code block writer does: each line is the bytes
// up to and including its line end; the last line is the rest of the text.
inline std::vector<std::string> split_lines(std::string_view text) {
    // An empty text gives no lines, and a text ending in a line end gives no empty last one:
    // "a\nb" becomes "a\n" and "b", while "a\n" stays one line.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Runs the encoder over a whole block: initialize, every line, finalize.
inline Bytes encode_block(uint8_t flags, std::string_view text) {
    MeatPackEncoder enc(flags);
    Bytes out;
    enc.initialize(out);
    // The result of encode_line is dropped, so the block carries on after a refused line.
    for (const auto& line : split_lines(text))
        enc.encode_line(line, out);
    enc.finalize(out);
    return out;
}

// The bytes one line adds right after initialize.
inline Bytes encode_one_line(uint8_t flags, std::string_view line) {
    MeatPackEncoder enc(flags);
    Bytes out;
    enc.initialize(out);
    // Measured after initialize, so the opening signals are left out, but a signal the line itself
    // causes is kept in the result.
    const size_t start = out.size();
    enc.encode_line(line, out);
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

inline std::string decode_bytes(const Bytes& payload) {
    std::string text;
    MeatPackDecoder::decode(payload, text);
    return text;
}

// The same through decode_into, in a heap buffer of exactly
// max_decoded_size bytes, so that a sanitizer sees any write past it.
inline std::string decode_into_bytes(const Bytes& payload) {
    const size_t room = MeatPackDecoder::max_decoded_size(payload.size());
    const std::unique_ptr<char[]> out(new char[room]);
    const size_t length = MeatPackDecoder::decode_into(payload.data(), payload.size(), out.get());
    // A length beyond the room must not be used to build the string, which would read past the
    // buffer; the marker text makes the comparison fail instead.
    return length <= room ? std::string(out.get(), length) : std::string("<longer than its room>");
}

// Reference encoder written directly from the rules, one step at a time and
// with separate `is_packable` / `char_code` tables.
class ReferenceEncoder {
public:
    explicit ReferenceEncoder(uint8_t flags) : flags(flags) {
        const bool omit = flags & MeatPackEncoder::OmitWhitespace;
        // A character's position is its 4-bit code: digits 0 to 9, '.' 10, space or 'E' 11, line
        // end 12, 'G' 13, 'X' 14. Code 15 stays free to mean that a whole byte follows.
        const std::string chars = std::string("0123456789.") + (omit ? 'E' : ' ') + "\nGX";
        for (size_t code = 0; code < chars.size(); ++code) {
            is_packable[static_cast<uint8_t>(chars[code])] = true;
            char_code[static_cast<uint8_t>(chars[code])] = static_cast<uint8_t>(code);
        }
    }

    void initialize(Bytes& out) {
        signal(out, 0xFB);
        // Tells the decoder to read code 11 as 'E' instead of a space, matching the table built in
        // the constructor.
        if (flags & MeatPackEncoder::OmitWhitespace)
            signal(out, 0xF7);
        active = true;
    }

    void finalize(Bytes& out) {
        // Without RemoveComments nothing is written, and the stream ends in whichever state the
        // last line left.
        if (flags & MeatPackEncoder::RemoveComments) {
            signal(out, 0xF9);
            active = false;
        }
    }

    // False, appending nothing, when the bytes the line would put into the
    // stream hold 0xFF.
    bool encode_line(const std::string& line, Bytes& out) {
        if (line.empty())
            return true;
        // Only a ';' in the first column counts as a kept comment; an indented one goes through
        // clean_line and vanishes.
        if (!(flags & MeatPackEncoder::RemoveComments) && line[0] == ';') {
            // Tested before the signal is written, so a refusal leaves both out and active
            // untouched.
            if (line.find('\xFF') != std::string::npos)
                return false;
            // Consecutive comments share one signal, and packing is switched on again only when a
            // line with something to pack arrives.
            if (active) {
                signal(out, 0xFA);
                active = false;
            }
            out.insert(out.end(), line.begin(), line.end());
            return true;
        }
        std::string text;
        if (!clean_line(line, text))
            return true;
        // Looks at the cleaned text, so a 0xFF inside a trailing comment that was cut off does not
        // refuse the line.
        if (text.find('\xFF') != std::string::npos)
            return false;
        Bytes packed = pack(text);
        if (!active) {
            signal(out, 0xFB);
            active = true;
        }
        out.insert(out.end(), packed.begin(), packed.end());
        return true;
    }

    // The text a packed line carries: false for a line that is skipped or
    // leaves nothing after cut and trim. Whole-line comments are not handled
    // here.
    bool clean_line(const std::string& line, std::string& text) const {
        // A single character without a line end, such as "G", is dropped too.
        if (line.empty() || line[0] == ';' || line[0] == '\n' || line[0] == '\r' || line.size() < 2)
            return false;
        text = line;                                        // copy
        // Without a ';' find gives npos and the whole line stays. A cut also takes the line end
        // away, which is put back below.
        text = text.substr(0, text.find(';'));              // cut
        const size_t first = text.find_first_not_of(" \t"); // trim
        if (first == std::string::npos)
            return false;
        // The line end is not a blank, so spaces right before it survive here; only those exposed
        // by the cut go.
        text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
        if (text[0] == '\n' || text[0] == '\r') // skipped after the trim too
            return false;
        text = normalize_line(text);
        if (text.back() != '\n')
            text += '\n';
        return true;
    }

    std::string normalize_line(std::string text) const {
        // The first 'G' anywhere decides, before any upper-casing: "M117 G1" counts as a G-line,
        // "g1" and "GG1" do not.
        const size_t g = text.find('G');
        const bool gline = g != std::string::npos && g + 1 < text.size() && text[g + 1] >= '0' && text[g + 1] <= '9';
        if (!gline)
            return text;
        // 'e' is raised only when 'E' has a code of its own; 'x' and 'g' are raised in every mode.
        for (char& c : text) {
            if ((flags & MeatPackEncoder::OmitWhitespace) && c == 'e')
                c = 'E';
        }
        for (char& c : text)
            if (c == 'x')
                c = 'X';
        for (char& c : text)
            if (c == 'g')
                c = 'G';
        std::string no_spaces;
        for (char c : text)
            if (c != ' ')
                no_spaces += c;
        text = no_spaces;
        const size_t star = text.find('*');
        if (star != std::string::npos) {
            // Removing spaces changes the bytes the old checksum covered, so it is computed anew
            // as the XOR of all that precedes the star: "G1 X2*5" becomes "G1X2*28".
            text = text.substr(0, star);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            unsigned x = 0;
            for (char c : text)
                x ^= static_cast<uint8_t>(c);
            text += '*' + std::to_string(x);
        }
        // Added even when the text still has its own line end, so a plain "G1 X1\n" leaves with
        // two. The decoder folds them into one.
        return text + '\n';
    }

    // Packs text in pairs with the four explicit forms.
    Bytes pack(const std::string& text) const {
        Bytes out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); i += 2) {
            const uint8_t c1 = static_cast<uint8_t>(text[i]);
            // An odd length is filled up with a line end: "G1\n" packs to 0x1D 0xCC.
            const uint8_t c2 = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : '\n';
            const bool p1 = is_packable[c1];
            const bool p2 = is_packable[c2];
            if (p1 && p2) {
                // The first character sits in the low half. Codes stop at 14, so this byte can
                // never be mistaken for 0xFF.
                out.push_back(static_cast<uint8_t>(char_code[c1] | (char_code[c2] << 4)));
            } else if (p1) {
                out.push_back(static_cast<uint8_t>(0xF0 | char_code[c1]));
                out.push_back(c2);
            } else if (p2) {
                // The low half announces the whole byte although the packed character comes second
                // in the text: "Y1" becomes 0x1F 0x59.
                out.push_back(static_cast<uint8_t>((char_code[c2] << 4) | 0x0F));
                out.push_back(c1);
            } else {
                // A lone 0xFF means two whole bytes follow. Neither may be 0xFF, or the pair would
                // read as the start of a signal, which is why encode_line refuses such text.
                out.push_back(0xFF);
                out.push_back(c1);
                out.push_back(c2);
            }
        }
        return out;
    }

private:
    static void signal(Bytes& out, uint8_t command) {
        out.push_back(0xFF);
        out.push_back(0xFF);
        out.push_back(command);
    }

    uint8_t flags;
    bool active{false};
    // Needed beside char_code because 0 is both the code of '0' and the value left for characters
    // that cannot be packed.
    std::array<bool, 256> is_packable{};
    std::array<uint8_t, 256> char_code{};
};

inline Bytes reference_block(uint8_t flags, const std::vector<std::string>& lines) {
    ReferenceEncoder enc(flags);
    Bytes out;
    enc.initialize(out);
    for (const auto& line : lines)
        enc.encode_line(line, out);
    enc.finalize(out);
    return out;
}

// Reference decoder written directly from the rules: one byte at a time,
// looking at the output string itself for the preceding line end or space.
inline std::string reference_decode(const Bytes& payload) {
    // Packing starts off, so a payload without signals is taken as plain text.
    bool command_pending = false, single_ff = false, packing = false, no_spaces = false;
    bool in_gline = false, has_deferred = false;
    // Whole bytes still due, at most two; deferred holds a packed character that must wait for the
    // byte before it.
    unsigned whole_pending = 0;
    char deferred = 0;
    std::string out;
    const std::string letters = "XYZEFIJRSGPWHCA";
    auto emit = [&](char c) {
        if (c == 'G' && (out.empty() || out.back() == '\n')) {
            in_gline = true;
            out += c;
        } else if (c == '\n') {
            in_gline = false;
            // Drops line ends at the start and repeated ones, which absorbs the encoder's padding
            // and doubled line ends.
            if (out.empty() || out.back() != '\n')
                out += c;
        } else {
            // Restores the spaces removed from G-lines: "G1X1Y2" gives "G1 X1 Y2". A space already
            // there is not doubled.
            if (in_gline && !out.empty() && out.back() != ' ' && letters.find(c) != std::string::npos)
                out += ' ';
            out += c;
        }
    };
    auto decode_code = [&](uint8_t code) -> char {
        if (code <= 9)
            return static_cast<char>('0' + code);
        switch (code) {
        case 10:
            return '.';
        case 11:
            return no_spaces ? 'E' : ' ';
        case 12:
            return '\n';
        case 13:
            return 'G';
        default:
            return 'X';
        }
    };
    auto data = [&](uint8_t x) {
        if (!packing) {
            emit(static_cast<char>(x));
        } else if (whole_pending > 0) {
            emit(static_cast<char>(x));
            if (has_deferred) {
                emit(deferred);
                has_deferred = false;
            }
            --whole_pending;
        } else {
            const uint8_t lo = x & 0x0F, hi = x >> 4;
            if (lo == 15) {
                ++whole_pending;
                if (hi == 15) {
                    ++whole_pending;
                } else {
                    deferred = decode_code(hi);
                    has_deferred = true;
                }
            } else {
                const char c = decode_code(lo);
                emit(c);
                // After a line end in the low half the high half is ignored, as it is only padding
                // or a second line end.
                if (c != '\n') {
                    if (hi == 15)
                        ++whole_pending;
                    else
                        emit(decode_code(hi));
                }
            }
        }
    };
    for (const uint8_t b : payload) {
        if (b == 0xFF) {
            // One 0xFF is held back until the next byte shows whether it opens a signal or is
            // data.
            if (single_ff) {
                command_pending = true;
                single_ff = false;
            } else {
                single_ff = true;
            }
        } else if (command_pending) {
            if (b == 0xF6)
                no_spaces = false;
            else if (b == 0xF7)
                no_spaces = true;
            else if (b == 0xF9 || b == 0xFA)
                packing = false;
            else if (b == 0xFB)
                packing = true;
            command_pending = false;
        } else {
            // The held byte was data after all, so it goes through first, and in packed mode makes
            // b the first of two whole bytes.
            if (single_ff) {
                single_ff = false;
                data(0xFF);
            }
            data(b);
        }
    }
    // A 0xFF still held back here, or a deferred character whose whole byte never came, adds
    // nothing.
    return out;
}

} // namespace zantic::meatpack::test
