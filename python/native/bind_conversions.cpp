// The two whole-file conversions, from a descriptor or bytes into a
// descriptor, run with the GIL released so that other Python threads (a web
// server, more conversions) keep running. The caller opens both files and
// keeps its descriptors (the package creates the output as a temporary file
// beside the final name, with O_EXCL, and never names it again); this module
// reads and writes through duplicates, makes the output durable and reports
// every failure with its errno, so nothing can report success for bytes that
// never reached the file.
#include "python/native/native.hpp"

#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "convert/conversion_options.hpp"
#include "convert/thread_start.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

// The outcome of a conversion that has run, with the errno of the side that failed.
Outcome ended(const convert::ConversionOutcome& outcome, InputStream& input, OutputStream& output) {
    Outcome report;
    report.result = outcome.result;
    report.cancelled = outcome.cancelled;
    if (outcome.cancelled) {
        report.result = EResult::Success;
    } else if (report.result == EResult::WriteError) {
        output.note_errno();
        report.error = output.error();
        report.side = ConversionSide::target;
    } else if (report.result == EResult::ReadError) {
        report.error = std::ferror(input.get()) != 0 && errno != 0 ? errno : 0;
        report.side = ConversionSide::source;
    }
    return report;
}

} // namespace

Outcome run_conversion(const std::function<bool(InputStream&)>& open_input,
                       const std::function<bool(OutputStream&)>& open_output, const convert::ConversionOptions& options,
                       const StreamConversion& conversion) {
    InputStream input;
    if (!open_input(input))
        return {EResult::ReadError, input.error(), ConversionSide::source, false, false};
    OutputStream output;
    if (!open_output(output))
        return {EResult::WriteError, output.error(), ConversionSide::target, false, false};
    Outcome report;
    try {
        errno = 0;
        report = ended(conversion(*input.get(), *output.get(), options), input, output);
    } catch (const std::bad_alloc&) {
        return {EResult::WriteError, 0, ConversionSide::none, false, true};
    }
    input.close();
    if (report.result == EResult::Success && !report.cancelled && !output.finish()) {
        report.result = EResult::WriteError;
        report.error = output.error();
        report.side = ConversionSide::target;
    }
    return report;
}

namespace {

// Runs `conversion` with the GIL released, its progress reported to `callback`.
Outcome run_released(const SourceArgument& source, const std::function<bool(OutputStream&)>& open_output,
                     unsigned threads, const py::object& callback, const StreamConversion& conversion) {
    // The calling thread's exception state is made now, while memory is
    // left, not by the first std::bad_alloc the conversion throws here.
    convert::prepare_thread();
    bound_arenas();
    Progress progress(callback);
    convert::ConversionOptions options;
    options.threads = threads;
    options.input_in_memory = source.in_memory();
    options.progress = [&progress](uint64_t done, uint64_t total) { return progress.report(done, total); };
    Outcome outcome;
    {
        py::gil_scoped_release released;
        outcome = run_conversion([&source](InputStream& input) { return source.open(input); }, open_output, options,
                                 conversion);
    }
    progress.rethrow();
    // The final report's answer counts too: a stop asked for at the end leaves no output.
    if (progress.cancelled() && !outcome.cancelled)
        outcome = {EResult::WriteError, 0, ConversionSide::none, true, outcome.out_of_memory};
    return outcome;
}

} // namespace

Outcome convert_descriptors(const SourceArgument& source, int target, unsigned threads, bool sync,
                            const py::object& callback, const StreamConversion& conversion) {
    return run_released(
        source, [target, sync](OutputStream& output) { return output.open(target, sync); }, threads, callback,
        conversion);
}

py::tuple convert_to_bytes(const SourceArgument& source, size_t capacity, int spill, unsigned threads,
                           const py::object& callback, const StreamConversion& conversion) {
    // Room taken, not touched: only the pages written come to exist, huge
    // ones where the system has them.
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (made == nullptr)
        throw py::error_already_set();
    auto output = py::reinterpret_steal<py::object>(made);
    platform::advise_huge_pages(PyBytes_AS_STRING(made), capacity);
    platform::BufferSink sink{PyBytes_AS_STRING(made), capacity, 0, 0, false, spill, false};
    // Nothing else refers to the bytes object, so writing it without the GIL is safe.
    Outcome outcome = run_released(
        source, [&sink](OutputStream& stream) { return stream.open(sink); }, threads, callback, conversion);
    if (sink.overflowed && !outcome.cancelled) // the reason, whichever thread's errno was seen
        outcome = {EResult::WriteError, ENOSPC, ConversionSide::target, false, outcome.out_of_memory};
    // Spilled, the output is the spill file's.
    if (outcome.result != EResult::Success || outcome.cancelled || outcome.out_of_memory || sink.spilled)
        return py::make_tuple(outcome, py::none());
    PyObject* shrunk = output.release().ptr();
    if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(sink.size)) != 0)
        throw py::error_already_set();
    return py::make_tuple(outcome, py::reinterpret_steal<py::object>(shrunk));
}

