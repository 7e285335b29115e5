// Entry point of zantic._native, the compiled half of the zantic package:
// what must run natively (payload decoding, conversions, the file builder),
// each concept registered by its own step. Results come back as plain EResult
// numbers and errno values; the package turns them into exceptions.
#include "python/native/native.hpp"

#include "core/enums.hpp"
#include "core/headers.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

// The sizes of the file's layout as core/ defines them, so that the package's
// pure-Python block walk does not spell them a second time.
void add_layout(py::module_& m) {
    using namespace zantic::core;
    char magic[4];
    for (size_t i = 0; i < sizeof magic; ++i)
        magic[i] = static_cast<char>(MAGIC >> (8 * i) & 0xFF);
    m.attr("MAGIC") = py::bytes(magic, sizeof magic);
    m.attr("SHORT_HEADER_SIZE") = BlockHeader::PLAIN_SIZE;
    m.attr("LONG_HEADER_SIZE") = BlockHeader::COMPRESSED_SIZE;
    m.attr("THUMBNAIL_PARAMETERS_SIZE") = block_parameters_size(EBlockType::Thumbnail);
    m.attr("ENCODING_PARAMETERS_SIZE") = block_parameters_size(EBlockType::GCode);
    m.attr("CRC32_SIZE") = checksum_size(EChecksumType::CRC32);
}

} // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native part of the zantic package: block payload decoding, conversions and the file builder";
    zantic::native::bind_reading(m);
    zantic::native::bind_conversions(m);
    zantic::native::bind_builder(m);
    zantic::native::bind_analyse(m);
    m.attr("__version__") = std::string(zantic::core::version());
    m.attr("FORMAT_VERSION") = zantic::core::zantic_version();
    add_layout(m);
}
