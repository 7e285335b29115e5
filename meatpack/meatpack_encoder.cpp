// MeatPack encoder: line cleaning (cut, trim, G-line normalisation) and the
// pair packing of 4-bit codes with escaped whole bytes.
#include "meatpack/meatpack_encoder.hpp"

#include "meatpack/meatpack_signals.hpp"

#include <array>
#include <cstring>

namespace zantic::meatpack {

namespace {

// Code 15 is the escape; in the code table below it marks a byte that is not
// packable, so one lookup answers both "is it packable" and "which code".

using CodeTable = std::array<uint8_t, 256>;

constexpr CodeTable make_code_table(bool omit_whitespace) {
    CodeTable t{};
    for (auto& c : t)
        c = kEscape;
    for (uint8_t d = 0; d < 10; ++d)
        t[static_cast<uint8_t>('0' + d)] = d;
    t['.'] = 10;
    t[omit_whitespace ? 'E' : ' '] = 11;
    t[kLineEnd] = 12;
    t['G'] = 13;
    t['X'] = 14;
    return t;
}

// Case folding of G-lines: x -> X, g -> G and, without spaces, e -> E.
constexpr CodeTable make_fold_table(bool omit_whitespace) {
    CodeTable t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i);
    if (omit_whitespace)
        t['e'] = 'E';
    t['x'] = 'X';
    t['g'] = 'G';
    return t;
}

// The lookup tables depend only on the OmitWhitespace bit. They are
// constants, one per setting, so no encoder ever rebuilds shared state and
// every encoder sees the tables its own flags select.
constexpr CodeTable kCodes[2] = {make_code_table(false), make_code_table(true)};
constexpr CodeTable kFold[2] = {make_fold_table(false), make_fold_table(true)};

void append_signal(std::vector<uint8_t>& out, uint8_t command) {
    out.push_back(kSignalByte);
    out.push_back(kSignalByte);
    out.push_back(command);
}

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// A G-line is text whose first 'G' is followed by a digit.
bool is_gline(const uint8_t* text, size_t n) {
    const void* g = std::memchr(text, 'G', n);
    if (g == nullptr)
        return false;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(g) - text);
    return at + 1 < n && text[at + 1] >= '0' && text[at + 1] <= '9';
}

} // namespace

MeatPackEncoder::MeatPackEncoder(uint8_t flags_) : flags(flags_) {}

void MeatPackEncoder::initialize(std::vector<uint8_t>& out) {
    append_signal(out, kEnablePacking);
    if (flags & OmitWhitespace)
        append_signal(out, kEnableNoSpaces);
    packing_active = true;
}

void MeatPackEncoder::finalize(std::vector<uint8_t>& out) {
    if (flags & RemoveComments) {
        append_signal(out, kResetAll);
        packing_active = false;
    }
}

