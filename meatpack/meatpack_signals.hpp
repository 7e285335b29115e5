// MeatPack stream constants shared by the encoder and the decoder (private).
#pragma once

#include <cstdint>

namespace zantic::meatpack {

// A signal is two signal bytes followed by one command byte.
constexpr uint8_t SIGNAL_BYTE = 0xFF;
constexpr uint8_t ENABLE_PACKING = 0xFB;
constexpr uint8_t DISABLE_PACKING = 0xFA;
constexpr uint8_t RESET_ALL = 0xF9;
constexpr uint8_t ENABLE_NO_SPACES = 0xF7;
constexpr uint8_t DISABLE_NO_SPACES = 0xF6;

// The 4-bit code of a character sent as a whole byte behind it.
constexpr uint8_t ESCAPE = 0x0F;
constexpr uint8_t LINE_END = '\n';

// Characters of codes 0 to 14, without (row 0) and with (row 1) no-spaces
// mode; code 15 is the escape and has no character.
constexpr char CODE_CHARS[2][16] = {
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', ' ', '\n', 'G', 'X', 0},
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', 'E', '\n', 'G', 'X', 0},
};

} // namespace zantic::meatpack
