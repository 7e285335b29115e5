// Messages of the result codes and the library's version constants.
// The version text comes from the build, which reads it from pyproject.toml,
// so the package metadata, the module's __version__ and this text are one.
#include "core/enums.hpp"

#include <array>
#include <cstddef>

namespace zantic::core {

namespace {

// Indexed by the numeric value of EResult; the order must follow the enumeration.
constexpr std::array<std::string_view, RESULT_COUNT> RESULT_MESSAGES = {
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

// The array's size is RESULT_COUNT, so a missing message would be an empty
// view; this catches it at compile time.
constexpr bool every_message_present() {
    for (std::string_view message : RESULT_MESSAGES)
        if (message.empty())
            return false;
    return true;
}
static_assert(every_message_present(), "every result code needs exactly one message");

} // namespace

std::string_view translate_result(EResult result) {
    const auto index = static_cast<size_t>(result);
    return index < RESULT_MESSAGES.size() ? RESULT_MESSAGES[index] : std::string_view{};
}

#ifndef ZANTIC_VERSION
#error "ZANTIC_VERSION must be defined by the build (it comes from pyproject.toml)"
#endif

uint32_t zantic_version() { return FORMAT_VERSION; }

std::string_view version() { return ZANTIC_VERSION; }

} // namespace zantic::core
