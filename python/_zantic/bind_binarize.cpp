// Python face of the block model and the binarizer: metadata, thumbnail and
// G-code blocks, the binarizer configuration and data records, Binarizer.
#include "python/_zantic/bindings.hpp"

#include "binarize/binarizer.hpp"
#include "binarize/gcode_block.hpp"
#include "binarize/metadata_blocks.hpp"
#include "binarize/thumbnail_block.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zantic::bindings {
namespace {

using binarize::BaseMetadataBlock;
using binarize::BinarizerConfig;
using binarize::BinaryData;
using binarize::FileMetadataBlock;
using binarize::GCodeBlock;
using binarize::PrinterMetadataBlock;
using binarize::PrintMetadataBlock;
using binarize::SlicerMetadataBlock;
using binarize::ThumbnailBlock;
using core::BlockHeader;
using core::EChecksumType;
using core::ECompressionType;
using core::FileHeader;

// The binarizer as Python holds it. The library keeps the raw stream that
// `initialize` stored; the binding also keeps the handle it came from, both
// to keep that handle alive and to refuse writing through a stream that
// Python has closed since.
struct BoundBinarizer : binarize::Binarizer {
    py::object output = py::none();

    // Raises ValueError when the stored stream's handle has been closed.
    void check_output() const {
        if (!output.is_none() && output.cast<const FILEWrapper&>().file == nullptr)
            throw py::value_error("I/O operation on closed file.");
    }
};

// Reading gives a new Python value; assigning stores the value.
template <typename Owner, typename Value>
void value_property(py::class_<Owner>& cls, const char* name, Value Owner::*member) {
    cls.def_property(
        name, [member](const Owner& owner) { return owner.*member; },
        [member](Owner& owner, Value value) { owner.*member = value; });
}

// Reading gives a view of the member that keeps its owner alive; assigning
// stores a copy of the assigned object (None raises RuntimeError).
template <typename Owner, typename Value>
void view_property(py::class_<Owner>& cls, const char* name, Value Owner::*member) {
    cls.def_property(
        name, [member](Owner& owner) -> Value& { return owner.*member; },
        [member](Owner& owner, const Value* value) { owner.*member = deref(value); },
        py::return_value_policy::reference_internal);
}

// A new list of (key, value) str tuples; invalid UTF-8 raises UnicodeDecodeError.
py::list metadata_pairs(const BaseMetadataBlock& block) {
    py::list pairs;
    for (const auto& [key, value] : block.raw_data)
        pairs.append(py::make_tuple(py::str(key), py::str(value)));
    return pairs;
}

template <typename Block> void bind_metadata_block(py::module_& m, const char* name) {
    py::class_<Block, BaseMetadataBlock>(m, name)
        .def(py::init<>())
        .def(
            "write",
            [](const Block& block, FILEWrapper* file, ECompressionType compression_type, EChecksumType checksum_type) {
                return block.write(stream_of(file), compression_type, checksum_type);
            },
            "write block header and data", py::arg("file"), py::arg("compression_type"), py::arg("checksum_type"))
        // Same name as the base's two-argument form, which it hides on this class.
        .def(
            "read_data",
            [](Block& block, FILEWrapper* file, const FileHeader* file_header, const BlockHeader* block_header) {
                FILE* stream = stream_of(file);
                return block.read_data(stream, deref(file_header), deref(block_header));
            },
            "read block data", py::arg("file"), py::arg("file_header"), py::arg("block_header"));
}

// The stored thumbnails as a new list of independent copies, so an item
// stays valid whatever later happens to the record or its list.
py::list thumbnail_copies(const BinaryData& data) {
    py::list items;
    for (const ThumbnailBlock& thumbnail : data.thumbnails)
        items.append(py::cast(thumbnail, py::return_value_policy::copy));
    return items;
}

} // namespace

