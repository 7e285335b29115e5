// The two whole-file conversions between paths, run with the GIL released so
// that other Python threads (a web server, more conversions) keep running.
// The caller names the output (the package passes a temporary file beside the
// final name); this module makes it durable and reports every failure with
// its errno, so nothing can report success for bytes that never reached the
// file.
#include "python/native/native.hpp"

#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "convert/conversion_options.hpp"
#include "platform/file_open.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

// Outcome of one run, held in plain C++ values so it can be filled in without the GIL and turned
// into a Python tuple afterwards. A failing result may come with error 0: the conversion then
// failed without a file operation to blame.
struct Report {
    EResult result{EResult::Success};
    int error{0};
    ConversionSide side{ConversionSide::none};
    bool cancelled{false};
};

// Opens both streams, runs `conversion` on them and finishes the output.
// Runs without the GIL; `progress` takes it only for its callback.
Report run(const std::string& source, const std::string& target, bool sync, const convert::ConversionOptions& options,
           const PathConversion& conversion) {
    Report report;
    int error = 0;
    FILE* input = platform::open_utf8(source.c_str(), "rb", error);
    if (input == nullptr)
        return {EResult::ReadError, error, ConversionSide::source, false};

    // Opened only after the source, so a source that cannot be opened never creates or truncates
    // the target. The destructor closes this stream on every path that does not reach finish,
    // whereas the raw input handle has to be closed by hand.
    OutputStream output;
    if (!output.open(target, sync)) {
        std::fclose(input);
        return {EResult::WriteError, output.error(), ConversionSide::target, false};
    }
    // Clears what the opens may have left behind, so that an errno read after the conversion is
    // not a stale one.
    errno = 0;
    const convert::ConversionOutcome outcome = conversion(*input, *output.get(), options);
    report.result = outcome.result;
    report.cancelled = outcome.cancelled;
    // A cancellation is no error: whatever result came with it is replaced by Success, and only
    // the flag tells it from a completed run.
    if (outcome.cancelled) {
        report.result = EResult::Success;
    } else if (report.result == EResult::WriteError) {
        // Must come before any other library call that could change errno. The error stays 0 when
        // the stream itself is healthy, as for a line the binarizer refuses, giving WriteError
        // with errno 0 on the target side.
        output.note_errno();
        report.error = output.error();
        report.side = ConversionSide::target;
    } else if (report.result == EResult::ReadError) {
        // The error indicator separates a read that failed in the system from data that ended
        // early or made no sense, which reports 0. It has to be queried before fclose, which ends
        // the stream and may alter errno.
        report.error = std::ferror(input) != 0 && errno != 0 ? errno : 0;
        report.side = ConversionSide::source;
    }
    std::fclose(input);
    // Buffered bytes may fail only here: on a full disk the conversion can return Success and the
    // flush then fail with ENOSPC, which turns the report into a WriteError. Failed and cancelled
    // runs skip this, so their output is closed without a sync.
    if (report.result == EResult::Success && !report.cancelled && !output.finish()) {
        report.result = EResult::WriteError;
        report.error = output.error();
        report.side = ConversionSide::target;
    }
    return report;
}

} // namespace

py::tuple convert_paths(const std::string& source, const std::string& target, unsigned threads, bool sync,
                        const py::object& callback, const PathConversion& conversion) {
    // Holds a Python reference, so it is created before the GIL is released and outlives the block
    // below.
    Progress progress(callback);
    convert::ConversionOptions options;
    options.threads = threads;
    // Captures by reference, which holds because run returns before progress goes out of scope.
    options.progress = [&progress](uint64_t done, uint64_t total) { return progress.report(done, total); };
    Report report;
    {
        py::gil_scoped_release released;
        report = run(source, target, sync, options, conversion);
    }
    // Needs the GIL, which the end of the block above took back. A callback that returned False
    // stored no exception, so that case goes on to the tuple (0, 0, 0, True).
    progress.rethrow();
    return py::make_tuple(static_cast<int>(report.result), report.error, static_cast<int>(report.side),
                          report.cancelled);
}

void bind_conversions(py::module_& m) {
    m.def(
        "to_binary",
        [](const std::string& source, const std::string& target, const ConfigValues& values, unsigned threads,
           const py::object& progress, bool sync) {
            // Checked before any file is opened, so an out-of-range value raises ValueError and
            // leaves an existing target untouched.
            const binarize::BinarizerConfig config = config_from_values(values);
            return convert_paths(source, target, threads, sync, progress,
                                 [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                     return convert::from_ascii_to_binary(in, out, config, options);
                                 });
        },
        "Converts the ASCII G-code file `source` into the binary file `target` (created or truncated),\n"
        "encoding G-code blocks on `threads` threads. Returns (result, errno, side, cancelled): the\n"
        "EResult value, the errno of a failed file operation or 0, which file it concerns (0 none,\n"
        "1 source, 2 target) and whether `progress(done, total)` cancelled the work (by returning\n"
        "False or raising; a raised exception propagates). With `sync` the output is synced to\n"
        "disk before it is closed. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);

    m.def(
        "to_ascii",
        [](const std::string& source, const std::string& target, bool verify_checksum, unsigned threads,
           const py::object& progress, bool sync) {
            return convert_paths(source, target, threads, sync, progress,
                                 [verify_checksum](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                     return convert::from_binary_to_ascii(in, out, verify_checksum, options);
                                 });
        },
        "Converts the binary G-code file `source` into the ASCII file `target` (created or truncated),\n"
        "decoding G-code blocks on `threads` threads. Returns (result, errno, side, cancelled) as\n"
        "to_binary does. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("verify_checksum") = true, py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);
}

} // namespace zantic::native
