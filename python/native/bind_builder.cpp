// The file builder: a binarizer writing to a file the caller opened, fed with
// metadata and thumbnails first and then G-code text in pieces of any size.
// The binarizer takes whole lines only, so the builder keeps the piece of a
// line that has not ended yet and hands it on once its line feed arrives; at
// the end an unterminated last line gets its line feed. Writing runs without
// the GIL; a lock keeps two Python threads from feeding one builder at once.
#include "python/native/native.hpp"

#include "binarize/binarizer.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EBlockType;
using core::EResult;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// State errors found under the lock and raised once the GIL is held again.
enum class Misuse { none, closed, not_started, started };

void raise_misuse(Misuse misuse) {
    switch (misuse) {
    case Misuse::none:
        return;
    case Misuse::closed:
        throw py::value_error("I/O operation on closed builder.");
    case Misuse::not_started:
        throw py::value_error("the builder has not been started");
    case Misuse::started:
        throw py::value_error("metadata and thumbnails must be given before the first G-code");
    }
}

class Builder {
public:
    // Writes through a duplicate of `target` (see OutputStream); OSError with
    // the errno when it is not open for writing or cannot be emptied. With
    // `sync` the finished file is synced to disk before the duplicate is closed.
    Builder(int target, bool sync) {
        if (!output.open(target, sync)) {
            errno = output.error();
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        binarizer.set_enabled(true);
    }

    // Replaces the pairs of one metadata block (by its block type value).
    void set_metadata(uint16_t block_type, const Pairs& pairs) {
        const auto type = static_cast<EBlockType>(block_type);
        if (type != EBlockType::FileMetadata && type != EBlockType::PrinterMetadata &&
            type != EBlockType::PrintMetadata && type != EBlockType::SlicerMetadata)
            throw py::value_error("block type " + std::to_string(block_type) + " is not a metadata block");
        raise_misuse(locked(
            [&] {
                binarize::BinaryData& data = binarizer.get_binary_data();
                if (type == EBlockType::FileMetadata)
                    data.file_metadata.raw_data = pairs;
                else if (type == EBlockType::PrinterMetadata)
                    data.printer_metadata.raw_data = pairs;
                else if (type == EBlockType::PrintMetadata)
                    data.print_metadata.raw_data = pairs;
                else
                    data.slicer_metadata.raw_data = pairs;
                return Misuse::none;
            },
            Misuse::started));
    }

    void add_thumbnail(uint16_t format, uint16_t width, uint16_t height, const py::bytes& image) {
        binarize::ThumbnailBlock thumbnail;
        thumbnail.params.format = format;
        thumbnail.params.width = width;
        thumbnail.params.height = height;
        const std::string_view bytes = image;
        thumbnail.data.assign(bytes.begin(), bytes.end());
        raise_misuse(locked(
            [&] {
                binarizer.get_binary_data().thumbnails.push_back(std::move(thumbnail));
                return Misuse::none;
            },
            Misuse::started));
    }

    // Writes the file header, metadata and thumbnails.
    Outcome start(const binarize::BinarizerConfig& given) {
        // A copy: the caller's object may change while the GIL is released.
        const binarize::BinarizerConfig config = checked(given);
        return step(
            [&] {
                started = true;
                return binarizer.initialize(*output.get(), config);
            },
            Misuse::started, false);
    }

    // Hands every complete line of `carry + text` to the binarizer and keeps
    // the rest.
    Outcome write(const py::bytes& text) {
        const std::string_view piece = text; // `text` stays referenced by the caller
        return step([&] { return feed(piece); }, Misuse::not_started, false);
    }

    // Ends an unterminated last line, writes the last G-code block and makes
    // the file durable (flush, sync, close).
    Outcome finish() {
        return step(
            [&] {
                EResult result = EResult::Success;
                if (!carry.empty()) {
                    carry.push_back('\n');
                    result = binarizer.append_gcode(carry);
                    carry.clear();
                }
                if (result == EResult::Success)
                    result = binarizer.finalize();
                if (result == EResult::Success && !output.finish())
                    result = EResult::WriteError;
                return result;
            },
            Misuse::not_started, true);
    }

    // Closes the file without finishing it; the caller removes it.
    void discard() {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(lock);
        output.discard();
        closed = true;
    }

private:
    // Runs `work` without the GIL and under the lock, unless the builder is
    // closed or in the state `refused` (started, or not yet started).
    template <typename Work> Misuse locked(Work&& work, Misuse refused) {
        // The GIL goes first: a thread waiting for the lock must not hold it.
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> guard(lock);
        if (closed)
            return Misuse::closed;
        if ((refused == Misuse::started && started) || (refused == Misuse::not_started && !started))
            return refused;
        return work();
    }

    // Runs one writing step (`work` gives its EResult) as `locked` does, and
    // its Outcome with the errno of a failed write. The builder is closed
    // after a step that `closes`, and after running out of memory (its file
    // is then incomplete, for the caller to discard).
    template <typename Work> Outcome step(Work&& work, Misuse refused, bool closes) {
        Outcome outcome;
        raise_misuse(locked(
            [&] {
                try {
                    outcome.result = work();
                    outcome.error = write_errno(outcome.result);
                    outcome.side = outcome.error != 0 ? ConversionSide::target : ConversionSide::none;
                } catch (const std::bad_alloc&) {
                    outcome = {EResult::WriteError, 0, ConversionSide::none, false, true};
                    closes = true;
                }
                if (closes) {
                    output.discard();
                    closed = true;
                }
                return Misuse::none;
            },
            refused));
        return outcome;
    }

    EResult feed(std::string_view piece) {
        const size_t last_line_end = piece.rfind('\n');
        if (last_line_end == std::string_view::npos) {
            carry.append(piece);
            return EResult::Success;
        }
        EResult result;
        if (carry.empty()) {
            result = binarizer.append_gcode(piece.substr(0, last_line_end + 1));
        } else {
            carry.append(piece.substr(0, last_line_end + 1));
            result = binarizer.append_gcode(carry);
        }
        carry.assign(piece.substr(last_line_end + 1));
        return result;
    }

    // The errno of a failed write, taken under the lock right after the work.
    int write_errno(EResult result) {
        if (result != EResult::WriteError)
            return 0;
        output.note_errno();
        return output.error();
    }

    std::mutex lock;
    OutputStream output;
    binarize::Binarizer binarizer;
    std::string carry;
    bool started{false};
    bool closed{false};
};

} // namespace

void bind_builder(py::module_& m) {
    py::class_<Builder>(m, "Builder",
                        "Writes a binary G-code file: metadata and thumbnails, then G-code text in pieces.\n"
                        "It writes through a duplicate of the descriptor `target`, which stays open and the\n"
                        "caller's; a regular file is emptied and written from its start.")
        .def(py::init<int, bool>(), py::arg("target"), py::arg("sync") = true)
        .def("set_metadata", &Builder::set_metadata, py::arg("block_type"), py::arg("pairs"))
        .def("add_thumbnail", &Builder::add_thumbnail, py::arg("format"), py::arg("width"), py::arg("height"),
             py::arg("image"))
        .def("start", &Builder::start, py::arg("config"))
        .def("write", &Builder::write, py::arg("text"))
        .def("finish", &Builder::finish)
        .def("discard", &Builder::discard);
}

} // namespace zantic::native
