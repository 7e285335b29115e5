// Character classes and small text rules of G-code that every reader of the
// text shares: the MeatPack line cleaning, the ASCII conventions, the
// command-line filter, the analyser and the producer readers trim, split and
// match by the same rules.
#pragma once

#include <string_view>

namespace zantic::core {

// True for space and tab, the only characters trimming removes.
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// `text` without the blanks at either end.
constexpr std::string_view trim_blanks(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && is_blank(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

constexpr bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace zantic::core
