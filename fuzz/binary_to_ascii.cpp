// Fuzz target: the conversion of a binary file to ASCII G-code, with and
// without checksum verification.
//
// Parameters: verify_checksum and the output's capacity (unlimited, or a
// device that fills up after 64 * n bytes). Payload: the binary file. The
// worker thread count (1 to 4) is the input's length modulo 4, plus 1.
// Properties: no crash, over-read or unbounded allocation (the peak of
// memory held stays within fuzz::input_bound of the input); a file that
// converts with verification also converts without it, and with worker
// threads, to the same text; a
// conversion that succeeds on a device that fills up has written all of its
// text there.
#include "convert/binary_to_ascii.hpp"
#include "fuzz/allocation_meter.hpp"
#include "fuzz/fuzz_input.hpp"

#include <vector>

namespace {

// What a conversion holds whatever the input: the G-code blocks in flight
// with up to 4 threads (2 per thread and a spare, each held whole up to
// 256 KiB stored or declared, with its expanded data, decoded text and
// filtered copy), the output stage of 1 MiB, the stream of a larger block.
constexpr size_t CONVERSION_MEMORY = size_t{32} << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const bool verify_checksum = input.take_bool();
    const size_t capacity = 64 * size_t{input.take_byte()};
    // Taken from the length, so that the inputs of earlier runs keep their meaning.
    const unsigned threads = 1 + size % 4;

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
    core::EResult result;
    {
        const fuzz::AllocationMeter meter;
        result = convert::from_binary_to_ascii(*in.file(), *out.file(), verify_checksum);
        FUZZ_CHECK(meter.peak() <= fuzz::input_bound(CONVERSION_MEMORY, size));
    }
    if (result != core::EResult::Success)
        return 0;
    const std::vector<uint8_t> text = out.bytes();
    // Worker threads never change the text.
    if (threads > 1) {
        fuzz::MemoryInput again(input.rest(), input.rest_size());
        fuzz::MemoryOutput threaded;
        convert::ConversionOptions options;
        options.threads = threads;
        const fuzz::AllocationMeter meter;
        FUZZ_CHECK(
            convert::from_binary_to_ascii(*again.file(), *threaded.file(), verify_checksum, options).succeeded());
        FUZZ_CHECK(meter.peak() <= fuzz::input_bound(CONVERSION_MEMORY, size));
        FUZZ_CHECK(threaded.bytes() == text);
    }
    if (!verify_checksum)
        return 0;
    fuzz::MemoryInput again(input.rest(), input.rest_size());
    fuzz::MemoryOutput unverified;
    FUZZ_CHECK(convert::from_binary_to_ascii(*again.file(), *unverified.file(), false) == core::EResult::Success);
    FUZZ_CHECK(unverified.bytes() == text);
    return 0;
}
