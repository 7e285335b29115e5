// Entry point of the _zantic extension module: interpreter version check,
// module creation, the FILEWrapper handle and its four functions, and the
// registration of everything else in a fixed order, ending with the private
// submodule _zantic._native that the zantic package calls.
#include "python/_zantic/bindings.hpp"
#include "python/_zantic/file_wrapper.hpp"
#include "python/native/native.hpp"

#include "core/enums.hpp"

#include "platform/file_open.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace zantic::bindings {

FILE* stream_of(FILEWrapper* wrapper) {
    FILE* stream = deref(wrapper).file;
    if (stream == nullptr)
        throw py::value_error("I/O operation on closed file.");
    return stream;
}

} // namespace zantic::bindings

namespace {

using zantic::bindings::deref;

constexpr const char* COMPILED_FOR = "3.13";

// A failed open is reported with the runtime's text for errno, cut to the
// 99 characters a 100-byte buffer holds.
constexpr size_t ERROR_TEXT_CAPACITY = 100;

// Opens `name` with `mode` passed unchanged to the runtime (UTF-8; UTF-16 on
// Windows). A NUL inside either text would silently cut the name, so it raises
// ValueError; a failed open raises RuntimeError with the errno text.
std::unique_ptr<FILEWrapper> open_file(const std::string& name, const std::string& mode) {
    if (name.find('\0') != std::string::npos || mode.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    // The holder exists before the stream, so no allocation can leak an open stream.
    auto wrapper = std::make_unique<FILEWrapper>(nullptr);
    int error = 0;
    wrapper->file = zantic::platform::open_utf8(name.c_str(), mode.c_str(), error);
    if (wrapper->file == nullptr) {
        char message[ERROR_TEXT_CAPACITY];
        zantic::platform::describe_error(error, message, sizeof message);
        throw std::runtime_error(message);
    }
    return wrapper;
}

// Closes the handle; when fclose fails (say the last buffered bytes do not fit
// on the device) the handle is closed all the same and OSError carries errno,
// so that no lost write passes silently.
void close_file(FILEWrapper* file) {
    const int error = deref(file).close();
    if (error == 0)
        return;
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void bind_file_wrapper(py::module_& m) {
    // No constructor: instances come only from open().
    py::class_<FILEWrapper, std::unique_ptr<FILEWrapper>>(m, "FILEWrapper",
                                                          "A FILE* wrapper to pass around in Python code");

    m.def("open", &open_file, "Open a gcode file to process using pyzantic", py::arg("name"), py::arg("mode"));
    m.def("close", &close_file, "Close a previously opened file", py::arg("file"));
    m.def(
        "is_open", [](FILEWrapper* file) { return deref(file).file != nullptr; }, "Check if file is open",
        py::arg("file"));
    m.def(
        "rewind",
        [](FILEWrapper* file) {
            FILEWrapper& wrapper = deref(file);
            if (wrapper.file != nullptr)
                std::rewind(wrapper.file);
        },
        "Moves the file position indicator to the beginning of the given file stream");
}

void set_text_attribute(py::module_& m, const char* name, const char* text) {
    const py::str value(text);
    if (PyObject_SetAttrString(m.ptr(), name, value.ptr()) != 0)
        throw py::error_already_set();
}

constexpr const char* MODULE_DOC = R"pbdoc(
        Python binding of the libzantic conversion functions
        -----------------------

        .. currentmodule:: _zantic

        .. autosummary::
           :toctree: _generate

           open
           close
           is_open
           translate_result
           is_valid_binary_gcode
           read_header
           get_config
           from_ascii_to_binary
           from_binary_to_ascii
    )pbdoc";

// Types are registered before any function whose signature names them.
void register_module(py::module_& m) {
    set_text_attribute(m, "__doc__", MODULE_DOC);
    bind_file_wrapper(m);
    zantic::bindings::bind_enums(m);
    zantic::bindings::bind_headers(m);
    zantic::bindings::bind_core_functions(m);
    zantic::bindings::bind_blocks(m);
    zantic::bindings::bind_binarizer(m);
    zantic::bindings::bind_convert(m);
    set_text_attribute(m, "__version__", std::string(zantic::core::version()).c_str());
    // The zantic package's native functions, in the same library.
    zantic::native::register_module();
}

// Accepts exactly the minor version the module was built for: "3.13" must be
// followed by something other than a digit (3.13.1 passes, 3.130 does not).
bool interpreter_matches(const char* version) {
    const size_t length = std::strlen(COMPILED_FOR);
    return std::strncmp(version, COMPILED_FOR, length) == 0 && !(version[length] >= '0' && version[length] <= '9');
}

PyModuleDef module_definition{PyModuleDef_HEAD_INIT,
                              /* m_name */ "_zantic",
                              /* m_doc */ nullptr,
                              /* m_size */ -1,
                              /* m_methods */ nullptr,
                              /* m_slots */ nullptr,
                              /* m_traverse */ nullptr,
                              /* m_clear */ nullptr,
                              /* m_free */ nullptr};

constexpr int MODULE_API_VERSION = 1013;

} // namespace

// Called by the interpreter on import. Returns the new module, or null with
// ImportError set: for another interpreter minor version, or when the body
// fails (a Python error becomes the cause of "initialization failed", any
// other exception gives its message).
extern "C" PYBIND11_EXPORT PyObject* PyInit__zantic();

extern "C" PYBIND11_EXPORT PyObject* PyInit__zantic() {
    const char* version = Py_GetVersion();
    if (!interpreter_matches(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     COMPILED_FOR, version);
        return nullptr;
    }
    PyObject* module = nullptr;
    try {
        pybind11::detail::ensure_internals();
        module = PyModule_Create2(&module_definition, MODULE_API_VERSION);
        if (module == nullptr)
            return nullptr;
        auto m = py::reinterpret_borrow<py::module_>(module);
        register_module(m);
        return module;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    Py_XDECREF(module);
    return nullptr;
}
