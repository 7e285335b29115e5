// Fuzz target: the conversion of G-code from any producer to a binary file,
// with a configuration taken from the input, and the check for the
// conventions the standard conversion needs.
//
// Parameters: the compression of each block kind, the G-code encoding and
// the checksum type. Payload: the text.
// Properties: the conversion never refuses a text for its conventions (only
// an invalid configuration or an input that already is binary); what it
// writes passes the full validity check and converts back to ASCII; the
// conventions check reads any text.
#include "convert/lenient_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/written_binary.hpp"

#include <string>
#include <vector>

namespace {

using namespace zantic;

// Every value of the enumeration and the first one past it.
core::ECompressionType take_compression(fuzz::FuzzInput& input) {
    return static_cast<core::ECompressionType>(input.take_choice(5));
}

bool valid_enum_values(const binarize::BinarizerConfig& config) {
    const auto& c = config.compression;
    for (const core::ECompressionType type :
         {c.file_metadata, c.printer_metadata, c.print_metadata, c.slicer_metadata, c.gcode})
        if (static_cast<unsigned>(type) > 3)
            return false;
    return static_cast<unsigned>(config.gcode_encoding) <= 2 && static_cast<unsigned>(config.checksum) <= 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    binarize::BinarizerConfig config;
    config.compression.file_metadata = take_compression(input);
    config.compression.printer_metadata = take_compression(input);
    config.compression.print_metadata = take_compression(input);
    config.compression.slicer_metadata = take_compression(input);
    config.compression.gcode = take_compression(input);
    config.gcode_encoding = static_cast<core::EGCodeEncodingType>(input.take_choice(4));
    config.checksum = static_cast<core::EChecksumType>(input.take_choice(3));

    fuzz::MemoryInput in(input.rest(), input.rest_size());
    std::vector<std::string> missing;
    FUZZ_CHECK(convert::missing_standard_conventions(*in.file(), missing));
    FUZZ_CHECK(std::fseek(in.file(), 0, SEEK_SET) == 0);

    fuzz::MemoryOutput out;
    analyse::Analysis analysis;
    const convert::ConversionOutcome outcome =
        convert::from_any_ascii_to_binary(*in.file(), *out.file(), config, {}, &analysis);
    const bool already_binary = outcome.result == core::EResult::AlreadyBinarized;
    if (valid_enum_values(config) && !already_binary)
        FUZZ_CHECK(outcome.succeeded());
    if (!outcome.succeeded())
        return 0;
    const std::vector<uint8_t> binary = out.bytes();
    fuzz::check_written_binary(binary);
    return 0;
}
