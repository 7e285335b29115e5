// Entry point of zantic._native, the compiled half of the zantic package:
// what must run natively (payload decoding, conversions, the file builder),
// each concept registered by its own step. Results come back as plain EResult
// numbers and errno values; the package turns them into exceptions.
#include "python/native/native.hpp"

#include "core/enums.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native part of the zantic package: block payload decoding, conversions and the file builder";
    zantic::native::bind_reading(m);
    zantic::native::bind_conversions(m);
    zantic::native::bind_builder(m);
    zantic::native::bind_analyse(m);
    m.attr("__version__") = std::string(zantic::core::version());
    m.attr("FORMAT_VERSION") = zantic::core::zantic_version();
}
