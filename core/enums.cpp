// Messages of the result codes and the library's version constants.
#include "core/enums.hpp"

#include <array>
#include <cstddef>

namespace zantic::core {

namespace {

// Indexed by the numeric value of EResult; the order must follow the enumeration.
constexpr std::array<std::string_view, 30> RESULT_MESSAGES = {
    "Success",
    "Read error",
    "Write error",
    "Invalid magic number",
    "Invalid version number",
    "Invalid checksum type",
    "Invalid block type",
    "Invalid compression type",
    "Invalid metadata encoding type",
    "Invalid gcode encoding type",
    "Data compression error",
    "Data uncompression error",
    "Metadata encoding error",
    "Metadata decoding error",
    "GCode encoding error",
    "GCode decoding error",
    "Block not found",
    "Invalid checksum",
    "Invalid thumbnail format",
    "Invalid thumbnail width",
    "Invalid thumbnail height",
    "Invalid thumbnail data size",
    "Invalid binary GCode file",
    "Invalid ascii GCode file",
    "Invalid sequence of blocks",
    "Invalid buffer",
    "Already binarized",
    "Missing printer metadata",
    "Missing print metadata",
    "Missing slicer metadata",
};

static_assert(static_cast<size_t>(EResult::MissingSlicerMetadata) + 1 == RESULT_MESSAGES.size(),
              "every result code needs exactly one message");

} // namespace

std::string_view translate_result(EResult result) {
    const auto index = static_cast<size_t>(result);
    return index < RESULT_MESSAGES.size() ? RESULT_MESSAGES[index] : std::string_view{};
}

uint32_t zantic_version() { return 1; }

std::string_view version() { return "0.2.1"; }

} // namespace zantic::core
