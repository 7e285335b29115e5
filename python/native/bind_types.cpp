// The type that crosses back from every call of the submodule: Outcome, how a
// conversion, an analysis or a builder step ended. Bound first, so every
// signature after it names it.
#include "python/native/native.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zantic::native {
namespace {

py::object side_name(const Outcome& outcome) {
    switch (outcome.side) {
    case ConversionSide::source:
        return py::str("source");
    case ConversionSide::target:
        return py::str("target");
    case ConversionSide::none:
        break;
    }
    return py::none();
}

} // namespace

void bind_types(py::module_& m) {
    py::class_<Outcome>(m, "Outcome",
                        "How a conversion, an analysis or a builder step ended; the package raises from it.")
        .def_readonly("result", &Outcome::result, "The library's EResult (Success after a cancellation).")
        .def_readonly("errno", &Outcome::error, "The errno of a failed file operation, 0 when none failed.")
        .def_property_readonly("side", &side_name, "Which file `errno` concerns: \"source\", \"target\" or None.")
        .def_readonly("cancelled", &Outcome::cancelled, "Whether the progress callback cancelled the work.")
        .def_readonly("out_of_memory", &Outcome::out_of_memory,
                      "Whether the work ran out of memory (its output is then discarded).")
        .def("__repr__", [](const Outcome& o) {
            return py::str("Outcome(result={}, errno={}, side={}, cancelled={}, out_of_memory={})")
                .format(py::cast(o.result), o.error, py::repr(side_name(o)), o.cancelled, o.out_of_memory);
        });
}

} // namespace zantic::native