void bind_conversions(py::module_& m) {
    m.def(
        "prepare_thread", [] { convert::prepare_thread(); },
        "Makes the calling thread's thread-local data of this module and of the C++ runtime exist.\n"
        "A thread that will run conversions calls it when it starts: made later, under memory\n"
        "pressure, a failure to allocate that data ends the process, which nothing can catch.");

    m.def(
        "to_binary",
        [](const py::object& source, int target, const binarize::BinarizerConfig& given, unsigned threads,
           const py::object& progress, bool sync) {
            // A copy: the caller's object may change while the GIL is released.
            const binarize::BinarizerConfig config = checked(given);
            return convert_descriptors(SourceArgument(source), target, threads, sync, progress,
                                       [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                           return convert::from_ascii_to_binary(in, out, config, options);
                                       });
        },
        "Converts the ASCII G-code `source` (a file open as a descriptor, or a bytes-like object)\n"
        "into the binary file open as descriptor `target`, encoding G-code blocks on `threads`\n"
        "threads. Descriptors stay open and the caller's: the whole input is read from its start\n"
        "and its offset is put back; a regular output file is emptied and written from its start.\n"
        "Bytes are read in place, at offsets as a file is. `config` is a BinarizerConfig.\n"
        "Returns an Outcome; `progress(done, total)` cancels the work by returning False or raising\n"
        "(a raised exception propagates). With `sync` the output is synced to disk before its\n"
        "duplicate is closed. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);

    m.def(
        "to_binary_bytes",
        [](const py::object& source, const binarize::BinarizerConfig& given, size_t capacity, unsigned threads,
           const py::object& progress, int spill) {
            const binarize::BinarizerConfig config = checked(given);
            return convert_to_bytes(SourceArgument(source), capacity, spill, threads, progress,
                                    [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                        return convert::from_ascii_to_binary(in, out, config, options);
                                    });
        },
        "As to_binary, the output made straight in a bytes object of `capacity` bytes, shrunk to the\n"
        "output at the end. Returns (Outcome, bytes), or (Outcome, None) on failure; an output that needs\n"
        "more room fails with ENOSPC on the target side, and ENOTSUP says that this platform has no such\n"
        "output (convert into a file then). With `spill`, a regular file open for writing as a descriptor,\n"
        "an output that outgrows `capacity` goes on in that file instead, from its start, and a success\n"
        "then returns (Outcome, None).",
        py::arg("source"), py::arg("config"), py::arg("capacity"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("spill") = -1);

    m.def(
        "to_ascii_bytes",
        [](const py::object& source, size_t capacity, bool verify_checksum, unsigned threads,
           const py::object& progress, int spill) {
            return convert_to_bytes(SourceArgument(source), capacity, spill, threads, progress,
                                    [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                        return convert::from_binary_to_ascii(in, out, verify_checksum, options);
                                    });
        },
        "As to_ascii, the output made in bytes (or spilled) as to_binary_bytes makes it.", py::arg("source"),
        py::arg("capacity"), py::arg("verify_checksum") = true, py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("spill") = -1);

    m.def(
        "to_ascii",
        [](const py::object& source, int target, bool verify_checksum, unsigned threads, const py::object& progress,
           bool sync) {
            return convert_descriptors(
                SourceArgument(source), target, threads, sync, progress,
                [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                    return convert::from_binary_to_ascii(in, out, verify_checksum, options);
                });
        },
        "Converts the binary G-code `source` (a descriptor or bytes, as to_binary takes them) into\n"
        "the ASCII file open as descriptor `target`, decoding G-code blocks on `threads` threads. Descriptors, outcome "
        "and\n"
        "sync as to_binary. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("verify_checksum") = true, py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);
}

} // namespace zantic::native
