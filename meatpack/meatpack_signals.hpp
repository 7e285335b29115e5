// MeatPack stream constants shared by the encoder and the decoder (private).
#pragma once

#include <cstdint>

namespace zantic::meatpack {

// A signal is two signal bytes followed by one command byte.
constexpr uint8_t kSignalByte = 0xFF;
constexpr uint8_t kEnablePacking = 0xFB;
constexpr uint8_t kDisablePacking = 0xFA;
constexpr uint8_t kResetAll = 0xF9;
constexpr uint8_t kEnableNoSpaces = 0xF7;
constexpr uint8_t kDisableNoSpaces = 0xF6;

// The 4-bit code of a character sent as a whole byte behind it.
constexpr uint8_t kEscape = 0x0F;
constexpr uint8_t kLineEnd = '\n';

// Characters of codes 0 to 14, without (row 0) and with (row 1) no-spaces
// mode; code 15 is the escape and has no character.
constexpr char kCodeChars[2][16] = {
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', ' ', '\n', 'G', 'X', 0},
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', 'E', '\n', 'G', 'X', 0},
};

} // namespace zantic::meatpack
