// Python face of the container core: the enumerations, the header classes and
// the navigation, checksum and size functions.
#include "python/_zantic/bindings.hpp"

#include "core/enums.hpp"
#include "core/headers.hpp"
#include "core/navigation.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zantic::bindings {
namespace {

using core::BlockHeader;
using core::EBlockType;
using core::EChecksumType;
using core::ECompressionType;
using core::EGCodeEncodingType;
using core::EMetadataEncodingType;
using core::EResult;
using core::EThumbnailFormat;
using core::FileHeader;
using core::ThumbnailParams;

// Multi-line docstring shape: a newline, each line indented by 12 spaces and
// ended by a newline, then 8 spaces.
#define ZANTIC_DOC_LINE(text) "            " text "\n"
// Both macros give plain string literals, which the compiler joins with their neighbours, so their
// uses take no commas and `text` must itself be a literal. This one adds no newline: DOC_VERSION
// is 1 newline, 12 spaces, 23 characters of text, 1 newline and 8 spaces, 45 characters in all.
#define ZANTIC_DOC_END "        "

// clang-format off
constexpr const char* DOC_IS_VALID =
    "\n"
    ZANTIC_DOC_LINE("Returns EResult.Success if the given file is a valid binary gcode.")
    ZANTIC_DOC_LINE("If check_contents is set to true, the order of the blocks is checked.")
    ZANTIC_DOC_LINE("Does not modify the file position.")
    ZANTIC_DOC_LINE("Caller is responsible for providing buffer for checksum calculation, if needed.")
    ZANTIC_DOC_END;

// Attached to the read_header overload without a limit. The overload with max_version is bound
// without a text, so help() shows this one under the first signature only.
constexpr const char* DOC_READ_HEADER =
    "\n"
    ZANTIC_DOC_LINE("Reads the file header.")
    ZANTIC_DOC_LINE("If max_version is not null, version is checked against the passed value.")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- header will contain the file header.")
    ZANTIC_DOC_LINE("- file position will be set at the start of the 1st block header.")
    ZANTIC_DOC_END;

constexpr const char* DOC_READ_NEXT =
    "\n"
    ZANTIC_DOC_LINE("Reads next block header from the current file position.")
    ZANTIC_DOC_LINE("File position must be at the start of a block header.")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- block_header will contain the header of the block.")
    ZANTIC_DOC_LINE("- file position will be set at the start of the block parameters data.")
    ZANTIC_DOC_LINE("Caller is responsible for providing buffer for checksum calculation, if needed.")
    ZANTIC_DOC_END;

// Of the two read_next_block_header texts only this one promises that a failed call leaves the
// position alone, so a caller may search for another type from the same place.
constexpr const char* DOC_SEARCH =
    "\n"
    ZANTIC_DOC_LINE("Searches and reads next block header with the given type from the current file position.")
    ZANTIC_DOC_LINE("File position must be at the start of a block header.")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- block_header will contain the header of the block with the required type.")
    ZANTIC_DOC_LINE("- file position will be set at the start of the block parameters data.")
    ZANTIC_DOC_LINE("otherwise:")
    ZANTIC_DOC_LINE("- file position will keep the current value.")
    ZANTIC_DOC_END;

constexpr const char* DOC_VERIFY =
    "\n"
    ZANTIC_DOC_LINE("Calculates block checksum and verify it against checksum stored in file.")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- file position will be set at the start of the next block header.")
    ZANTIC_DOC_END;

constexpr const char* DOC_SKIP_CONTENT =
    "\n"
    ZANTIC_DOC_LINE("Skips the content (parameters + data + checksum) of the block with the given block header.")
    ZANTIC_DOC_LINE("File position must be at the start of the block parameters.")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- file position will be set at the start of the next block header.")
    ZANTIC_DOC_END;

constexpr const char* DOC_SKIP_BLOCK =
    "\n"
    ZANTIC_DOC_LINE("Skips the block with the given block header.")
    ZANTIC_DOC_LINE("File position must be set by a previous call to BlockHeader::write() or BlockHeader::read().")
    ZANTIC_DOC_LINE("If return == EResult.Success:")
    ZANTIC_DOC_LINE("- file position will be set at the start of the next block header.")
    ZANTIC_DOC_END;

constexpr const char* DOC_PARAMETERS_SIZE =
    "\n"
    ZANTIC_DOC_LINE("Returns the size of the parameters of the given block type, in bytes.")
    ZANTIC_DOC_END;

constexpr const char* DOC_PAYLOAD_SIZE =
    "\n"
    ZANTIC_DOC_LINE("Returns the size of the payload (parameters + data) of the block with the given header, in bytes.")
    ZANTIC_DOC_END;

constexpr const char* DOC_CHECKSUM_SIZE =
    "\n"
    ZANTIC_DOC_LINE("Returns the size of the checksum of the given type, in bytes.")
    ZANTIC_DOC_END;

constexpr const char* DOC_CONTENT_SIZE =
    "\n"
    ZANTIC_DOC_LINE("Returns the size of the content (parameters + data + checksum) of the block with the given header, in bytes.")
    ZANTIC_DOC_END;

constexpr const char* DOC_ZANTIC_VERSION =
    "\n"
    ZANTIC_DOC_LINE("Highest version of the binary format supported by this library instance")
    ZANTIC_DOC_END;

constexpr const char* DOC_VERSION =
    "\n"
    ZANTIC_DOC_LINE("Version of the library.")
    ZANTIC_DOC_END;

// clang-format on

#undef ZANTIC_DOC_LINE
#undef ZANTIC_DOC_END

} // namespace

