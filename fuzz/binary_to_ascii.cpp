// Fuzz target: the conversion of a binary file to ASCII G-code, with and
// without checksum verification.
//
// Parameters: verify_checksum and the output's capacity (unlimited, or a
// device that fills up after 64 * n bytes). Payload: the binary file.
// Properties: no crash, over-read or unbounded allocation; a file that
// converts with verification also converts without it, to the same text; a
// conversion that succeeds on a device that fills up has written all of its
// text there.
#include "convert/binary_to_ascii.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const bool verify_checksum = input.take_bool();
    const size_t capacity = 64 * size_t{input.take_byte()};

    fuzz::MemoryInput in(input.rest(), input.rest_size());
    fuzz::MemoryOutput out;
    if (capacity > 0) {
        fuzz::LimitedOutput limited(capacity);
        if (convert::from_binary_to_ascii(*in.file(), *limited.file(), verify_checksum) != core::EResult::Success)
            return 0;
        FUZZ_CHECK(convert::from_binary_to_ascii(*in.file(), *out.file(), verify_checksum) == core::EResult::Success);
        FUZZ_CHECK(limited.bytes() == out.bytes());
        return 0;
    }
    const core::EResult result = convert::from_binary_to_ascii(*in.file(), *out.file(), verify_checksum);
    if (result != core::EResult::Success || !verify_checksum)
        return 0;
    fuzz::MemoryInput again(input.rest(), input.rest_size());
    fuzz::MemoryOutput unverified;
    FUZZ_CHECK(convert::from_binary_to_ascii(*again.file(), *unverified.file(), false) == core::EResult::Success);
    FUZZ_CHECK(unverified.bytes() == out.bytes());
    return 0;
}
