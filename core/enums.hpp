// Result codes, format enumerations and version constants shared by every component.
#pragma once

#include <cstdint>
#include <string_view>

namespace zantic::core {

// The outcome of every library operation. Numbers are part of the Python
// interface and never change.
enum class EResult : uint16_t {
    Success,
    ReadError,
    WriteError,
    InvalidMagicNumber,
    InvalidVersionNumber,
    InvalidChecksumType,
    InvalidBlockType,
    InvalidCompressionType,
    InvalidMetadataEncodingType,
    InvalidGCodeEncodingType,
    DataCompressionError,
    DataUncompressionError,
    MetadataEncodingError,
    MetadataDecodingError,
    GCodeEncodingError,
    GCodeDecodingError,
    BlockNotFound,
    InvalidChecksum,
    InvalidThumbnailFormat,
    InvalidThumbnailWidth,
    InvalidThumbnailHeight,
    InvalidThumbnailDataSize,
    InvalidBinaryGCodeFile,
    InvalidAsciiGCodeFile,
    InvalidSequenceOfBlocks,
    InvalidBuffer,
    AlreadyBinarized,
    MissingPrinterMetadata,
    MissingPrintMetadata,
    MissingSlicerMetadata,
};

// Stored in the file header; valid for every block of the file.
enum class EChecksumType : uint16_t { none, CRC32 };

// First field of every block header. The numeric order is not the file order.
enum class EBlockType : uint16_t {
    FileMetadata,
    GCode,
    SlicerMetadata,
    PrinterMetadata,
    PrintMetadata,
    Thumbnail,
};

enum class ECompressionType : uint16_t { none, Deflate, Heatshrink_11_4, Heatshrink_12_4 };

enum class EMetadataEncodingType : uint16_t { INI };

enum class EGCodeEncodingType : uint16_t { none, MeatPack, MeatPackComments };

enum class EThumbnailFormat : uint16_t { PNG, JPG, QOI };

// English message of a result: static text, valid for the life of the
// process. Values without a message give an empty view.
std::string_view translate_result(EResult result);

// Highest version of the binary format this library reads and writes: 1.
uint32_t zantic_version();

// Library version text, "0.2.1".
std::string_view version();

} // namespace zantic::core
