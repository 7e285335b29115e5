// The two whole-file conversions between paths, run with the GIL released so
// that other Python threads (a web server, more conversions) keep running.
// The caller names the output (the package passes a temporary file beside the
// final name); this module makes it durable and reports every failure with
// its errno, so nothing can report success for bytes that never reached the
// file.
#include "python/native/native.hpp"

#include "convert/ascii_to_binary.hpp"
#include "convert/binary_to_ascii.hpp"
#include "platform/file_open.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

// Which stream an errno belongs to, so that Python can name the right path.
enum class Side : int { none = 0, input = 1, output = 2 };

struct Report {
    EResult result{EResult::Success};
    int error{0};
    Side side{Side::none};
    bool cancelled{false};
};

uint64_t stream_size(FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    const long size = std::ftell(file);
    std::rewind(file);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Opens both streams, runs `convert` on them and finishes the output. Runs
// without the GIL; `progress` takes it only for its callback.
Report run(const std::string& source, const std::string& target, Progress& progress,
           const std::function<EResult(FILE&, FILE&)>& convert) {
    Report report;
    int error = 0;
    FILE* input = platform::open_utf8(source.c_str(), "rb", error);
    if (input == nullptr)
        return {EResult::ReadError, error, Side::input, false};
    const uint64_t total = stream_size(input);

    OutputStream output;
    if (!output.open(target)) {
        std::fclose(input);
        return {EResult::WriteError, output.error(), Side::output, false};
    }
    if (!progress.report(0, total)) {
        std::fclose(input);
        return {EResult::Success, 0, Side::none, true};
    }
    errno = 0;
    report.result = convert(*input, *output.get());
    if (report.result == EResult::WriteError) {
        output.note_errno();
        report.error = output.error();
        report.side = Side::output;
    } else if (report.result == EResult::ReadError) {
        report.error = std::ferror(input) != 0 && errno != 0 ? errno : 0;
        report.side = Side::input;
    }
    std::fclose(input);
    if (report.result == EResult::Success && !output.finish()) {
        report.result = EResult::WriteError;
        report.error = output.error();
        report.side = Side::output;
    }
    if (report.result == EResult::Success)
        report.cancelled = !progress.report(total, total);
    return report;
}

py::tuple convert_with(const std::string& source, const std::string& target, const py::object& callback,
                       const std::function<EResult(FILE&, FILE&)>& convert) {
    Progress progress(callback);
    Report report;
    {
        py::gil_scoped_release released;
        report = run(source, target, progress, convert);
    }
    progress.rethrow();
    return py::make_tuple(static_cast<int>(report.result), report.error, static_cast<int>(report.side),
                          report.cancelled);
}

} // namespace

void bind_conversions(py::module_& m) {
    m.def(
        "to_binary",
        [](const std::string& source, const std::string& target, const ConfigValues& values, unsigned threads,
           const py::object& progress) {
            const binarize::BinarizerConfig config = config_from_values(values);
            (void)threads;
            return convert_with(source, target, progress, [&config](FILE& in, FILE& out) {
                return convert::from_ascii_to_binary(in, out, config);
            });
        },
        "Converts the ASCII G-code file `source` into the binary file `target` (created or truncated).\n"
        "Returns (result, errno, side, cancelled): the EResult value, the errno of a failed file\n"
        "operation or 0, which file it concerns (0 none, 1 source, 2 target) and whether\n"
        "`progress(done, total)` cancelled the work. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("threads") = 1,
        py::arg("progress") = py::none());

    m.def(
        "to_ascii",
        [](const std::string& source, const std::string& target, bool verify_checksum, unsigned threads,
           const py::object& progress) {
            (void)threads;
            return convert_with(source, target, progress, [verify_checksum](FILE& in, FILE& out) {
                return convert::from_binary_to_ascii(in, out, verify_checksum);
            });
        },
        "Converts the binary G-code file `source` into the ASCII file `target` (created or truncated).\n"
        "Returns (result, errno, side, cancelled) as to_binary does. Runs without the GIL.",
        py::arg("source"), py::arg("target"), py::arg("verify_checksum") = true, py::arg("threads") = 1,
        py::arg("progress") = py::none());
}

} // namespace zantic::native
