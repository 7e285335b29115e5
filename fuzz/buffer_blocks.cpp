// Fuzz target: the package's reading of a block from bytes in memory
// (convert/block_reading.hpp: read_metadata and the G-code text in pieces),
// checked against the library's block readers on the same block in a file.
//
// A leading byte picks the block: 0 printer metadata (against
// PrinterMetadataBlock::read_data), 1 G-code (against GCodeBlock::read_data).
// Then compression (one value past the enumeration included), encoding,
// claimed uncompressed size (4 bytes) and the stored bytes.
// Property: both paths give the same result and, on success, the same pairs
// or text; so a block reads the same through the package and a conversion.
// The package's reading holds no more than fuzz::input_bound of the input
// (its pieces and one held block), whatever the header declares.
#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "convert/block_reading.hpp"
#include "core/navigation.hpp"
#include "fuzz/allocation_meter.hpp"
#include "fuzz/fuzz_input.hpp"

#include <string>
#include <vector>

namespace {

using namespace zantic;

// What a block header says about its stored data.
struct StoredData {
    uint16_t compression{0};
    uint32_t uncompressed_size{0};
    uint16_t encoding{0};
    std::vector<uint8_t> bytes;
};

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    put_u16(out, static_cast<uint16_t>(value));
    put_u16(out, static_cast<uint16_t>(value >> 16));
}

// A file without checksums holding the one block the stored data describes.
std::vector<uint8_t> block_file(core::EBlockType type, const StoredData& stored) {
    std::vector<uint8_t> file{'G', 'C', 'D', 'E'};
    put_u32(file, 1);
    put_u16(file, 0);
    put_u16(file, static_cast<uint16_t>(type));
    put_u16(file, stored.compression);
    put_u32(file, stored.uncompressed_size);
    if (stored.compression != 0)
        put_u32(file, static_cast<uint32_t>(stored.bytes.size()));
    put_u16(file, stored.encoding);
    file.insert(file.end(), stored.bytes.begin(), stored.bytes.end());
    return file;
}

template <typename Block> core::EResult read_from_file(core::EBlockType type, const StoredData& stored, Block& block) {
    fuzz::MemoryInput file(block_file(type, stored));
    core::FileHeader file_header;
    FUZZ_CHECK(core::read_header(file.file(), file_header, nullptr) == core::EResult::Success);
    core::BlockHeader block_header;
    if (const core::EResult result = core::read_next_block_header(file.file(), file_header, block_header, nullptr, 0);
        result != core::EResult::Success)
        return result;
    return block.read_data(file.file(), file_header, block_header);
}

// What the package's reading holds whatever the input: the checker's piece
// of 1 MiB, the text pieces of 1 MiB, a payload stream, with room to spare.
constexpr size_t READING_MEMORY = size_t{8} << 20;

// The one block of `file` as the package reads it: its pairs, or its text
// joined from the pieces.
core::EResult read_in_memory(const std::vector<uint8_t>& file, binarize::MetadataPairs* pairs, std::string* text) {
    convert::MemorySource source(file.data(), file.size());
    convert::BlockTable table;
    table.file_size = file.size();
    FUZZ_CHECK(convert::read_file_header(source, table.header) == core::EResult::Success);
    core::BlockProbe probe;
    const size_t length = std::min<size_t>(file.size() - 10, core::BLOCK_PROBE_SIZE);
    if (const core::EResult result = core::parse_block_probe(file.data() + 10, length, 10, probe);
        result != core::EResult::Success)
        return result;
    table.blocks.push_back(convert::BlockRecord::from(probe, 10));
    convert::Fault fault;
    convert::BlockChecker checker;
    if (pairs != nullptr)
        return convert::read_metadata(source, table, 0, SIZE_MAX, *pairs, fault, checker) ? core::EResult::Success
                                                                                          : fault.result;
    convert::GCodeText reader(table, true);
    std::string piece;
    do {
        if (!reader.next(source, piece, fault))
            return fault.result;
        text->append(piece);
    } while (!piece.empty());
    return core::EResult::Success;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const bool gcode = input.take_bool();
    StoredData stored;
    stored.compression = static_cast<uint16_t>(input.take_choice(5));
    stored.encoding = static_cast<uint16_t>(input.take_choice(4));
    stored.uncompressed_size = input.take_u32();
    stored.bytes = input.rest_bytes();
    // Uncompressed, the header has one size, which is the stored length.
    if (stored.compression == 0)
        stored.uncompressed_size = static_cast<uint32_t>(stored.bytes.size());

    if (gcode) {
        std::string text;
        const std::vector<uint8_t> file = block_file(core::EBlockType::GCode, stored);
        const fuzz::AllocationMeter meter;
        const core::EResult result = read_in_memory(file, nullptr, &text);
        FUZZ_CHECK(meter.peak() <= fuzz::input_bound(READING_MEMORY, size));
        binarize::GCodeBlock block;
        const core::EResult expected = read_from_file(core::EBlockType::GCode, stored, block);
        if (stored.compression > 3) {
            FUZZ_CHECK(result != core::EResult::Success);
            return 0;
        }
        FUZZ_CHECK(result == expected);
        if (result == core::EResult::Success)
            FUZZ_CHECK(text == block.raw_data);
    } else {
        binarize::MetadataPairs pairs;
        const std::vector<uint8_t> file = block_file(core::EBlockType::PrinterMetadata, stored);
        const fuzz::AllocationMeter meter;
        const core::EResult result = read_in_memory(file, &pairs, nullptr);
        FUZZ_CHECK(meter.peak() <= fuzz::input_bound(READING_MEMORY, size));
        binarize::PrinterMetadataBlock block;
        const core::EResult expected = read_from_file(core::EBlockType::PrinterMetadata, stored, block);
        if (stored.compression > 3) {
            FUZZ_CHECK(result != core::EResult::Success);
            return 0;
        }
        FUZZ_CHECK(result == expected);
        if (result == core::EResult::Success)
            FUZZ_CHECK(pairs == block.raw_data);
    }
    return 0;
}
