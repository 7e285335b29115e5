// UTF-8 to UTF-16 conversion of file names and modes for the wide-character
// open call on Windows; plain code so it is tested on every platform.
#pragma once

#include <cstddef>
#include <memory>

namespace zantic::platform {

// Converts the zero-terminated UTF-8 `text` into UTF-16, writing at most
// `capacity` units, the terminating zero unit included. Every malformed piece
// (a byte that cannot start a sequence, a sequence cut short, an overlong
// form, a surrogate code point, a value above U+10FFFF) becomes one U+FFFD.
// Returns the number of units the whole conversion needs, terminator
// included; when that is more than `capacity` the output is incomplete.
size_t utf8_to_utf16(const char* text, char16_t* out, size_t capacity);

// A converted text held in a fixed buffer of N units when it fits, otherwise
// on the heap (twice the byte length plus one units, always enough).
template <size_t N> class WideText {
public:
    explicit WideText(const char* text) {
        size_t bytes = 0;
        while (text[bytes] != '\0')
            ++bytes;
        if (bytes + 1 <= N && utf8_to_utf16(text, fixed, N) <= N) {
            data = fixed;
            return;
        }
        const size_t capacity = 2 * bytes + 1;
        heap.reset(new char16_t[capacity]);
        utf8_to_utf16(text, heap.get(), capacity);
        data = heap.get();
    }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    const char16_t* c_str() const { return data; }
    bool on_heap() const { return data != fixed; }

private:
    char16_t fixed[N];
    std::unique_ptr<char16_t[]> heap;
    const char16_t* data{nullptr};
};

} // namespace zantic::platform
