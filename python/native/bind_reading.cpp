// Python face of reading binary files (convert/block_reading.hpp): the block
// table of a file in one call, the whole-file check on worker threads, the
// metadata and thumbnails, and the G-code text in bounded pieces. A source is
// a file descriptor (read with pread), a buffer (bytes, a BytesIO's
// getbuffer()), or any binary file object (read through its seek and read,
// taking the GIL for each read of at most a piece). Each call releases the
// GIL once for its whole work; the rules and the reasons of faults are the
// library's, so the package states none of them.
#include "convert/block_reading.hpp"
#include "convert/gcode_reader.hpp"
#include "convert/thread_start.hpp"
#include "core/bits.hpp"
#include "python/native/native.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zantic::native {
namespace {

using convert::BlockTable;
using convert::ByteSource;
using convert::Fault;
using core::EResult;

// A file descriptor read with pread, so that its position is never used and
// threads read side by side.
class DescriptorSource final : public ByteSource {
public:
    DescriptorSource(int fd, uint64_t size) : fd(fd), length(size) {}
    bool read_at(uint64_t offset, uint8_t* data, size_t size) override {
        while (size > 0) {
            const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // Ending early means the file shrank while it was read.
                if (got < 0)
                    last_error = errno;
                return false;
            }
            data += got;
            offset += static_cast<uint64_t>(got);
            size -= static_cast<size_t>(got);
        }
        return true;
    }
    uint64_t size() const override { return length; }
    int error() const { return last_error; }

private:
    int fd;
    uint64_t length;
    std::atomic<int> last_error{0};
};

// A binary file object read through seek and read, with the GIL taken for
// each read. An exception it raises is kept and raised once the call ends.
class StreamSource final : public ByteSource {
public:
    StreamSource(py::object stream, uint64_t size) : stream(std::move(stream)), length(size) {}
    ~StreamSource() override {
        const py::gil_scoped_acquire gil;
        stream = py::object();
        raised.reset();
    }
    bool read_at(uint64_t offset, uint8_t* data, size_t size) override {
        const py::gil_scoped_acquire gil;
        if (raised)
            return false;
        try {
            stream.attr("seek")(offset);
            while (size > 0) {
                const py::bytes piece = stream.attr("read")(size);
                const std::string_view got = piece;
                if (got.empty())
                    return false;
                const size_t used = std::min(got.size(), size);
                std::memcpy(data, got.data(), used);
                data += used;
                size -= used;
            }
        } catch (py::error_already_set& error) {
            raised = std::make_unique<py::error_already_set>(std::move(error));
            return false;
        }
        return true;
    }
    uint64_t size() const override { return length; }
    bool concurrent() const override { return false; }
    // Raises what the stream raised (call with the GIL held).
    void rethrow() {
        if (raised) {
            std::unique_ptr<py::error_already_set> error = std::move(raised);
            throw *error;
        }
    }

private:
    py::object stream;
    uint64_t length;
    std::unique_ptr<py::error_already_set> raised;
};

