// Input and output streams over the caller's descriptors (outputs report
// their flush, sync and close), the check of the configuration, and the
// progress callback bridge.
#include "python/native/native.hpp"

#include "core/enums.hpp"
#include "platform/descriptor_stream.hpp"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace py = pybind11;

namespace zantic::native {
namespace {

template <typename Enum> void check(Enum value, uint16_t count, const char* field) {
    const auto number = static_cast<uint16_t>(value);
    if (number >= count)
        throw py::value_error(std::string("config: ") + field + " " + std::to_string(number) + " is out of range");
}

// Durable on disk before the caller renames the file into place.
bool sync_file(FILE* file) {
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    // Devices and pipes cannot be synced; that is not a failure of the output.
    return fsync(fileno(file)) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
#endif
}

} // namespace

const binarize::BinarizerConfig& checked(const binarize::BinarizerConfig& config) {
    check(config.compression.file_metadata, core::COMPRESSION_TYPE_COUNT, "compression.file_metadata");
    check(config.compression.printer_metadata, core::COMPRESSION_TYPE_COUNT, "compression.printer_metadata");
    check(config.compression.print_metadata, core::COMPRESSION_TYPE_COUNT, "compression.print_metadata");
    check(config.compression.slicer_metadata, core::COMPRESSION_TYPE_COUNT, "compression.slicer_metadata");
    check(config.compression.gcode, core::COMPRESSION_TYPE_COUNT, "compression.gcode");
    check(config.gcode_encoding, core::GCODE_ENCODING_COUNT, "gcode_encoding");
    check(config.metadata_encoding, core::METADATA_ENCODING_COUNT, "metadata_encoding");
    check(config.checksum, core::CHECKSUM_TYPE_COUNT, "checksum");
    return config;
}

bool InputStream::open(int descriptor) {
    close();
    file = platform::open_descriptor(descriptor, platform::Access::read, last_error);
    if (file == nullptr)
        return false;
    entry = platform::descriptor_offset(*file);
    errno = 0;
    if (entry < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        last_error = errno != 0 ? errno : ESPIPE;
        close();
        return false;
    }
    return true;
}

bool InputStream::open(const void* data, size_t size) {
    close();
    if (size == 0) {
        last_error = EINVAL; // nothing to read: no stream over no bytes
        return false;
    }
    file = platform::open_memory(data, size, last_error);
    return file != nullptr;
}

SourceArgument::SourceArgument(const py::object& source) {
    if (py::isinstance<py::int_>(source)) {
        descriptor = source.cast<int>();
        return;
    }
    if (!PyObject_CheckBuffer(source.ptr()))
        throw py::type_error("source must be a file descriptor (int) or a bytes-like object");
    view = std::make_unique<py::buffer_info>(py::reinterpret_borrow<py::buffer>(source).request());
    if (view->ndim != 1 || view->itemsize != 1)
        throw py::value_error("source must be a one-dimensional byte buffer");
}

bool SourceArgument::open(InputStream& input) const {
    if (!view)
        return input.open(descriptor);
    return input.open(view->ptr, static_cast<size_t>(view->size));
}

platform::PositionalSource SourceArgument::in_memory() const {
    if (!view)
        return {};
    return platform::PositionalSource::of_memory(static_cast<const char*>(view->ptr), static_cast<size_t>(view->size));
}

void InputStream::close() {
    if (file == nullptr)
        return;
    // The shared offset goes back to where the caller had it: the seek may
    // stay inside the stream's buffer, and the flush of an input stream then
    // sets the descriptor's offset to the stream's position (POSIX).
    if (entry >= 0 && std::fseek(file, entry, SEEK_SET) == 0)
        std::fflush(file);
    std::fclose(file);
    file = nullptr;
    entry = -1;
}

OutputStream::~OutputStream() { discard(); }

bool OutputStream::open(int descriptor, bool sync_on_finish) {
    discard();
    sync = sync_on_finish;
    file = platform::open_descriptor(descriptor, platform::Access::write, last_error);
    if (file != nullptr && !platform::start_afresh(*file, last_error))
        discard();
    return file != nullptr;
}

bool OutputStream::open(platform::BufferSink& sink) {
    discard();
    sync = false;
    file = platform::open_buffer(sink, last_error);
    return file != nullptr;
}

void OutputStream::note_errno() {
    // A WriteError without a stream error is the binarizer's own refusal (a
    // line longer than a block), not a failure of the file; or the binary
    // writer's refusal of an output that cannot tell its position (a pipe),
    // which is the output's fault and named by its errno (ESPIPE).
    if (last_error != 0 || file == nullptr)
        return;
    if (std::ferror(file) != 0) {
        last_error = errno != 0 ? errno : EIO;
        return;
    }
    errno = 0;
    if (std::ftell(file) < 0)
        last_error = errno != 0 ? errno : ESPIPE;
}

bool OutputStream::finish() {
    if (file == nullptr)
        return false;
    errno = 0;
    bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
    if (!ok && last_error == 0)
        last_error = errno != 0 ? errno : EIO;
    if (ok && sync && !sync_file(file)) {
        last_error = errno != 0 ? errno : EIO;
        ok = false;
    }
    errno = 0;
    if (std::fclose(file) != 0 && ok) {
        last_error = errno != 0 ? errno : EIO;
        ok = false;
    }
    file = nullptr;
    return ok;
}

void OutputStream::discard() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

bool runs_signal_handlers() {
    // Asked each time, not kept: after a fork in another thread that thread is the main one.
    const py::object main = py::module_::import("_thread").attr("_get_main_thread_ident")();
    return main.cast<unsigned long>() == PyThread_get_thread_ident();
}

Progress::Progress(py::object given) : callback(std::move(given)), handles_signals(runs_signal_handlers()) {}

bool Progress::stopping() {
    if (stop || !handles_signals)
        return stop;
    py::gil_scoped_acquire gil;
    return signalled();
}

bool Progress::signalled() {
    if (PyErr_CheckSignals() != 0) {
        error = std::make_unique<py::error_already_set>();
        stop = true;
    }
    return stop;
}

bool Progress::report(uint64_t done, uint64_t total) {
    if (stop)
        return false;
    if (!handles_signals && callback.is_none())
        return true;
    py::gil_scoped_acquire gil;
    // Ctrl-C reaches a long conversion here: the signal handlers run (in the
    // main thread) and a KeyboardInterrupt they raise cancels like a callback
    // that raised.
    if (signalled())
        return false;
    if (callback.is_none())
        return true;
    try {
        const py::object answer = callback(done, total);
        // Only an explicit False cancels; None (a callback without a return) goes on.
        if (answer.ptr() == Py_False)
            stop = true;
    } catch (py::error_already_set& raised) {
        error = std::make_unique<py::error_already_set>(std::move(raised));
        stop = true;
    }
    return !stop;
}

void Progress::rethrow() {
    if (error) {
        std::unique_ptr<py::error_already_set> raised = std::move(error);
        throw *raised;
    }
}

} // namespace zantic::native
