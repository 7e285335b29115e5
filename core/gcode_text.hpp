// Character classes of G-code text that every reader of the text shares:
// the MeatPack line cleaning, the ASCII conventions, the command-line
// filter and the analyser trim and split by the same blanks.
#pragma once

namespace zantic::core {

// True for space and tab, the only characters trimming removes.
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

} // namespace zantic::core