// The source a Python object names, made and destroyed with the GIL held.
class Source {
public:
    // `own_descriptor`: a descriptor is duplicated and the copy closed with
    // the source, so that a reader that outlives a call (TextReader, and its
    // thread) never reads a descriptor number the caller closed and the
    // system gave to another file.
    explicit Source(const py::object& object, bool own_descriptor = false) {
        if (py::isinstance<py::int_>(object)) {
            int fd = object.cast<int>();
            if (own_descriptor && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0)
                owned = fd;
            struct stat status {};
            if (fd < 0 || ::fstat(fd, &status) != 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            descriptor = std::make_unique<DescriptorSource>(fd, static_cast<uint64_t>(status.st_size));
            source = descriptor.get();
        } else if (PyObject_CheckBuffer(object.ptr()) != 0) {
            buffer = object.cast<py::buffer>();
            info = buffer.request();
            if (info.ndim != 1 || info.itemsize != 1)
                throw py::value_error("a source buffer must be one-dimensional bytes");
            memory = std::make_unique<convert::MemorySource>(static_cast<const uint8_t*>(info.ptr),
                                                             static_cast<uint64_t>(info.size));
            source = memory.get();
        } else {
            const uint64_t size = object.attr("seek")(0, 2).cast<uint64_t>();
            stream = std::make_unique<StreamSource>(object, size);
            source = stream.get();
        }
    }

    ~Source() {
        if (owned >= 0)
            ::close(owned);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    ByteSource& get() { return *source; }
    // Raises what the file object raised while it was read (GIL held).
    void rethrow() {
        if (stream)
            stream->rethrow();
    }
    int error() const { return descriptor ? descriptor->error() : 0; }

private:
    py::buffer buffer;
    py::buffer_info info;
    std::unique_ptr<DescriptorSource> descriptor;
    std::unique_ptr<convert::MemorySource> memory;
    std::unique_ptr<StreamSource> stream;
    ByteSource* source{nullptr};
    int owned{-1}; // a duplicated descriptor this source closes
};

// Lets the GIL go once the work of a call has taken longer than BUDGET, and
// keeps it before: giving it up costs a wait of up to the switch interval
// (5 ms) to get it back beside a busy Python thread, more than short work
// takes, while long work must not keep other threads waiting. Made and
// destroyed on the calling thread, with the GIL held.
class GilPacer {
public:
    static constexpr std::chrono::microseconds BUDGET{2000};

    // Called now and then during the work, on the calling thread.
    void pace() {
        if (!released && std::chrono::steady_clock::now() - start > BUDGET)
            released.emplace();
    }
    // Lets the GIL go now (work known to be long).
    void release() {
        if (!released)
            released.emplace();
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::optional<py::gil_scoped_release> released;
};

// Files up to this size are checked with the GIL kept (see GilPacer).
constexpr uint64_t SHORT_WORK_BYTES = uint64_t{1} << 20;

// A fault as Python sees it: (result, reason, block_index or None, offset or
// None, errno); None for no fault. Out of memory raises MemoryError.
py::object fault_object(const Fault& fault, int error) {
    if (fault.out_of_memory)
        throw std::bad_alloc();
    if (!fault)
        return py::none();
    const py::object index = fault.located ? py::object(py::int_(fault.index)) : py::none();
    const py::object offset = fault.located ? py::object(py::int_(fault.offset)) : py::none();
    return py::make_tuple(static_cast<int>(fault.result), fault.reason, index, offset,
                          fault.result == EResult::ReadError ? error : 0);
}

// The table with the file header read and every block walked; a fault of
// the file header has no block index.
struct Walked {
    std::shared_ptr<BlockTable> table = std::make_shared<BlockTable>();
    Fault fault;
};

void walk(ByteSource& source, Walked& walked, GilPacer& pacer) {
    walked.table->file_size = source.size();
    const EResult header = convert::read_file_header(source, walked.table->header);
    if (header != EResult::Success) {
        walked.fault.result = header;
        walked.fault.reason = std::string(core::translate_result(header));
        return;
    }
    convert::walk_blocks(source, *walked.table, walked.fault, [&] { pacer.pace(); });
}

py::tuple read_header(const py::object& object) {
    Source source(object);
    core::FileHeader header;
    // Ten bytes: the GIL is kept.
    const EResult result = convert::read_file_header(source.get(), header);
    source.rethrow();
    return py::make_tuple(static_cast<int>(result), header.version, header.checksum_type);
}

py::tuple verify(const py::object& object, unsigned threads, bool checksums, bool payloads,
                 const py::object& progress) {
    Source source(object);
    Progress reporter(progress);
    const auto table = std::make_shared<BlockTable>();
    Fault fault;
    convert::CheckOutcome outcome;
    {
        GilPacer pacer;
        // Checking every block is long but for small files.
        if (source.get().size() > SHORT_WORK_BYTES)
            pacer.release();
        const auto report = [&](uint64_t done) {
            pacer.pace();
            return reporter.report(done, table->file_size);
        };
        convert::verify_file(
            source.get(), threads == 0 ? 1 : threads, {checksums, payloads}, report, [&] { pacer.pace(); }, *table,
            fault, outcome);
    }
    source.rethrow();
    reporter.rethrow();
    return py::make_tuple(fault_object(fault, source.error()), table, outcome.text_bytes,
                          outcome.cancelled || reporter.cancelled());
}

// The metadata pairs and thumbnail images of the blocks before the G-code.
bool read_front(ByteSource& source, const BlockTable& table, size_t metadata_limit, size_t thumbnail_limit,
                GilPacer& pacer, std::vector<std::pair<uint16_t, binarize::MetadataPairs>>& metadata,
                std::vector<std::pair<size_t, std::vector<uint8_t>>>& thumbnails, Fault& fault) {
    convert::BlockChecker checker;
    for (size_t i = 0; i < table.blocks.size() && !table.blocks[i].is(core::EBlockType::GCode); ++i) {
        pacer.pace();
        if (table.blocks[i].is(core::EBlockType::Thumbnail)) {
            thumbnails.emplace_back(i, std::vector<uint8_t>());
            if (!convert::read_thumbnail(source, table, i, thumbnail_limit, thumbnails.back().second, fault, checker))
                return false;
        } else {
            metadata.emplace_back(table.blocks[i].type, binarize::MetadataPairs());
            if (!convert::read_metadata(source, table, i, metadata_limit, metadata.back().second, fault, checker))
                return false;
        }
    }
    return true;
}

py::tuple open_file(const py::object& object, size_t metadata_limit, size_t thumbnail_limit) {
    Source source(object);
    Walked walked;
    std::vector<std::pair<uint16_t, binarize::MetadataPairs>> metadata;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> thumbnails;
    {
        GilPacer pacer;
        walk(source.get(), walked, pacer);
        if (!walked.fault)
            read_front(source.get(), *walked.table, metadata_limit, thumbnail_limit, pacer, metadata, thumbnails,
                       walked.fault);
    }
    source.rethrow();
    py::list pairs_by_type;
    py::list images;
    if (!walked.fault) {
        for (const auto& [type, pairs] : metadata) {
            py::list items;
            for (const auto& [key, value] : pairs)
                items.append(py::make_tuple(py::bytes(key), py::bytes(value)));
            pairs_by_type.append(py::make_tuple(type, items));
        }
        for (const auto& [index, image] : thumbnails)
            images.append(py::make_tuple(index, py::bytes(reinterpret_cast<const char*>(image.data()), image.size())));
    }
    return py::make_tuple(fault_object(walked.fault, source.error()), walked.table, pairs_by_type, images);
}

// One line as a str, decoded as UTF-8 with surrogateescape (as the package
// decodes all text, so bytes that are not UTF-8 survive); a line of ASCII,
// nearly every G-code line, is copied straight into a new str.
PyObject* line_object(const char* data, size_t size, bool ascii) {
    if (!ascii)
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogateescape");
    PyObject* line = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (line != nullptr)
        std::memcpy(PyUnicode_1BYTE_DATA(line), data, size);
    return line;
}

bool is_ascii(const char* data, size_t size) {
    // Eight bytes at a time: any byte with its high bit set is not ASCII.
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
    }
    for (; i < size; ++i)
        any |= static_cast<unsigned char>(data[i]);
    return (any & 0x8080808080808080u) == 0;
}

// The lines of a piece of text, found on the reader's worker so that the
// calling thread, which holds the GIL, only makes the str objects. Each
// entry is where a line ends (its line feed, or the text's end for a last
// line without one), relative to the piece, with NOT_ASCII set for a line
// that holds a byte above 0x7f. The same as splitting the decoded text at
// each line feed, without it, a line feed ending the text starting no
// further line: UTF-8 never holds a line feed inside a character, and
// surrogateescape decodes each line's bytes alike.
struct LineEnds {
    static constexpr uint32_t NOT_ASCII = uint32_t{1} << 31;
    // A piece is a few MiB (convert::GCodeText bounds its lines), far below
    // what the offsets hold beside the flag.
    static constexpr size_t LIMIT = NOT_ASCII;

    std::vector<uint32_t> ends;

    // False for a piece too long for the offsets.
    bool find(const std::string& text) {
        ends.clear();
        const size_t size = text.size();
        if (size >= LIMIT)
            return false;
        const char* const data = text.data();
        for (size_t base = 0; base < size; base += convert::detail::SCAN_BLOCK) {
            for (uint64_t mask = convert::detail::byte_set_mask_at<'\n'>(data, base, size); mask != 0; mask &= mask - 1)
                ends.push_back(static_cast<uint32_t>(base + core::lowest_set_bit(mask)));
        }
        if (ends.empty() ? size > 0 : ends.back() + 1 < size)
            ends.push_back(static_cast<uint32_t>(size));
        if (!is_ascii(data, size))
            mark_not_ascii(data);
        return true;
    }

    static size_t end_of(uint32_t entry) { return entry & ~NOT_ASCII; }

private:
    void mark_not_ascii(const char* data) {
        size_t start = 0;
        for (uint32_t& entry : ends) {
            const size_t end = entry;
            if (!is_ascii(data + start, end - start))
                entry |= NOT_ASCII;
            start = end + 1;
        }
    }
};

// The G-code text of an open file in pieces. A source that threads may read
// is decoded ahead on a thread of its own, up to AHEAD pieces, with the
// lines of each found there too, while Python takes the lines of the pieces
// before: lines() waits, with the GIL let go, only when the next piece is
// not ready. A Python file object is decoded on the calling thread, which
// holds the GIL for its reads anyway. The lines of a piece are handed over
// in lists of about BATCH bytes of text, so that the str objects alive at
// once stay a fraction of a piece. The buffers of a piece whose lines are
// all handed over go back to the worker for the next piece.
class TextReader {
public:
    // Pieces of 256 KiB, up to 8 ahead: as much text held as 2 of 1 MiB,
    // and Python waits less at the start and at the end. The first piece is
    // short, so that Python starts on its lines soon.
    static constexpr size_t AHEAD = 8;
    static constexpr size_t PIECE = size_t{256} << 10;
    static constexpr size_t FIRST_PIECE = size_t{64} << 10;
    static constexpr size_t BATCH = size_t{256} << 10;

    TextReader(const py::object& object, std::shared_ptr<BlockTable> table, bool verify_checksum)
        : source(object, true), table(std::move(table)), text(*this->table, verify_checksum) {}

    ~TextReader() {
        if (worker.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            changed.notify_all();
            worker.join(); // the worker never takes the GIL
        }
    }

    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // (fault or None, the next lines; empty at the end).
    py::tuple lines() {
        if (taken >= current.lines.ends.size()) {
            give_back(std::move(current));
            current = source.get().concurrent() ? take() : decode_here();
            taken = 0;
            source.rethrow();
            const py::object found = fault_object(current.fault, source.error());
            if (current.fault) {
                current = Piece{};
                return py::make_tuple(found, py::list());
            }
        }
        return py::make_tuple(py::none(), batch());
    }

private:
    struct Piece {
        std::string text;
        LineEnds lines;
        Fault fault;
        bool last() const { return text.empty() || static_cast<bool>(fault); }
    };

    // The next lines of the current piece as a list of str: up to the first
    // line that ends at or after BATCH bytes, or the piece's end.
    py::list batch() {
        const std::vector<uint32_t>& ends = current.lines.ends;
        const size_t first = taken;
        const size_t start = first == 0 ? 0 : LineEnds::end_of(ends[first - 1]) + 1;
        size_t stop = first;
        while (stop < ends.size() && LineEnds::end_of(ends[stop++]) - start < BATCH) {
        }
        PyObject* const list = PyList_New(static_cast<Py_ssize_t>(stop - first));
        if (list == nullptr)
            throw py::error_already_set();
        const char* const data = current.text.data();
        size_t at = start;
        for (size_t i = first; i < stop; ++i) {
            const size_t end = LineEnds::end_of(ends[i]);
            PyObject* const line = line_object(data + at, end - at, (ends[i] & LineEnds::NOT_ASCII) == 0);
            if (line == nullptr) {
                Py_DECREF(list); // the items not set yet are null, which the list skips
                throw py::error_already_set();
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - first), line);
            at = end + 1;
        }
        taken = stop;
        return py::reinterpret_steal<py::list>(list);
    }

    // The next piece from the worker, which is started by the first call.
    Piece take() {
        if (!worker.joinable() && !done && !worker.start([this] { run(); }))
            return decode_here(); // no thread to be had: decoded here
        std::unique_lock<std::mutex> lock(mutex);
        if (ready.empty() && !done) {
            const py::gil_scoped_release released;
            changed.wait(lock, [this] { return !ready.empty() || done; });
        }
        return next_ready();
    }

    // The first piece handed over, or the end (mutex held).
    Piece next_ready() {
        if (ready.empty()) {
            Piece end; // the end, handed over before, or no memory to go on
            end.fault.out_of_memory = out_of_memory;
            return end;
        }
        Piece piece = std::move(ready.front());
        ready.pop_front();
        changed.notify_all();
        return piece;
    }

    // Keeps the buffers of a piece whose lines are all handed over, for the
    // next piece (at most one is kept: the worker takes it before it decodes).
    void give_back(Piece&& piece) {
        piece.fault = Fault{};
        const std::lock_guard<std::mutex> lock(mutex);
        spare = std::move(piece);
    }

    Piece spare_piece() {
        const std::lock_guard<std::mutex> lock(mutex);
        Piece piece = std::move(spare);
        spare = Piece{};
        return piece;
    }

    Piece decode_here() {
        Piece piece = spare_piece();
        next_into(piece);
        return piece;
    }

    // The next piece decoded, with its lines found.
    void next_into(Piece& piece) {
        const size_t least = first_piece ? FIRST_PIECE : PIECE;
        first_piece = false;
        try {
            text.next(source.get(), piece.text, piece.fault, least);
        } catch (const std::bad_alloc&) {
            piece.text.clear();
            piece.fault.out_of_memory = true;
        }
        find_lines(piece);
    }

    static void find_lines(Piece& piece) {
        if (piece.fault)
            return;
        try {
            if (!piece.lines.find(piece.text)) {
                piece.fault.result = EResult::GCodeDecodingError;
                piece.fault.reason = "a piece of G-code text is too long to be split into lines";
            }
        } catch (const std::bad_alloc&) {
            piece.lines.ends.clear();
            piece.fault.out_of_memory = true;
        }
    }

    // The worker: decodes pieces until the last, staying at most AHEAD ahead.
    void run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return ready.size() < AHEAD || stop; });
                if (stop)
                    break;
            }
            Piece piece = spare_piece();
            next_into(piece);
            const bool last = piece.last();
            const std::lock_guard<std::mutex> lock(mutex);
            try {
                ready.push_back(std::move(piece));
            } catch (const std::bad_alloc&) {
                // No room to hand it over: the reader ends with that fault.
                out_of_memory = true;
                done = true;
                changed.notify_all();
                return;
            }
            changed.notify_all();
            if (last)
                break;
        }
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }

    Source source;
    std::shared_ptr<BlockTable> table;
    convert::GCodeText text;
    Piece current;                 // the piece whose lines are being handed over
    size_t taken{0};               // its lines handed over so far
    bool first_piece{true};        // the next piece decoded is the first
    convert::StartedThread worker; // small stack, exception state made at once
    std::mutex mutex;              // guards ready, spare, stop, done and out_of_memory
    std::condition_variable changed;
    std::deque<Piece> ready;
    Piece spare; // the buffers of a piece handed over, for the next
    bool stop{false};
    bool done{false};
    bool out_of_memory{false}; // a piece could not be handed over
};

