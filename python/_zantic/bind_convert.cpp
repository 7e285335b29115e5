// Python face of the two whole-file conversions and their default configuration.
#include "python/_zantic/bindings.hpp"

#include "binarize/binarizer.hpp"
#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zantic::bindings {

void bind_convert(py::module_& m) {
    m.def(
        "get_config", [] { return binarize::conversion_config(); },
        "Create a default configuration for ascii to binary gcode conversion");

    // The default `config` is one object made here, at module initialisation;
    // signatures show it as get_config(), which builds the same values.
    m.def(
        "from_ascii_to_binary",
        [](FILEWrapper* infile, FILEWrapper* outfile, const binarize::BinarizerConfig* config) {
            FILE* source = stream_of(infile);
            FILE* destination = stream_of(outfile);
            return convert::from_ascii_to_binary(*source, *destination, deref(config));
        },
        "Convert ascii gcode to binary format", py::arg("infile"), py::arg("outfile"),
        py::arg_v("config", binarize::conversion_config(), "get_config()"));

    m.def(
        "from_binary_to_ascii",
        [](FILEWrapper* infile, FILEWrapper* outfile, bool verify_checksum) {
            FILE* source = stream_of(infile);
            FILE* destination = stream_of(outfile);
            return convert::from_binary_to_ascii(*source, *destination, verify_checksum);
        },
        "Convert binary gcode to textual format", py::arg("infile"), py::arg("outfile"),
        py::arg("verify_checksum") = true);
}

} // namespace zantic::bindings
