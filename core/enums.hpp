// Result codes, the format's enumerations with their counts, and the version
// constants shared by every component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zantic::core {

// The outcome of every library operation. The numbers are part of the Python
// interface, so each is written out and never changes; a new code takes the
// next number at the end.
enum class EResult : uint16_t {
    Success = 0,
    ReadError = 1,
    WriteError = 2,
    InvalidMagicNumber = 3,
    InvalidVersionNumber = 4,
    InvalidChecksumType = 5,
    InvalidBlockType = 6,
    InvalidCompressionType = 7,
    InvalidMetadataEncodingType = 8,
    InvalidGCodeEncodingType = 9,
    DataCompressionError = 10,
    DataUncompressionError = 11,
    MetadataEncodingError = 12,
    MetadataDecodingError = 13,
    GCodeEncodingError = 14,
    GCodeDecodingError = 15,
    BlockNotFound = 16,
    InvalidChecksum = 17,
    InvalidThumbnailFormat = 18,
    InvalidThumbnailWidth = 19,
    InvalidThumbnailHeight = 20,
    InvalidThumbnailDataSize = 21,
    InvalidBinaryGCodeFile = 22,
    InvalidAsciiGCodeFile = 23,
    InvalidSequenceOfBlocks = 24,
    InvalidBuffer = 25,
    AlreadyBinarized = 26,
    MissingPrinterMetadata = 27,
    MissingPrintMetadata = 28,
    MissingSlicerMetadata = 29,
};

// Number of result codes: one past the last.
inline constexpr size_t RESULT_COUNT = static_cast<size_t>(EResult::MissingSlicerMetadata) + 1;

// Stored in the file header; valid for every block of the file.
enum class EChecksumType : uint16_t { none = 0, CRC32 = 1 };

// First field of every block header. The numeric order is not the file order.
enum class EBlockType : uint16_t {
    FileMetadata = 0,
    GCode = 1,
    SlicerMetadata = 2,
    PrinterMetadata = 3,
    PrintMetadata = 4,
    Thumbnail = 5,
};

enum class ECompressionType : uint16_t { none = 0, Deflate = 1, Heatshrink_11_4 = 2, Heatshrink_12_4 = 3 };

enum class EMetadataEncodingType : uint16_t { INI = 0 };

enum class EGCodeEncodingType : uint16_t { none = 0, MeatPack = 1, MeatPackComments = 2 };

enum class EThumbnailFormat : uint16_t { PNG = 0, JPG = 1, QOI = 2 };

// How many values each stored enumeration has: one past its last value. A
// stored number at or above its count is refused by every reader, and a value
// added to an enumeration must move its count along (the values are dense).
inline constexpr uint16_t CHECKSUM_TYPE_COUNT = static_cast<uint16_t>(EChecksumType::CRC32) + 1;
inline constexpr uint16_t BLOCK_TYPE_COUNT = static_cast<uint16_t>(EBlockType::Thumbnail) + 1;
inline constexpr uint16_t COMPRESSION_TYPE_COUNT = static_cast<uint16_t>(ECompressionType::Heatshrink_12_4) + 1;
inline constexpr uint16_t METADATA_ENCODING_COUNT = static_cast<uint16_t>(EMetadataEncodingType::INI) + 1;
inline constexpr uint16_t GCODE_ENCODING_COUNT = static_cast<uint16_t>(EGCodeEncodingType::MeatPackComments) + 1;
inline constexpr uint16_t THUMBNAIL_FORMAT_COUNT = static_cast<uint16_t>(EThumbnailFormat::QOI) + 1;

// The version of the binary format this library reads and writes; the file
// header's default.
inline constexpr uint32_t FORMAT_VERSION = 1;

// English message of a result: static text, valid for the life of the
// process. Values without a message give an empty view.
std::string_view translate_result(EResult result);

// FORMAT_VERSION, the highest version of the binary format this library
// reads and writes.
uint32_t zantic_version();

// The library's version text, the package version of pyproject.toml (the
// build passes it in as ZANTIC_VERSION).
std::string_view version();

} // namespace zantic::core