// Should run before functions that take these types are bound: pybind11 writes a signature when
// the function is defined, and a type it does not know yet appears there under its C++ name. No
// enumeration calls export_values, so its values are reached through the type; `none` occurs in
// three of them and would clash at module level.
void bind_enums(py::module_& m) {
    py::enum_<EResult>(m, "EResult")
        .value("Success", EResult::Success)
        .value("ReadError", EResult::ReadError)
        .value("WriteError", EResult::WriteError)
        .value("InvalidMagicNumber", EResult::InvalidMagicNumber)
        .value("InvalidVersionNumber", EResult::InvalidVersionNumber)
        .value("InvalidChecksumType", EResult::InvalidChecksumType)
        .value("InvalidBlockType", EResult::InvalidBlockType)
        .value("InvalidCompressionType", EResult::InvalidCompressionType)
        .value("InvalidMetadataEncodingType", EResult::InvalidMetadataEncodingType)
        .value("InvalidGCodeEncodingType", EResult::InvalidGCodeEncodingType)
        .value("DataCompressionError", EResult::DataCompressionError)
        .value("DataUncompressionError", EResult::DataUncompressionError)
        .value("MetadataEncodingError", EResult::MetadataEncodingError)
        .value("MetadataDecodingError", EResult::MetadataDecodingError)
        .value("GCodeEncodingError", EResult::GCodeEncodingError)
        .value("GCodeDecodingError", EResult::GCodeDecodingError)
        .value("BlockNotFound", EResult::BlockNotFound)
        .value("InvalidChecksum", EResult::InvalidChecksum)
        .value("InvalidThumbnailFormat", EResult::InvalidThumbnailFormat)
        .value("InvalidThumbnailWidth", EResult::InvalidThumbnailWidth)
        .value("InvalidThumbnailHeight", EResult::InvalidThumbnailHeight)
        .value("InvalidThumbnailDataSize", EResult::InvalidThumbnailDataSize)
        .value("InvalidBinaryGCodeFile", EResult::InvalidBinaryGCodeFile)
        .value("InvalidAsciiGCodeFile", EResult::InvalidAsciiGCodeFile)
        .value("InvalidSequenceOfBlocks", EResult::InvalidSequenceOfBlocks)
        .value("InvalidBuffer", EResult::InvalidBuffer)
        .value("AlreadyBinarized", EResult::AlreadyBinarized)
        .value("MissingPrinterMetadata", EResult::MissingPrinterMetadata)
        .value("MissingPrintMetadata", EResult::MissingPrintMetadata)
        .value("MissingSlicerMetadata", EResult::MissingSlicerMetadata);

    // None is a Python keyword, so `CompressionType.None` would not parse, while the lower-case
    // name does. Four of the enumerations drop the leading E of their C++ name and three keep it;
    // scripts depend on the exact spelling of the string given here.
    py::enum_<ECompressionType>(m, "CompressionType")
        .value("none", ECompressionType::none)
        .value("Deflate", ECompressionType::Deflate)
        .value("Heatshrink_11_4", ECompressionType::Heatshrink_11_4)
        .value("Heatshrink_12_4", ECompressionType::Heatshrink_12_4);

    py::enum_<EGCodeEncodingType>(m, "GCodeEncodingType")
        .value("none", EGCodeEncodingType::none)
        .value("MeatPack", EGCodeEncodingType::MeatPack)
        .value("MeatPackComments", EGCodeEncodingType::MeatPackComments);

    py::enum_<EMetadataEncodingType>(m, "MetadataEncodingType").value("INI", EMetadataEncodingType::INI);

    py::enum_<EChecksumType>(m, "ChecksumType").value("none", EChecksumType::none).value("CRC32", EChecksumType::CRC32);

    // The type field of a BlockHeader reaches Python as an int, and pybind11 does not turn an int
    // into an enumeration argument by itself. EBlockType(header.type) makes the value that
    // block_parameters_size and the searching read accept.
    py::enum_<EBlockType>(m, "EBlockType")
        .value("FileMetadata", EBlockType::FileMetadata)
        .value("GCode", EBlockType::GCode)
        .value("SlicerMetadata", EBlockType::SlicerMetadata)
        .value("PrinterMetadata", EBlockType::PrinterMetadata)
        .value("PrintMetadata", EBlockType::PrintMetadata)
        .value("Thumbnail", EBlockType::Thumbnail);

    py::enum_<EThumbnailFormat>(m, "EThumbnailFormat")
        .value("PNG", EThumbnailFormat::PNG)
        .value("JPG", EThumbnailFormat::JPG)
        .value("QOI", EThumbnailFormat::QOI);
}