// Works on the caller's bytes in place; the G-line text is built once in the
// reused `scratch` buffer. The result equals the step-by-step rule: copy the
// line, cut at ';', trim blanks, normalise G-lines, ensure a final line end,
// then pack the pairs.
bool MeatPackEncoder::encode_line(std::string_view line, std::vector<uint8_t>& out) {
    if (line.empty())
        return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const uint8_t first = bytes[0];

    // A whole-line comment is kept raw when comments stay in the stream.
    if (!(flags & RemoveComments) && first == ';') {
        if (std::memchr(bytes, kSignalByte, line.size()) != nullptr)
            return false;
        if (packing_active) {
            append_signal(out, kDisablePacking);
            packing_active = false;
        }
        out.insert(out.end(), bytes, bytes + line.size());
        return true;
    }
    if (first == ';' || line.size() < 2)
        return true;

    // Cut at the first ';' (an inline comment takes its line end with it),
    // then trim spaces and tabs at both ends. What is left is skipped when it
    // is empty or starts with a line end or a carriage return, so a line of
    // blanks vanishes like an empty one and cleaning a cleaned text changes
    // nothing.
    size_t end = line.size();
    if (const void* semi = std::memchr(bytes, ';', end))
        end = static_cast<size_t>(static_cast<const uint8_t*>(semi) - bytes);
    size_t begin = 0;
    while (begin < end && is_blank(bytes[begin]))
        ++begin;
    while (end > begin && is_blank(bytes[end - 1]))
        --end;
    if (begin == end || bytes[begin] == kLineEnd || bytes[begin] == '\r')
        return true;
    const uint8_t* text = bytes + begin;
    const size_t n = end - begin;

    if (!is_gline(text, n))
        return pack(text, n, text[n - 1] != kLineEnd, out);

    // G-line: fold case and drop spaces. A '*' ends the command: the text
    // before the first '*' is kept without trailing line ends and gets a
    // fresh checksum, '*' and the decimal XOR of its bytes; whatever followed
    // the '*' (an old checksum) is dropped. Finally one line end is added,
    // even when the text already ends with one.
    // The scratch buffer only ever grows, so it is not cleared per line.
    if (scratch.size() < n + 8)
        scratch.resize(n + 8); // room for '*', three digits and the line end
    uint8_t* s = scratch.data();
    const CodeTable& fold = kFold[flags & OmitWhitespace];
    const void* star = std::memchr(text, '*', n);
    const size_t kept = star ? static_cast<size_t>(static_cast<const uint8_t*>(star) - text) : n;
    size_t k = 0;
    for (size_t i = 0; i < kept; ++i) {
        const uint8_t c = text[i];
        s[k] = fold[c];
        k += (c != ' ');
    }
    if (star) {
        while (k > 0 && s[k - 1] == kLineEnd)
            --k;
        uint8_t x = 0;
        for (size_t i = 0; i < k; ++i)
            x = static_cast<uint8_t>(x ^ s[i]);
        s[k++] = '*';
        if (x >= 100)
            s[k++] = static_cast<uint8_t>('0' + x / 100);
        if (x >= 10)
            s[k++] = static_cast<uint8_t>('0' + x / 10 % 10);
        s[k++] = static_cast<uint8_t>('0' + x % 10);
    }
    s[k++] = kLineEnd;
    return pack(s, k, false, out);
}

// Every pair is written as one byte code(c1) | code(c2) << 4, where an
// unpackable character has the escape code 15, followed by c1 as a whole
// byte when it is unpackable and then c2 when it is. That single form covers
// the four cases: both packed, F0|c1 + c2, c2<<4|0F + c1, and FF + c1 + c2.
// A whole byte 0xFF would form a signal with a neighbouring 0xFF, so a text
// holding one is refused: `out` is cut back to where it was.
bool MeatPackEncoder::pack(const uint8_t* text, size_t n, bool add_line_end, std::vector<uint8_t>& out) {
    const size_t before = out.size();
    const bool was_active = packing_active;
    if (!packing_active) {
        append_signal(out, kEnablePacking);
        packing_active = true;
    }
    const CodeTable& codes = kCodes[flags & OmitWhitespace];
    const size_t start = out.size();
    // At most n / 2 + 1 pairs, each at most three bytes.
    out.resize(start + 3 * (n / 2 + 1));
    uint8_t* o = out.data() + start;

    bool signal_byte = false;
    auto put_pair = [&](uint8_t c1, uint8_t c2) {
        const uint8_t k1 = codes[c1];
        const uint8_t k2 = codes[c2];
        *o++ = static_cast<uint8_t>(k1 | (k2 << 4));
        if (k1 == kEscape) {
            *o++ = c1;
            signal_byte |= c1 == kSignalByte;
        }
        if (k2 == kEscape) {
            *o++ = c2;
            signal_byte |= c2 == kSignalByte;
        }
    };

    size_t i = 0;
    for (; i + 1 < n; i += 2)
        put_pair(text[i], text[i + 1]);
    if (i + 1 == n)
        put_pair(text[i], kLineEnd); // odd length: a line end is the partner
    else if (add_line_end)
        put_pair(kLineEnd, kLineEnd); // the added line end, padded
    if (signal_byte) {
        out.resize(before);
        packing_active = was_active;
        return false;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return true;
}

} // namespace zantic::meatpack
