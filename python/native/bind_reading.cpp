// Python face of the payload decoding of blocks held in memory. The package
// walks block headers itself and calls these with the stored bytes of the
// blocks it wants; the decoding runs without the GIL.
#include "python/native/buffer_blocks.hpp"
#include "python/native/native.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zantic::native {
namespace {

// Copies the bytes of any buffer (bytes, bytearray, memoryview) while the GIL
// is held, so that no other thread can change them during the decoding.
StoredData stored_from(uint16_t compression, uint32_t uncompressed_size, uint16_t encoding, const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim != 1 || info.itemsize != 1)
        throw py::value_error("stored data must be a one-dimensional byte buffer");
    const auto* begin = static_cast<const uint8_t*>(info.ptr);
    return {compression, uncompressed_size, encoding,
            std::vector<uint8_t>(begin, begin + static_cast<size_t>(info.size))};
}

py::tuple decode_metadata(uint16_t compression, uint32_t uncompressed_size, uint16_t encoding, const py::buffer& data) {
    const StoredData stored = stored_from(compression, uncompressed_size, encoding, data);
    binarize::MetadataPairs pairs;
    core::EResult result;
    {
        py::gil_scoped_release released;
        result = decode_metadata_payload(stored, pairs);
    }
    py::list items;
    if (result != core::EResult::Success)
        pairs.clear();
    for (const auto& [key, value] : pairs)
        items.append(py::make_tuple(py::bytes(key), py::bytes(value)));
    return py::make_tuple(static_cast<int>(result), items);
}

py::tuple decode_gcode(uint16_t compression, uint32_t uncompressed_size, uint16_t encoding, const py::buffer& data) {
    const StoredData stored = stored_from(compression, uncompressed_size, encoding, data);
    std::string text;
    core::EResult result;
    {
        py::gil_scoped_release released;
        result = decode_gcode_payload(stored, text);
    }
    if (result != core::EResult::Success)
        text.clear();
    return py::make_tuple(static_cast<int>(result), py::bytes(text));
}

} // namespace

void bind_reading(py::module_& m) {
    m.def("decode_metadata", &decode_metadata,
          "Decodes the stored data of a metadata block into its (key, value) byte pairs.\n"
          "Returns (result, pairs); result is an EResult value, pairs is empty unless it is 0.",
          py::arg("compression"), py::arg("uncompressed_size"), py::arg("encoding"), py::arg("data"));
    m.def("decode_gcode", &decode_gcode,
          "Decodes the stored data of a G-code block into its text.\n"
          "Returns (result, text); result is an EResult value, text is empty unless it is 0.",
          py::arg("compression"), py::arg("uncompressed_size"), py::arg("encoding"), py::arg("data"));
}

} // namespace zantic::native
