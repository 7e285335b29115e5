// Shared pieces of the _zantic._native submodule: the registration step of each
// concept, the outcome that every call gives back, the check of the
// configuration Python hands over, input and output streams over the caller's
// descriptors that report every failure, and the progress callback that can
// cancel.
#pragma once

#include "binarize/binarizer.hpp"
#include "convert/conversion_options.hpp"
#include "platform/buffer_stream.hpp"
#include "platform/positional_read.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

namespace zantic::native {

// Makes the submodule _zantic._native and enters it in sys.modules; called
// once by _zantic's initialisation. Raises (a C++ exception) when that fails.
void register_module();

// Under a finite limit on address space (RLIMIT_AS), and with glibc, bounds
// the malloc arenas so that their reservations cannot take the address space
// (see arenas.cpp); nothing otherwise. Arenas made before stay, so it runs
// when the module is loaded, before the threads of the caller start, and
// again before each conversion for a limit set later. Set once, never loosened.
void bound_arenas();

// Module body steps, called in this order by register_module.
void bind_types(pybind11::module_& m);            // Outcome, which the functions after it return
void bind_reading(pybind11::module_& m);          // payload decoding of blocks held in memory
void bind_conversions(pybind11::module_& m);      // both whole-file conversions into descriptors
void bind_builder(pybind11::module_& m);          // the file builder over the binarizer
void bind_analyse(pybind11::module_& m);          // G-code analysis and the any-producer conversion
void bind_path_conversions(pybind11::module_& m); // a whole conversion from one path to another

// Which file an errno in an Outcome concerns (its `side` in Python).
enum class ConversionSide : int { none = 0, source = 1, target = 2 };

// How a conversion, an analysis or a builder step ended, as the package sees
// it (the bound class Outcome): the library's result, the errno of a failed
// descriptor, read, write, flush, sync or close (0 when none) and the side it
// concerns, whether the progress callback cancelled (the result is then
// Success), and whether the work ran out of memory (the result is then
// WriteError and the output is to be discarded). The package raises from it.
struct Outcome {
    core::EResult result{core::EResult::Success};
    int error{0};
    ConversionSide side{ConversionSide::none};
    bool cancelled{false};
    bool out_of_memory{false};
};

// `config` after checking each field against its enumeration's count in
// core/enums.hpp (a bound enumeration can hold any number); ValueError naming
// the field out of range.
const binarize::BinarizerConfig& checked(const binarize::BinarizerConfig& config);

// The input of a conversion or an analysis: a stream over a duplicate of the
// caller's descriptor (see platform/descriptor_stream.hpp), which stays open
// and the caller's. The whole file is read, from its start, whatever the
// descriptor's offset; `close` puts the offset back where it was, so the
// caller finds its descriptor as it gave it. Or a stream over bytes in memory.
class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream() { close(); }

    // False with `error()` set when the descriptor is not open for reading
    // (EBADF) or cannot be read from its start (ESPIPE for a pipe).
    bool open(int descriptor);
    // Reads the `size` bytes at `data` instead, which stay unchanged until
    // the stream is closed (the caller holds their buffer). False with
    // `error()` set when no stream can be made.
    bool open(const void* data, size_t size);
    void close();

    FILE* get() const { return file; }
    int error() const { return last_error; }

private:
    FILE* file{nullptr};
    long entry{-1};
    int last_error{0};
};

// The input a Python caller gives: a descriptor (an int) or the bytes of any
// one-dimensional byte buffer (bytes, bytearray, memoryview), whose view is
// held from construction to destruction, both with the GIL held, so the
// bytes stay put while the work runs without it. TypeError or ValueError for
// anything else.
class SourceArgument {
public:
    explicit SourceArgument(const pybind11::object& source);
    // Opens `input` over it; false with `input.error()` set on failure.
    bool open(InputStream& input) const;
    // The bytes, read in place at offsets (the stream `open` makes over them
    // reads the same bytes); none for a descriptor.
    platform::PositionalSource in_memory() const;

private:
    int descriptor{-1};
    std::unique_ptr<pybind11::buffer_info> view;
};

