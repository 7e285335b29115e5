// UTF-8 to UTF-16 for file names, one code point at a time: decode a lead
// byte and its continuation bytes, refuse overlong forms, surrogates and
// values above U+10FFFF (each malformed piece becomes one U+FFFD, as the
// Windows runtime would show it), then emit one unit or a surrogate pair.
// The count of units is returned even when the output is too small, so a
// caller can size a buffer with a first call.
#include "platform/utf16.hpp"

#include <cstdint>

namespace zantic::platform {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at `text`, advancing it past what was consumed.
// A malformed piece yields U+FFFD and consumes the bytes that belong to it:
// a lone bad byte, or a lead byte with the continuation bytes that followed.
char32_t decode_one(const unsigned char*& text) {
    const unsigned char lead = *text++;
    if (lead < 0x80)
        return lead;
    size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return REPLACEMENT;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(*text))
            return REPLACEMENT; // cut short; the terminating zero also stops here
        value = (value << 6) | (*text++ & 0x3F);
    }
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return REPLACEMENT;
    return value;
}

} // namespace

size_t utf8_to_utf16(const char* text, char16_t* out, size_t capacity) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(text);
    size_t needed = 0;
    auto put = [&](char16_t unit) {
        if (needed < capacity)
            out[needed] = unit;
        ++needed;
    };
    while (*cursor != '\0') {
        const char32_t code_point = decode_one(cursor);
        if (code_point < 0x10000) {
            put(static_cast<char16_t>(code_point));
        } else {
            const char32_t offset = code_point - 0x10000;
            put(static_cast<char16_t>(0xD800 + (offset >> 10)));
            put(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        }
    }
    put(u'\0');
    if (needed > capacity && capacity > 0)
        out[capacity - 1] = u'\0';
    return needed;
}

} // namespace zantic::platform
