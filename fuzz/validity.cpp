// Fuzz target: the whole-file validity check, with and without the content
// check and checksum verification, from any start position.
//
// Parameters: check_contents, the checksum buffer size (none, tiny, odd,
// large) and the start offset. Payload: the file.
// Properties: the check never crashes or over-reads, and it leaves the stream
// exactly where it found it, whatever the outcome.
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"

#include <vector>

namespace {

constexpr size_t BUFFER_SIZES[] = {0, 1, 7, 256, 65535};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const bool check_contents = input.take_bool();
    const size_t buffer_size = BUFFER_SIZES[input.take_choice(std::size(BUFFER_SIZES))];
    const uint8_t start_choice = input.take_byte();

    fuzz::MemoryInput file(input.rest(), input.rest_size());
    const long start = input.rest_size() == 0 ? 0 : static_cast<long>(start_choice % (input.rest_size() + 1));
    FUZZ_CHECK(std::fseek(file.file(), start, SEEK_SET) == 0);

    std::vector<uint8_t> buffer(buffer_size);
    core::is_valid_binary_gcode(file.file(), check_contents, buffer.empty() ? nullptr : buffer.data(), buffer.size());
    FUZZ_CHECK(std::ftell(file.file()) == start);
    return 0;
}