// Every field is a read-only plain int; the stream argument of read and
// write has no keyword name.
void bind_headers(py::module_& m) {
    // read passes null as its second argument, so Python can give a version limit only through the
    // read_header overload with max_version.
    py::class_<FileHeader>(m, "FileHeader")
        .def(py::init<>())
        .def_readonly("magic", &FileHeader::magic)
        .def_readonly("version", &FileHeader::version)
        .def_readonly("checksum_type", &FileHeader::checksum_type)
        .def("read", [](FileHeader& header, FILEWrapper* file) { return header.read(stream_of(file), nullptr); })
        .def("write", [](const FileHeader& header, FILEWrapper* file) { return header.write(stream_of(file)); });

    // read and write both take this header as non-const, whereas FileHeader and ThumbnailParams
    // write from a const object, so a write may change the Python object here. The docstring of
    // skip_block asks for one of these two calls beforehand.
    py::class_<BlockHeader>(m, "BlockHeader")
        .def(py::init<>())
        .def_readonly("type", &BlockHeader::type)
        .def_readonly("compression", &BlockHeader::compression)
        .def_readonly("uncompressed_size", &BlockHeader::uncompressed_size)
        .def_readonly("compressed_size", &BlockHeader::compressed_size)
        .def("get_size", &BlockHeader::get_size)
        .def("read", [](BlockHeader& header, FILEWrapper* file) { return header.read(stream_of(file)); })
        .def("write", [](BlockHeader& header, FILEWrapper* file) { return header.write(stream_of(file)); });

    // The constructor takes no values and the fields have no setters, so an object made in Python
    // holds the C++ defaults until read fills it.
    py::class_<ThumbnailParams>(m, "ThumbnailParams")
        .def(py::init<>())
        .def_readonly("format", &ThumbnailParams::format)
        .def_readonly("width", &ThumbnailParams::width)
        .def_readonly("height", &ThumbnailParams::height)
        .def("read", [](ThumbnailParams& params, FILEWrapper* file) { return params.read(stream_of(file)); })
        .def("write", [](const ThumbnailParams& params, FILEWrapper* file) { return params.write(stream_of(file)); });
}

