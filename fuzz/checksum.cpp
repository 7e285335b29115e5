// Fuzz target: the CRC-32 of block checksums, every kernel against zlib's.
//
// Parameter: where to split the data (the CRC is continued across the cut).
// Payload: the data.
// Property: the portable and the carry-less-multiply kernels and the
// selected one give zlib's crc32 for the whole data and for the data in two
// pieces.
#include "core/crc32.hpp"
#include "fuzz/fuzz_input.hpp"

#include <zlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const uint32_t cut_choice = input.take_u32();
    const uint8_t* bytes = input.rest();
    const size_t length = input.rest_size();
    const size_t cut = length == 0 ? 0 : cut_choice % (length + 1);

    const auto expected = static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(length)));
    FUZZ_CHECK(core::crc32_update(0, bytes, length) == expected);
    FUZZ_CHECK(core::crc32_update(core::crc32_update(0, bytes, cut), bytes + cut, length - cut) == expected);
    for (const core::Crc32Kernel kernel : {core::Crc32Kernel::Portable, core::Crc32Kernel::CarrylessMultiply}) {
        FUZZ_CHECK(core::crc32_update_with(kernel, 0, bytes, length) == expected);
        const uint32_t first = core::crc32_update_with(kernel, 0, bytes, cut);
        FUZZ_CHECK(core::crc32_update_with(kernel, first, bytes + cut, length - cut) == expected);
    }
    return 0;
}
