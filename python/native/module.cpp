// The private submodule _zantic._native, the compiled half of the zantic
// package: what must run natively (payload decoding, conversions, the file
// builder), each concept registered by its own step. It lives in the one
// compiled module _zantic, so the library is linked once; _zantic makes it
// while it initialises and enters it in sys.modules under "_zantic._native"
// without adding it to _zantic's own namespace, which stays as it was.
// Results come back as plain EResult numbers and errno values; the package
// turns them into exceptions.
#include "python/native/native.hpp"

#include "core/enums.hpp"
#include "core/headers.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace zantic::native {
namespace {

constexpr const char* MODULE_NAME = "_zantic._native";
constexpr const char* MODULE_DOC =
    "Native part of the zantic package: reading binary files, conversions and the file builder";

// The magic bytes that open a binary file, which the package compares when
// it tells a binary input from a text one; every other rule of the layout is
// asked of the reading functions.
void add_layout(py::module_& m) {
    using namespace zantic::core;
    char magic[4];
    for (size_t i = 0; i < sizeof magic; ++i)
        magic[i] = static_cast<char>(MAGIC >> (8 * i) & 0xFF);
    m.attr("MAGIC") = py::bytes(magic, sizeof magic);
}

PyModuleDef module_definition{PyModuleDef_HEAD_INIT,
                              /* m_name */ nullptr,
                              /* m_doc */ nullptr,
                              /* m_size */ -1,
                              /* m_methods */ nullptr,
                              /* m_slots */ nullptr,
                              /* m_traverse */ nullptr,
                              /* m_clear */ nullptr,
                              /* m_free */ nullptr};

} // namespace

void register_module() {
    bound_arenas();
    py::module_ m = py::module_::create_extension_module(MODULE_NAME, MODULE_DOC, &module_definition);
    bind_types(m);
    bind_reading(m);
    bind_conversions(m);
    bind_builder(m);
    bind_analyse(m);
    bind_path_conversions(m);
    m.attr("__version__") = std::string(zantic::core::version());
    m.attr("FORMAT_VERSION") = zantic::core::zantic_version();
    add_layout(m);
    // `import _zantic._native` and `from _zantic import _native` both find a
    // submodule of a module without __path__ here.
    py::module_::import("sys").attr("modules")[MODULE_NAME] = m;
}

} // namespace zantic::native
