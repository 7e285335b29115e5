// Plumbing shared by the block readers and writers of binarize/: the checksum
// coverage of a block's header and parameters, size-checked data sections,
// and the one writer and reader of the data section that metadata and G-code
// blocks share (encoding parameter, then the data, compressed or not).
#pragma once

#include "core/checksum.hpp"
#include "core/headers.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zantic::binarize::detail {

// Feeds a 16-bit parameter as its two stored bytes.
void append_u16(core::Checksum& checksum, uint16_t value);

// True when at least `size` bytes lie between the current position and the end
// of the file. The position is left where it was (also on false); a stream
// whose position or size cannot be told gives false.
bool fits_in_file(FILE* file, uint64_t size);

// Reads the `size` bytes of a data section into `dst` (replacing its content),
// after checking with fits_in_file that they exist, so a corrupt size never
// causes an allocation the file cannot back. ReadError otherwise. A size of 0
// reads nothing and leaves `dst` empty.
core::EResult read_exact(FILE* file, uint64_t size, std::vector<uint8_t>& dst);

// A metadata or G-code block about to be stored: its type, the compression
// asked for, its 2-byte encoding parameter and its encoded text. Empty text
// is a block without content: both sizes 0 and no data, while the header
// keeps the requested compression.
struct EncodedBlock {
    core::EBlockType type;
    core::ECompressionType compression;
    uint16_t encoding;
    std::vector<uint8_t> text;
};

// A metadata or G-code block in its stored form: the header with both sizes,
// the 2-byte encoding parameter, the stored (possibly compressed) data, and
// the checksum over all three (not yet including anything after them).
struct PackedBlock {
    core::BlockHeader header;
    uint16_t encoding{0};
    std::vector<uint8_t> stored;
    core::Checksum checksum{core::EChecksumType::none};
};

// Builds the stored form of `block` (its text is taken over), with a checksum
// of `checksum_type`. Touches no file, so blocks can be packed on any thread.
// InvalidCompressionType for a compression outside the enumeration, the block
// kind's encoding error (GCodeEncodingError or MetadataEncodingError) for text
// beyond 32 bits, DataCompressionError when compression fails or its result
// exceeds 32 bits.
core::EResult pack_encoded_block(EncodedBlock&& block, core::EChecksumType checksum_type, PackedBlock& packed);

// Writes header, encoding parameter and stored data of `packed`, not its
// checksum. WriteError when a write fails.
core::EResult write_packed_block(FILE* file, const PackedBlock& packed);

// pack_encoded_block then write_packed_block, feeding `checksum` with
// everything the packed checksum covers, without writing it; nothing is
// written when packing fails.
core::EResult write_encoded_block(FILE* file, EncodedBlock&& block, core::Checksum& checksum);

// Reads the data section that follows the parameters of a metadata or G-code
// block and expands it into `dst` (replacing its content). A block whose two
// sizes are 0 is empty whatever its compression. ReadError when the stored
// length does not fit in the file or the read fails, DataUncompressionError
// when decompression fails.
core::EResult read_encoded_data(FILE* file, const core::BlockHeader& header, std::vector<uint8_t>& dst);

// The expansion step of read_encoded_data, for a data section already in
// memory (`stored`, taken over): the same results, no file.
core::EResult expand_encoded_data(const core::BlockHeader& header, std::vector<uint8_t>&& stored,
                                  std::vector<uint8_t>& dst);

// The same for `size` stored bytes at `stored` that stay where they are: on
// success [payload, payload + payload_size) is the expanded data, the stored
// bytes themselves when nothing is compressed, else the content of `expanded`.
core::EResult expand_encoded_data(const core::BlockHeader& header, const uint8_t* stored, size_t size,
                                  std::vector<uint8_t>& expanded, const uint8_t*& payload, size_t& payload_size);

// Reads the 2-byte encoding parameter that opens a metadata or G-code block.
// ReadError on a short read; `encoding` is untouched then.
core::EResult read_encoding(FILE* file, uint16_t& encoding);

// Steps over the checksum bytes that end every block of a file with checksums.
// ReadError when they cannot be read; nothing is compared.
core::EResult skip_checksum(FILE* file, const core::FileHeader& file_header);

// Writes the checksum that ends a block, when the file has checksums; a
// failed write is WriteError.
core::EResult write_checksum(FILE* file, const core::Checksum& checksum);

} // namespace zantic::binarize::detail