// Opens the regular file at `path` for reading, without letting the GIL go
// (a local open takes microseconds; letting the GIL go costs up to a switch
// interval beside a busy thread). Its descriptor, or None for anything but a
// regular file (the package reads those as streams). A failure raises the
// OSError subclass of its errno, naming `filename`.
py::object open_path(const py::bytes& path, const py::object& filename) {
    const std::string name = path;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        throw py::error_already_set();
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return py::none();
    }
    return py::int_(fd);
}

py::object record_of(const BlockTable& table, size_t index) {
    if (index >= table.blocks.size())
        throw py::index_error("block index out of range");
    const convert::BlockRecord& record = table.blocks[index];
    const bool thumbnail = record.is(core::EBlockType::Thumbnail);
    const core::BlockHeader header = record.header();
    const py::object encoding = thumbnail ? py::none() : py::object(py::int_(record.parameter));
    py::object parameters = py::none();
    if (thumbnail) {
        const core::ThumbnailParams params = record.thumbnail();
        parameters = py::make_tuple(params.format, params.width, params.height);
    }
    const uint64_t header_size = header.get_size();
    const uint64_t data_offset =
        record.offset + header_size + core::block_parameters_size(static_cast<core::EBlockType>(record.type));
    return py::make_tuple(record.offset, record.type, record.compression, record.uncompressed_size,
                          header.compressed_size, encoding, parameters, header_size, data_offset,
                          core::block_stored_size(header), table.end_of(record));
}

