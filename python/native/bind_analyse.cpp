// The G-code analysis and the any-producer conversion for the zantic package:
// the analysis of a file (ASCII, or binary over its decoded G-code blocks),
// the conversion of G-code from any producer, and the list of conventions
// that the standard conversion would miss in a file. All run without the GIL.
#include "python/native/native.hpp"

#include "convert/file_analysis.hpp"
#include "convert/lenient_to_binary.hpp"
#include "core/navigation.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace py = pybind11;

namespace zantic::native {
namespace {

using core::EResult;

// A list of (key, value) tuples rather than a dict, so the order of the entries is kept and a
// repeated key would keep both its values.
py::list pairs_of(const analyse::KeyValues& entries) {
    py::list out;
    // pybind11 decodes a plain std::string as UTF-8 and raises when that fails; as bytes, text in
    // any encoding gets through unchanged.
    for (const auto& [key, value] : entries)
        out.append(py::make_tuple(py::bytes(key), py::bytes(value)));
    return out;
}

// A chosen figure: {"value": v or None, "source": "producer" | "computed"}.
py::dict figure_of(const analyse::Figure& f) {
    py::dict d;
    // None keeps a missing figure apart from a real 0.0. Both arms are cast to py::object because
    // the conditional operator needs one common type.
    d["value"] = f.present ? py::object(py::float_(f.value)) : py::object(py::none());
    d["source"] = analyse::source_name(f.source);
    return d;
}

// The figures the analysis chose, by name.
py::dict chosen_of(const analyse::Analysis& a) {
    const analyse::ChosenFigures& c = a.chosen;
    py::dict d;
    // The keys are what Python callers look up and need not match the field names (print_time_s
    // becomes print_time, layer_count becomes layers). Values pass through without any change of
    // unit.
    d["print_time"] = figure_of(c.print_time_s);
    d["first_layer_time"] = figure_of(c.first_layer_time_s);
    d["filament_mm"] = figure_of(c.filament_mm);
    d["filament_cm3"] = figure_of(c.filament_cm3);
    d["filament_g"] = figure_of(c.filament_g);
    d["max_layer_z"] = figure_of(c.max_layer_z);
    // figure_of makes every value a Python float, so a count of 120 layers arrives here as 120.0.
    d["layers"] = figure_of(c.layer_count);
    d["layer_height"] = figure_of(c.layer_height);
    d["nozzle_temperature"] = figure_of(c.nozzle_temperature);
    d["bed_temperature"] = figure_of(c.bed_temperature);
    return d;
}

// The machine limits the time was computed with: the firmware they assume and,
// per limit, its value and where it came from.
py::dict limits_of(const analyse::MachineSetup& machine) {
    py::dict d;
    d["firmware"] = std::string(analyse::firmware_name(machine.firmware));
    for (size_t i = 0; i < analyse::LIMIT_FIELD_COUNT; ++i) {
        // The loop index serves both as the LimitField value and as the position in
        // machine.sources, so the enumerators must run from 0 to LIMIT_FIELD_COUNT - 1 in the
        // order of that array.
        const auto field = static_cast<analyse::LimitField>(i);
        py::dict entry;
        entry["value"] = analyse::limit_value(machine.limits, field);
        entry["source"] = std::string(analyse::source_name(machine.sources[i]));
        d[py::str(std::string(analyse::limit_name(field)))] = entry;
    }
    return d;
}

// The analysis as a dict of plain values; texts from the file stay bytes.
py::dict dict_of(const analyse::Analysis& a, bool binary) {
    const analyse::PrintFigures& f = a.figures;
    const analyse::Recognition& r = a.recognition;
    py::dict d;
    d["binary"] = binary;
    d["producer"] = py::bytes(r.producer());
    d["producer_name"] = py::bytes(r.producer_name);
    d["producer_version"] = py::bytes(r.producer_version);
    d["produced_on"] = py::bytes(r.produced_on);
    d["conventions"] = r.conventions;
    d["settings"] = pairs_of(r.settings);
    d["header"] = pairs_of(r.header);
    // This figure comes from a.figures, while the entry of the same name under "chosen" comes from
    // a.chosen with its source, so the two can differ for one file.
    d["filament_mm"] = f.filament_mm;
    d["filament_cm3"] = a.filament_cm3;
    d["filament_diameter"] = a.filament_diameter;
    d["filament_density"] = a.filament_density;
    d["filament_diameter_source"] = analyse::source_name(a.diameter_source);
    d["filament_per_extruder"] = a.chosen.filament_mm_per_extruder;
    d["filament_per_extruder_source"] = analyse::source_name(a.chosen.filament_per_extruder_source);
    d["chosen"] = chosen_of(a);
    d["layer_count"] = f.layer_count;
    d["max_layer_z"] = f.max_layer_z;
    d["first_layer_z"] = f.first_layer_z;
    d["first_nozzle_temperature"] = f.first_nozzle_temperature;
    d["first_bed_temperature"] = f.first_bed_temperature;
    d["tool_changes"] = f.tool_changes;
    d["print_time"] = f.print_time_s;
    d["first_layer_time"] = f.first_layer_time_s;
    d["move_count"] = f.move_count;
    d["line_count"] = f.line_count;
    d["limits"] = limits_of(a.machine);
    return d;
}

// What an analysis carries out of the stretch that runs without the GIL. It has no Python objects,
// so it can be filled there; `analysis` is turned into a dict only when `outcome` holds Success.
struct AnalysisRun {
    Outcome outcome;
    bool binary{false};
    analyse::Analysis analysis;
};

// A failed read of the input, with its errno when the stream saw one.
Outcome read_failure(int error) { return {EResult::ReadError, error, ConversionSide::source, false, false}; }

// Runs without the GIL, so it must touch no Python object. It opens the input, tells binary from
// ASCII, rewinds and runs the matching analysis; failures come back in the outcome.
AnalysisRun analyse_descriptor(int source) {
    AnalysisRun run;
    InputStream input;
    if (!input.open(source)) {
        run.outcome = read_failure(input.error());
        return run;
    }
    FILE* file = input.get();
    // Cleared so that an errno left by earlier work is not taken for the cause of a failed read
    // below.
    errno = 0;
    // Any result other than Success, a failed read included, sends the file down the ASCII path.
    run.binary = core::is_valid_binary_gcode(file, false, nullptr, 0) == EResult::Success;
    // The check above has read from the stream, and the analysis must start at byte 0. rewind also
    // clears the stream's error flag, so the ferror test below speaks of the analysis alone.
    std::rewind(file);
    const EResult result = run.binary ? convert::analyse_binary_file(*file, run.analysis)
                                      : convert::analyse_ascii_file(*file, run.analysis);
    // errno counts only when the stream's error flag is set. A ReadError without it, such as data
    // that ends too early, reports 0 instead of an unrelated errno.
    if (result == EResult::ReadError)
        run.outcome = read_failure(std::ferror(file) != 0 ? errno : 0);
    else
        run.outcome.result = result;
    return run;
}

// The conventions `source` lacks, or the read that failed.
Outcome missing_in(const SourceArgument& source, std::vector<std::string>& missing) {
    InputStream input;
    if (!source.open(input))
        return read_failure(input.error());
    // A failure that sets no errno is then reported with 0 rather than with a stale value.
    errno = 0;
    // False means that the read failed, not that conventions are missing: those are returned as
    // phrases in `missing`, along with true.
    if (!convert::missing_standard_conventions(*input.get(), missing))
        return read_failure(errno);
    return {};
}

} // namespace

// Two patterns are bound here. analyse and missing_conventions release the GIL themselves and
// build their Python results once it is held again; the two conversions leave that to
// convert_descriptors and convert_to_bytes, which also handle progress and cancelling.
void bind_analyse(py::module_& m) {
    m.def(
        "analyse",
        [](int source) {
            // Declared outside the inner block so that the result outlives it: the GIL is taken
            // back at the closing brace, before any dict or tuple is made.
            AnalysisRun run;
            {
                py::gil_scoped_release released;
                run = analyse_descriptor(source);
            }
            // Stays None unless the analysis succeeded, so partial figures never reach the caller.
            py::object figures = py::none();
            if (run.outcome.result == EResult::Success)
                figures = dict_of(run.analysis, run.binary);
            return py::make_tuple(run.outcome, figures);
        },
        "Analyses the G-code file open as descriptor `source` (read whole from its start; the\n"
        "descriptor stays open, its offset put back): ASCII G-code line by line, a binary file\n"
        "(recognised by its magic) over its decoded G-code blocks. Returns (outcome, figures): an\n"
        "Outcome and a dict of the figures (None on failure).",
        py::arg("source"));

    m.def(
        "to_binary_any_producer",
        [](const py::object& source, int target, const binarize::BinarizerConfig& given, unsigned threads,
           const py::object& progress, bool sync) {
            // A copy: the caller's object may change while the GIL is released.
            const binarize::BinarizerConfig config = checked(given);
            // The lambda may hold `config` by reference because this call returns only after the
            // conversion has ended.
            return convert_descriptors(SourceArgument(source), target, threads, sync, progress,
                                       [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                           return convert::from_any_ascii_to_binary(in, out, config, options);
                                       });
        },
        "Converts the G-code `source` (a descriptor or bytes, as to_binary takes them), from any\n"
        "producer, into the binary file open as descriptor `target`: the metadata holds the file's own figures where "
        "it has\n"
        "them and the analysis of its moves otherwise. Descriptors, outcome and sync as to_binary\n"
        "(the output is emptied first, so a refused standard attempt leaves nothing). Runs without\n"
        "the GIL.",
        py::arg("source"), py::arg("target"), py::arg("config"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("sync") = true);

    m.def(
        "to_binary_any_producer_bytes",
        [](const py::object& source, const binarize::BinarizerConfig& given, size_t capacity, unsigned threads,
           const py::object& progress, int spill) {
            const binarize::BinarizerConfig config = checked(given);
            // None in place of the bytes does not by itself mean failure: output that went to the
            // `spill` file also gives None, with a successful outcome. Output of 600 bytes under a
            // `capacity` of 1000 comes back as a bytes object cut to 600.
            return convert_to_bytes(SourceArgument(source), capacity, spill, threads, progress,
                                    [&config](FILE& in, FILE& out, const convert::ConversionOptions& options) {
                                        return convert::from_any_ascii_to_binary(in, out, config, options);
                                    });
        },
        "As to_binary_any_producer, the output made in bytes (or spilled) as to_binary_bytes makes it.",
        py::arg("source"), py::arg("config"), py::arg("capacity"), py::arg("threads") = 1,
        py::arg("progress") = py::none(), py::arg("spill") = -1);

    m.def(
        "missing_conventions",
        [](const py::object& given) {
            // Built while the GIL is held, since it takes a Python object, and declared outside
            // the inner block so that it is also destroyed with the GIL held.
            const SourceArgument source(given);
            std::vector<std::string> missing;
            Outcome outcome;
            {
                py::gil_scoped_release released;
                outcome = missing_in(source, missing);
            }
            // The outcome has to be looked at first: an empty list means that nothing is missing
            // only when the read succeeded.
            return py::make_tuple(outcome, missing);
        },
        "The comment conventions the standard conversion needs that the ASCII G-code `source` (a\n"
        "descriptor or bytes, as to_binary takes them) lacks, as English phrases (read as analyse\n"
        "reads). Returns (outcome, phrases).",
        py::arg("source"));
}

} // namespace zantic::native
