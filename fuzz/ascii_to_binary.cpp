// Fuzz target: the conversion of ASCII G-code to a binary file, with a
// configuration taken from the input.
//
// Parameters: the compression of each block kind, the G-code encoding, the
// metadata encoding and the checksum type, each including one value outside
// its enumeration; then the output's capacity (unlimited, or a device that
// fills up after 64 * n bytes). Payload: the ASCII text.
// The worker thread count (1 to 4) is the input's length modulo 4, plus 1;
// the held output limit of the threaded run from a file (1 byte or the
// default) the length divided by 4, modulo 2.
// Properties: a conversion that succeeds writes a file that passes the full
// validity check (checksums included) and converts back to ASCII; with
// worker threads it gives the same result and the same bytes, successful or
// not, from a stream in memory (the passes one after the other) and from a
// file (the passes side by side); one that succeeds on a device that fills up
// has written all of its output there.
#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/written_binary.hpp"

#include <vector>

namespace {

using namespace zantic;

// Every value of the enumeration and the first one past it.
core::ECompressionType take_compression(fuzz::FuzzInput& input) {
    return static_cast<core::ECompressionType>(input.take_choice(5));
}

binarize::BinarizerConfig take_config(fuzz::FuzzInput& input) {
    binarize::BinarizerConfig config;
    config.compression.file_metadata = take_compression(input);
    config.compression.printer_metadata = take_compression(input);
    config.compression.print_metadata = take_compression(input);
    config.compression.slicer_metadata = take_compression(input);
    config.compression.gcode = take_compression(input);
    config.gcode_encoding = static_cast<core::EGCodeEncodingType>(input.take_choice(4));
    // Mostly INI, the only metadata encoding; now and then the invalid one.
    config.metadata_encoding = static_cast<core::EMetadataEncodingType>(input.take_byte() == 0xFF ? 1 : 0);
    config.checksum = static_cast<core::EChecksumType>(input.take_choice(3));
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const binarize::BinarizerConfig config = take_config(input);
    const size_t capacity = 64 * size_t{input.take_byte()};
    // Taken from the length, so that the inputs of earlier runs keep their meaning.
    const unsigned threads = 1 + size % 4;

    fuzz::MemoryInput in(input.rest(), input.rest_size());
    fuzz::MemoryOutput out;
    if (capacity > 0) {
        fuzz::LimitedOutput limited(capacity);
        if (convert::from_ascii_to_binary(*in.file(), *limited.file(), config) != core::EResult::Success)
            return 0;
        FUZZ_CHECK(std::fseek(in.file(), 0, SEEK_SET) == 0);
        FUZZ_CHECK(convert::from_ascii_to_binary(*in.file(), *out.file(), config) == core::EResult::Success);
        FUZZ_CHECK(limited.bytes() == out.bytes());
        return 0;
    }
    const core::EResult result = convert::from_ascii_to_binary(*in.file(), *out.file(), config);
    const std::vector<uint8_t> binary = out.bytes();
    if (result == core::EResult::Success)
        fuzz::check_written_binary(binary);

    // Worker threads never change the result or the bytes. The file's held
    // output limit (the least, or the default) comes from the length too.
    if (threads > 1) {
        fuzz::FileInput file_in(input.rest(), input.rest_size());
        const uint64_t held = size / 4 % 2;
        for (FILE* source : {in.file(), file_in.file()}) {
            FUZZ_CHECK(std::fseek(source, 0, SEEK_SET) == 0);
            fuzz::MemoryOutput threaded;
            convert::ConversionOptions options;
            options.threads = threads;
            options.held_output_limit = held;
            const convert::ConversionOutcome outcome =
                convert::from_ascii_to_binary(*source, *threaded.file(), config, options);
            FUZZ_CHECK(outcome.result == result && !outcome.cancelled);
            FUZZ_CHECK(threaded.bytes() == binary);
        }
    }
    return 0;
}
