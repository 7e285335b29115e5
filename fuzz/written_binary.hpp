// The property every conversion to binary must keep: a file the library wrote
// passes the full validity check with checksums and converts back to ASCII.
#pragma once

#include "fuzz/fuzz_input.hpp"

#include "convert/binary_to_ascii.hpp"
#include "core/navigation.hpp"

#include <cstdint>
#include <vector>

namespace zantic::fuzz {

inline void check_written_binary(const std::vector<uint8_t>& binary) {
    MemoryInput written(binary);
    std::vector<uint8_t> checksum_buffer(512);
    FUZZ_CHECK(core::is_valid_binary_gcode(written.file(), true, checksum_buffer.data(), checksum_buffer.size()) ==
               core::EResult::Success);
    NullOutput ascii;
    FUZZ_CHECK(convert::from_binary_to_ascii(*written.file(), *ascii.file(), true) == core::EResult::Success);
}

} // namespace zantic::fuzz
