// The G-code lines the ASCII output keeps: every line of a decoded block
// whose normalised text is not empty.
#pragma once

#include <string>
#include <string_view>

namespace zantic::convert {

// True when the line [begin, end) (without its LF) has an empty normalised
// text: blanks, an optional ';', blanks. The first pass of ASCII to binary
// extracts such lines, so the ASCII output leaves them out too.
bool is_blank_line(const char* begin, const char* end);

// The lines of `src` that are not blank (is_blank_line), each followed by
// one LF. When every line is kept and `src` is empty or ends with an LF, the
// result is `src` itself, without a copy; otherwise it is built in
// `scratch`, which is cleared first. Valid while both strings live unchanged.
std::string_view keep_command_lines(std::string_view src, std::string& scratch);

} // namespace zantic::convert