// The output of a conversion or of the builder: a stream over a duplicate of
// the caller's descriptor, which stays open and the caller's. A regular file
// is emptied and written from its start, as opening it by name for writing
// did; a device or a pipe is written as it comes. `finish` flushes and closes
// the duplicate and, when it was opened with `sync`, makes the bytes durable
// with fsync (where the platform has it) before the close; the first failure
// is kept with its errno. Destroying an unfinished stream closes it quietly
// (the caller then discards the file).
class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    ~OutputStream();

    // Starts writing through `descriptor`. False with `error()` set when it
    // is not open for writing (EBADF) or cannot be emptied.
    bool open(int descriptor, bool sync);
    // Starts writing into `sink` instead (see platform/buffer_stream.hpp),
    // which outlives the stream; never synced. False with `error()` set
    // (ENOTSUP where the C library has no such streams).
    bool open(platform::BufferSink& sink);
    // Flushes, syncs and closes; false with `error()` set when any step fails.
    // The stream is closed afterwards in every case.
    bool finish();
    // Closes without reporting anything (the output is being abandoned).
    void discard();

    FILE* get() const { return file; }
    int error() const { return last_error; }
    // Keeps the current errno when the stream's error indicator is set (its
    // own writes failed); nothing otherwise.
    void note_errno();

private:
    FILE* file{nullptr};
    int last_error{0};
    bool sync{true};
};

// Calls a Python progress callback `progress(done, total)` from native code
// that runs without the GIL. The callback cancels by returning False or by
// raising; a raised exception is kept and re-raised once the native work has
// returned, so it never unwinds through the library.
// Made and destroyed with the GIL held; `report` may be called without it.
// Each report also lets pending signals run, so Ctrl-C stops long work even
// without a callback; in a thread other than the main one, which runs no
// signal handlers, a report without a callback takes no GIL.
class Progress {
public:
    explicit Progress(pybind11::object callback);

    // Reports progress; takes the GIL for the call. False once the work is to
    // stop, and from then on without calling the callback again.
    bool report(uint64_t done, uint64_t total);
    bool cancelled() const { return stop; }
    // Whether the work is to stop now, looked at without a report, just
    // before a finished output is given its name: the callback asked for it
    // (the final report's answer included), or in the main thread a signal
    // handler raised (taking the GIL for it). Call without the GIL.
    bool stopping();
    // Re-raises an exception the callback raised (call with the GIL held).
    void rethrow();

private:
    // Runs the signal handlers (GIL held); true, with the stop set and the
    // exception kept, when one raised.
    bool signalled();

    pybind11::object callback;
    // Whether the thread that made it runs the signal handlers (the main
    // thread): in any other the check of signals does nothing, and a report
    // without a callback then needs no GIL.
    bool handles_signals{true};
    bool stop{false};
    std::unique_ptr<pybind11::error_already_set> error;
};

// Whether the calling thread is the one that runs Python's signal handlers
// (the main thread). Call with the GIL held.
bool runs_signal_handlers();

// A whole-file conversion as the library offers it, between two open streams.
using StreamConversion =
    std::function<convert::ConversionOutcome(FILE& infile, FILE& outfile, const convert::ConversionOptions& options)>;

// Opens both streams (the input by `open_input`, the output by
// `open_output`), runs `conversion` on them and finishes the output: the
// steps of every conversion below, with the GIL as the caller left it.
// Running out of memory ends the conversion like any failure: the output is
// left unfinished for the caller to discard.
Outcome run_conversion(const std::function<bool(InputStream&)>& open_input,
                       const std::function<bool(OutputStream&)>& open_output, const convert::ConversionOptions& options,
                       const StreamConversion& conversion);

// Runs `conversion` from `source` (a file open as a descriptor, or bytes)
// into the file open as `target` (descriptors stay open and the caller's; see
// InputStream and OutputStream) with the GIL released, `threads` worker threads and
// `progress` (a Python callable or None); the output is flushed, and synced
// when `sync` is set. Returns the Outcome the package turns into an
// exception. An exception the callback raised propagates instead.
Outcome convert_descriptors(const SourceArgument& source, int target, unsigned threads, bool sync,
                            const pybind11::object& progress, const StreamConversion& conversion);

// Runs `conversion` as convert_descriptors does, writing the output straight
// into a bytes object of `capacity` bytes, shrunk to the output's size at the
// end. Returns (Outcome, bytes), or (Outcome, None) when the conversion did
// not succeed: an output that needs more room than `capacity` fails with
// ENOSPC on the target side, and where no buffer stream exists (not glibc)
// the Outcome has ENOTSUP; the caller then converts into a file. With `spill`
// (a regular file open for writing, -1 for none) an output that outgrows
// `capacity` goes on in that file (see platform::BufferSink), and a success
// returns (Outcome, None).
pybind11::tuple convert_to_bytes(const SourceArgument& source, size_t capacity, int spill, unsigned threads,
                                 const pybind11::object& progress, const StreamConversion& conversion);

} // namespace zantic::native