py::tuple summary_of(const BlockTable& table, size_t start, size_t stop) {
    uint64_t stored = 0, uncompressed = 0, size = 0;
    unsigned compressions = 0;
    for (size_t i = start; i < stop && i < table.blocks.size(); ++i) {
        const convert::BlockRecord& record = table.blocks[i];
        stored += core::block_stored_size(record.header());
        uncompressed += record.uncompressed_size;
        size += table.end_of(record) - record.offset;
        compressions |= 1u << record.compression;
    }
    return py::make_tuple(stored, uncompressed, size, compressions);
}

} // namespace

void bind_reading(py::module_& m) {
    py::class_<BlockTable, std::shared_ptr<BlockTable>>(m, "BlockTable",
                                                        "The file header and blocks of a file, 24 bytes a block.")
        .def_property_readonly("version", [](const BlockTable& t) { return t.header.version; })
        .def_property_readonly("checksum", [](const BlockTable& t) { return t.header.checksum_type; })
        .def_property_readonly("size", [](const BlockTable& t) { return t.file_size; })
        .def_property_readonly("has_gcode", &BlockTable::has_gcode)
        .def("__len__", [](const BlockTable& t) { return t.blocks.size(); })
        .def("record", &record_of, py::arg("index"),
             "(offset, type, compression, uncompressed_size, compressed_size, encoding or None,\n"
             "(format, width, height) or None, header_size, data_offset, stored_size, end) of a block.")
        .def(
            "types",
            [](const BlockTable& t) {
                std::string types(t.blocks.size(), '\0');
                for (size_t i = 0; i < t.blocks.size(); ++i)
                    types[i] = static_cast<char>(t.blocks[i].type);
                return py::bytes(types);
            },
            "The type of every block, one byte each.")
        .def("summary", &summary_of, py::arg("start"), py::arg("stop"),
             "(stored bytes, uncompressed bytes, bytes in the file, compressions used as a bit set)\n"
             "of blocks [start, stop).");
    m.def("open_file", &open_file, py::arg("source"), py::arg("metadata_limit"), py::arg("thumbnail_limit"),
          "Reads the file header, walks every block of `source` (a file descriptor, a buffer or a\n"
          "binary file object) and reads the metadata pairs and thumbnail images before the G-code,\n"
          "checksums checked. Returns (fault, table, [(block_type, pairs)], [(block_index, image)]);\n"
          "fault is None or (result, reason, block_index, offset, errno).");
    m.def("open_path", &open_path, py::arg("path"), py::arg("filename"),
          "Opens the regular file at `path` (bytes) for reading: its descriptor, or None when it is\n"
          "not a regular file. OSError naming `filename` on failure.");
    m.def(
        "close_descriptor", [](int fd) { ::close(fd); }, py::arg("fd"), "Closes a descriptor from open_path.");
    m.def("read_file_header", &read_header, py::arg("source"),
          "Reads the file header of `source`: (result, version, checksum type).");
    m.def("verify", &verify, py::arg("source"), py::arg("threads") = 1, py::arg("checksums") = true,
          py::arg("payloads") = true, py::arg("progress") = py::none(),
          "Walks and checks every block of `source` with up to `threads` threads: its checksum and,\n"
          "with `payloads`, that its data decodes. Returns (fault, table, gcode_bytes, cancelled).");
    py::class_<TextReader, std::unique_ptr<TextReader>>(m, "TextReader",
                                                        "The G-code text of a file in pieces that end at a line feed.")
        .def(py::init<const py::object&, std::shared_ptr<BlockTable>, bool>(), py::arg("source"), py::arg("table"),
             py::arg("verify_checksum") = true)
        .def("lines", &TextReader::lines,
             "(fault, lines): the lines of the next piece of text, as str without their line\n"
             "feeds; an empty list at the end.");
}

} // namespace zantic::native