// The functions share the position of the C stream, so their order matters: read_header leaves it
// at the first block header, read_next_block_header at that block's parameters, and
// verify_block_checksum or a skip at the next block header, ready for another round. Failures of
// the core calls come back as an EResult that the script must test; exceptions come from
// converting the arguments, stream_of and deref. Nothing here releases the GIL, so other Python
// threads wait during a call.
void bind_core_functions(py::module_& m) {
    // The text is copied into a std::string, which pybind11 decodes as UTF-8 into a Python str.
    m.def(
        "translate_result", [](EResult result) { return std::string(core::translate_result(result)); },
        "Returns a string description of the given result", py::arg("result"));

    // With check_contents a zero-filled buffer is lent, so every checksum of a
    // file that has them is verified as well.
    m.def(
        "is_valid_binary_gcode",
        [](FILEWrapper* file, bool check_contents) {
            // Taken before the branch, so a file that stream_of refuses is refused alike with and
            // without the contents check, and before a buffer is allocated.
            FILE* stream = stream_of(file);
            // Null and size 0 mean that no buffer is lent, which also spares the allocation below.
            if (!check_contents)
                return core::is_valid_binary_gcode(stream, false, nullptr, 0);
            // The vector belongs to this one call and is released on every way out, so calls share
            // no buffer. If it cannot be allocated, Python sees a MemoryError.
            std::vector<uint8_t> buffer(core::CHECKSUM_BUFFER_SIZE);
            // The length comes from the vector itself, so pointer and size stay in step if the
            // constant changes.
            return core::is_valid_binary_gcode(stream, true, buffer.data(), buffer.size());
        },
        DOC_IS_VALID, py::arg("file"), py::arg("check_contents") = false);

    // The two overloads differ in the number of arguments, and max_version has no default, so
    // pybind11 tells them apart by whether a limit was passed.
    m.def(
        "read_header",
        [](FILEWrapper* file, FileHeader* header) {
            // C++ leaves the evaluation order of function arguments open. Taking the stream in its
            // own statement settles it: when both the file and a header are unusable, the file's
            // error is the one raised. The other functions that take a file and a header do the
            // same.
            FILE* stream = stream_of(file);
            // The header is filled in place in the object Python passed, so the script reads its
            // fields there after a Success. The null pointer means that no version limit applies.
            return core::read_header(stream, deref(header), nullptr);
        },
        DOC_READ_HEADER, py::arg("file"), py::arg("header"));
    // The limit must fit 32 unsigned bits: -1, 4294967296 or None raises TypeError before the
    // lambda runs.
    m.def(
        "read_header",
        [](FILEWrapper* file, FileHeader* header, uint32_t max_version) {
            FILE* stream = stream_of(file);
            // The address of the lambda's own copy is never null, so a max_version of 0 is a real
            // limit of 0 and not a way to switch the check off.
            return core::read_header(stream, deref(header), &max_version);
        },
        py::arg("file"), py::arg("header"), py::arg("max_version"));

    // Neither overload lends a checksum buffer, so neither verifies.
    m.def(
        "read_next_block_header",
        [](FILEWrapper* file, const FileHeader* file_header, BlockHeader* block_header) {
            FILE* stream = stream_of(file);
            // The file header is only read, while the block header receives the result, hence
            // const on one parameter and not on the other.
            return core::read_next_block_header(stream, deref(file_header), deref(block_header), nullptr, 0);
        },
        DOC_READ_NEXT, py::arg("file"), py::arg("file_header"), py::arg("block_header"));
    // block_type comes last in Python, but in the C++ call it stands before the buffer pointer and
    // its size.
    m.def(
        "read_next_block_header",
        [](FILEWrapper* file, const FileHeader* file_header, BlockHeader* block_header, EBlockType block_type) {
            FILE* stream = stream_of(file);
            return core::read_next_block_header(stream, deref(file_header), deref(block_header), block_type, nullptr,
                                                0);
        },
        DOC_SEARCH, py::arg("file"), py::arg("file_header"), py::arg("block_header"), py::arg("block_type"));

    m.def(
        "verify_block_checksum",
        [](FILEWrapper* file, const FileHeader* file_header, const BlockHeader* block_header) {
            FILE* stream = stream_of(file);
            // The core function works in a buffer supplied by its caller. It is made here, so the
            // Python signature needs no such argument.
            std::vector<uint8_t> buffer(core::CHECKSUM_BUFFER_SIZE);
            return core::verify_block_checksum(stream, deref(file_header), deref(block_header), buffer.data(),
                                               buffer.size());
        },
        DOC_VERIFY, py::arg("file"), py::arg("file_header"), py::arg("block_header"));

    // Starts from the stream's current position, which must be at the block's parameters, as
    // read_next_block_header leaves it after a Success. Calling it after verify_block_checksum has
    // succeeded would start one block too far.
    m.def(
        "skip_block_content",
        [](FILEWrapper* file, const FileHeader* file_header, const BlockHeader* block_header) {
            FILE* stream = stream_of(file);
            return core::skip_block_content(stream, deref(file_header), deref(block_header));
        },
        DOC_SKIP_CONTENT, py::arg("file"), py::arg("file_header"), py::arg("block_header"));

    // Takes the same three arguments as skip_block_content but has a different precondition, so
    // the two are not interchangeable.
    m.def(
        "skip_block",
        [](FILEWrapper* file, const FileHeader* file_header, const BlockHeader* block_header) {
            FILE* stream = stream_of(file);
            return core::skip_block(stream, deref(file_header), deref(block_header));
        },
        DOC_SKIP_BLOCK, py::arg("file"), py::arg("file_header"), py::arg("block_header"));

    // Takes the enumeration and not a header: the size of the parameters depends on the block type
    // alone, and no file is touched.
    m.def(
        "block_parameters_size", [](EBlockType type) { return core::block_parameters_size(type); }, DOC_PARAMETERS_SIZE,
        py::arg("type"));
    // One header is enough here because the payload leaves out the checksum.
    m.def(
        "block_payload_size",
        [](const BlockHeader* block_header) { return core::block_payload_size(deref(block_header)); }, DOC_PAYLOAD_SIZE,
        py::arg("block_header"));
    // FileHeader.checksum_type is an int in Python, so a script passes
    // ChecksumType(header.checksum_type).
    m.def(
        "checksum_size", [](EChecksumType type) { return core::checksum_size(type); }, DOC_CHECKSUM_SIZE,
        py::arg("type"));
    // The file header is needed as well because the checksum type is stored there, once for the
    // whole file. A payload of 100 bytes followed by the 4 bytes of a CRC32 gives a content size
    // of 104.
    m.def(
        "block_content_size",
        [](const FileHeader* file_header, const BlockHeader* block_header) {
            return core::block_content_size(deref(file_header), deref(block_header));
        },
        DOC_CONTENT_SIZE, py::arg("file_header"), py::arg("block_header"));

    // Bound by address, since it takes no arguments and its result needs no conversion of its own.
    // It concerns the file format, whereas version below concerns the library.
    m.def("zantic_version", &core::zantic_version, DOC_ZANTIC_VERSION);
    // Wrapped in a lambda so that the result becomes a std::string first, as in translate_result.
    m.def(
        "version", [] { return std::string(core::version()); }, DOC_VERSION);
}

} // namespace zantic::bindings
