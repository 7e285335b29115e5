// Fuzz target: walking the blocks of a file as readers do: the file header,
// each block header (optionally verifying its checksum), the skips over
// block content and whole blocks, and the search for a block type.
//
// Parameters: the version limit, whether to verify checksums, how each block
// is stepped over, and the block type to search for. Payload: the file.
// Properties: every step that succeeds moves forward, so no walk loops; a
// verified header leaves the stream at the block's parameters; a search that
// finds nothing leaves the stream where it began.
#include "core/navigation.hpp"
#include "fuzz/fuzz_input.hpp"

#include <vector>

namespace {

// A block header is at least 8 bytes, so a walk over N bytes has at most
// N / 8 steps; anything more means a step did not move forward.
constexpr size_t MIN_BLOCK_SIZE = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zantic;
    fuzz::FuzzInput input(data, size);
    const bool limit_version = input.take_bool();
    const bool verify = input.take_bool();
    const uint8_t skip_pattern = input.take_byte();
    const auto searched = static_cast<core::EBlockType>(input.take_choice(6));

    fuzz::MemoryInput file(input.rest(), input.rest_size());
    FILE* f = file.file();
    core::FileHeader file_header;
    const uint32_t max_version = 1;
    if (core::read_header(f, file_header, limit_version ? &max_version : nullptr) != core::EResult::Success)
        return 0;
    FUZZ_CHECK(std::ftell(f) == 10);

    std::vector<uint8_t> cs_buffer(verify ? 64 : 0);
    uint8_t* cs = cs_buffer.empty() ? nullptr : cs_buffer.data();
    const long first_block = std::ftell(f);
    size_t steps = 0;
    for (;; ++steps) {
        FUZZ_CHECK(steps <= input.rest_size() / MIN_BLOCK_SIZE);
        const long at = std::ftell(f);
        core::BlockHeader block_header;
        const core::EResult read = core::read_next_block_header(f, file_header, block_header, cs, cs_buffer.size());
        if (read != core::EResult::Success && read != core::EResult::InvalidChecksum)
            break;
        FUZZ_CHECK(block_header.position == at);
        FUZZ_CHECK(std::ftell(f) == at + static_cast<long>(block_header.get_size()));
        core::EResult skipped;
        switch ((skip_pattern >> (2 * (steps % 4))) & 3) {
        case 0:
            skipped = core::skip_block_content(f, file_header, block_header);
            break;
        case 1:
            skipped = core::skip_block(f, file_header, block_header);
            break;
        default: {
            std::vector<uint8_t> buffer(1 + (skip_pattern & 31));
            skipped = core::verify_block_checksum(f, file_header, block_header, buffer.data(), buffer.size());
            if (skipped == core::EResult::Success && file_header.checksum_type == 0)
                skipped = core::skip_block_content(f, file_header, block_header);
            break;
        }
        }
        if (skipped != core::EResult::Success && skipped != core::EResult::InvalidChecksum)
            break;
        FUZZ_CHECK(std::ftell(f) > at);
    }

    FUZZ_CHECK(std::fseek(f, first_block, SEEK_SET) == 0);
    core::BlockHeader found;
    const core::EResult search = core::read_next_block_header(f, file_header, found, searched, cs, cs_buffer.size());
    if (search == core::EResult::BlockNotFound)
        FUZZ_CHECK(std::ftell(f) == first_block);
    if (search == core::EResult::Success)
        FUZZ_CHECK(found.type == static_cast<uint16_t>(searched));
    return 0;
}
