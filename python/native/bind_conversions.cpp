// The two whole-file conversions between descriptors, run with the GIL
// released so that other Python threads (a web server, more conversions)
// keep running. The caller opens both files and keeps its descriptors (the
// package creates the output as a temporary file beside the final name, with
// O_EXCL, and never names it again); this module reads and writes through
// duplicates, makes the output durable and reports every failure with its
// errno, so nothing can report success for bytes that never reached the file.
#include "python/native/native.hpp"

#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "convert/conversion_options.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

struct Report {
    EResult result{EResult::Success};
    int error{0};
    ConversionSide side{ConversionSide::none};
    bool cancelled{false};
};

// Opens both streams, runs `conversion` on them and finishes the output.
// Runs without the GIL; `progress` takes it only for its callback.
Report run(int source, int target, bool sync, const convert::ConversionOptions& options,
           const StreamConversion& conversion) {
    Report report;
    InputStream input;
    if (!input.open(source))
        return {EResult::ReadError, input.error(), ConversionSide::source, false};

    OutputStream output;
    if (!output.open(target, sync))
        return {EResult::WriteError, output.error(), ConversionSide::target, false};
    errno = 0;
    const convert::ConversionOutcome outcome = conversion(*input.get(), *output.get(), options);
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
    input.close();
    if (report.result == EResult::Success && !report.cancelled && !output.finish()) {
        report.result = EResult::WriteError;
        report.error = output.error();
        report.side = ConversionSide::target;
    }
    return report;
}

} // namespace

py::tuple convert_descriptors(int source, int target, unsigned threads, bool sync, const py::object& callback,
                              const StreamConversion& conversion) {
    Progress progress(callback);
    convert::ConversionOptions options;
    options.threads = threads;
    options.progress = [&progress](uint64_t done, uint64_t total) { return progress.report(done, total); };
    Report report;
    {
        py::gil_scoped_release released;
        report = run(source, target, sync, options, conversion);
    }
    progress.rethrow();
    return py::make_tuple(static_cast<int>(report.result), report.error, static_cast<int>(report.side),
                          report.cancelled);
}

void bind_conversions(py::module_& m) {
    m.def(
        "to_binary",
        [](int source, int target, const ConfigValues& values, unsigned threads, const py::object& progress,
           bool sync) {
            const binarize::BinarizerConfig config = config_from_values(values);
            return convert_descriptors(source, target, threads, sync, progress,
                                       [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                           return convert::from_ascii_to_binary(in, out, config, options);
                                       });
        },
        "Converts the ASCII G-code file open as descriptor `source` into the binary file open as\n"
        "descriptor `target`, encoding G-code blocks on `threads` threads. Both descriptors stay open\n"
        "and the caller's: the whole input is read from its start and its offset is put back; a\n"
        "regular output file is emptied and written from its start. Returns (result, errno, side,\n"
        "cancelled): the EResult value, the errno of a failed file operation or 0, which file it\n"
        "concerns (0 none, 1 source, 2 target) and whether `progress(done, total)` cancelled the work\n"
        "(by returning False or raising; a raised exception propagates). With `sync` the output is\n"
        "synced to disk before its duplicate is closed. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);

    m.def(
        "to_ascii",
        [](int source, int target, bool verify_checksum, unsigned threads, const py::object& progress, bool sync) {
            return convert_descriptors(
                source, target, threads, sync, progress,
                [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                    return convert::from_binary_to_ascii(in, out, verify_checksum, options);
                });
        },
        "Converts the binary G-code file open as descriptor `source` into the ASCII file open as\n"
        "descriptor `target`, decoding G-code blocks on `threads` threads. Descriptors, result and\n"
        "sync as to_binary. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("verify_checksum") = true, py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);
}

} // namespace zantic::native