void bind_blocks(py::module_& m) {
    py::class_<BaseMetadataBlock>(m, "BaseMetadataBlock")
        .def(py::init<>())
        .def_property_readonly("encoding_type", [](const BaseMetadataBlock& block) { return block.encoding_type; })
        .def_property_readonly("raw_data", &metadata_pairs)
        .def(
            "read_data",
            [](BaseMetadataBlock& block, FILEWrapper* file, const BlockHeader* block_header) {
                FILE* stream = stream_of(file);
                return block.read_data(stream, deref(block_header));
            },
            "read block data in encoded format", py::arg("file"), py::arg("block_header"));

    bind_metadata_block<FileMetadataBlock>(m, "FileMetadataBlock");
    bind_metadata_block<PrintMetadataBlock>(m, "PrintMetadataBlock");
    bind_metadata_block<PrinterMetadataBlock>(m, "PrinterMetadataBlock");

    py::class_<ThumbnailBlock>(m, "ThumbnailBlock")
        .def(py::init<>())
        .def_readonly("params", &ThumbnailBlock::params)
        .def("data",
             [](const ThumbnailBlock& block) {
                 return py::bytes(reinterpret_cast<const char*>(block.data.data()), block.data.size());
             })
        .def(
            "write",
            [](const ThumbnailBlock& block, FILEWrapper* file, EChecksumType checksum_type) {
                return block.write(stream_of(file), checksum_type);
            },
            "Write block header and data", py::arg("file"), py::arg("checksum_type"))
        .def(
            "read_data",
            [](ThumbnailBlock& block, FILEWrapper* file, const FileHeader* file_header,
               const BlockHeader* block_header) {
                FILE* stream = stream_of(file);
                return block.read_data(stream, deref(file_header), deref(block_header));
            },
            "Read block data", py::arg("file"), py::arg("file_header"), py::arg("block_header"));

    py::class_<GCodeBlock>(m, "GCodeBlock")
        .def(py::init<>())
        .def_property_readonly("encoding_type", [](const GCodeBlock& block) { return block.encoding_type; })
        .def_property_readonly("raw_data", [](const GCodeBlock& block) { return py::str(block.raw_data); })
        .def(
            "write",
            [](const GCodeBlock& block, FILEWrapper* file, ECompressionType compression_type,
               EChecksumType checksum_type) { return block.write(stream_of(file), compression_type, checksum_type); },
            "write block header and data", py::arg("file"), py::arg("compression_type"), py::arg("checksum_type"))
        .def(
            "read_data",
            [](GCodeBlock& block, FILEWrapper* file, const FileHeader* file_header, const BlockHeader* block_header) {
                FILE* stream = stream_of(file);
                return block.read_data(stream, deref(file_header), deref(block_header));
            },
            "read block data", py::arg("file"), py::arg("file_header"), py::arg("block_header"));

    bind_metadata_block<SlicerMetadataBlock>(m, "SlicerMetadataBlock");
}

void bind_binarizer(py::module_& m) {
    py::class_<BinarizerConfig::Compression> compression(m, "BinarizerCompression");
    compression.def(py::init<>());
    value_property(compression, "file_metadata", &BinarizerConfig::Compression::file_metadata);
    value_property(compression, "printer_metadata", &BinarizerConfig::Compression::printer_metadata);
    value_property(compression, "print_metadata", &BinarizerConfig::Compression::print_metadata);
    value_property(compression, "slicer_metadata", &BinarizerConfig::Compression::slicer_metadata);
    value_property(compression, "gcode", &BinarizerConfig::Compression::gcode);

    py::class_<BinarizerConfig> config(m, "BinarizerConfig");
    config.def(py::init<>());
    view_property(config, "compression", &BinarizerConfig::compression);
    value_property(config, "gcode_encoding", &BinarizerConfig::gcode_encoding);
    value_property(config, "metadata_encoding", &BinarizerConfig::metadata_encoding);
    value_property(config, "checksum", &BinarizerConfig::checksum);

    py::class_<BinaryData> data(m, "BinaryData");
    data.def(py::init<>());
    view_property(data, "file_metadata", &BinaryData::file_metadata);
    view_property(data, "printer_metadata", &BinaryData::printer_metadata);
    data.def_property("thumbnails", &thumbnail_copies,
                      [](BinaryData& record, const std::vector<ThumbnailBlock>& items) { record.thumbnails = items; });
    view_property(data, "slicer_metadata", &BinaryData::slicer_metadata);
    view_property(data, "print_metadata", &BinaryData::print_metadata);

    // Methods take their arguments positionally, without keyword names.
    const auto binary_data = [](BoundBinarizer& self) -> BinaryData& { return self.get_binary_data(); };
    py::class_<BoundBinarizer>(m, "Binarizer")
        .def(py::init<>())
        .def("is_enabled", [](const BoundBinarizer& self) { return self.is_enabled(); })
        .def("set_enabled", [](BoundBinarizer& self, bool value) { self.set_enabled(value); })
        // Both registrations hand out a view of the binarizer's own record,
        // which is how Python gives initialize its metadata and thumbnails.
        .def("get_binary_data", binary_data, py::return_value_policy::reference_internal)
        .def("get_binary_data", binary_data, py::return_value_policy::reference_internal)
        .def("get_max_gcode_cache_size", [](const BoundBinarizer& self) { return self.get_max_gcode_cache_size(); })
        .def("set_max_gcode_cache_size",
             [](BoundBinarizer& self, uint64_t size) { self.set_max_gcode_cache_size(size); })
        .def("initialize",
             [](BoundBinarizer& self, FILEWrapper* file, const BinarizerConfig* config) {
                 FILE* stream = stream_of(file);
                 const BinarizerConfig& settings = deref(config);
                 // The library stores the stream only while enabled.
                 if (self.is_enabled())
                     self.output = py::cast(file, py::return_value_policy::reference);
                 return self.initialize(*stream, settings);
             })
        .def("append_gcode",
             [](BoundBinarizer& self, const std::string& gcode) {
                 self.check_output();
                 return self.append_gcode(gcode);
             })
        .def("finalize", [](BoundBinarizer& self) {
            self.check_output();
            return self.finalize();
        });
}

} // namespace zantic::bindings
