// Fuzz target: the G-code analyser and the producer recognition on any text,
// and the analysis of whole files.
//
// A leading byte picks the entry point:
//   0 GCodeAnalyser fed the text at once and in pieces of the next byte's
//     size; ProgramAnalyser over the lines, then the figures as text
//   1 analyse_ascii_file over a stream of the text
//   2 analyse_binary_file over a stream of the bytes
// Properties: the figures do not depend on how the text is cut into pieces;
// counts are consistent (no more moves than lines, no more layers than
// moves); the recognised line ranges are ascending, disjoint and inside the
// input; every figure chosen for storing is finite, and none of the amounts
// (time, filament, layers) is negative.
#include "analyse/analysis.hpp"
#include "convert/file_analysis.hpp"
#include "fuzz/fuzz_input.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

namespace {

using namespace zantic;

// Field by field, doubles by their bits, so that NaN equals NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_figures(const analyse::PrintFigures& a, const analyse::PrintFigures& b) {
    return same_bits(a.filament_mm, b.filament_mm) && a.layer_count == b.layer_count &&
           same_bits(a.max_layer_z, b.max_layer_z) && same_bits(a.first_layer_z, b.first_layer_z) &&
           same_bits(a.first_nozzle_temperature, b.first_nozzle_temperature) &&
           same_bits(a.first_bed_temperature, b.first_bed_temperature) && a.tool_changes == b.tool_changes &&
           same_bits(a.print_time_s, b.print_time_s) && same_bits(a.first_layer_time_s, b.first_layer_time_s) &&
           a.move_count == b.move_count && a.line_count == b.line_count;
}

void check_figures(const analyse::PrintFigures& figures) {
    FUZZ_CHECK(figures.move_count <= figures.line_count);
    FUZZ_CHECK(figures.layer_count <= figures.move_count);
    FUZZ_CHECK(figures.tool_changes <= figures.line_count);
}

void check_chosen(const analyse::ChosenFigures& c) {
    for (const analyse::Figure* f :
         {&c.print_time_s, &c.first_layer_time_s, &c.filament_mm, &c.filament_cm3, &c.filament_g, &c.max_layer_z,
          &c.layer_count, &c.layer_height, &c.nozzle_temperature, &c.bed_temperature})
        FUZZ_CHECK(!f->present || std::isfinite(f->value));
    for (const analyse::Figure* f : {&c.print_time_s, &c.filament_mm, &c.filament_cm3, &c.layer_count})
        FUZZ_CHECK(!f->present || f->value >= 0);
}

void check_recognition(const analyse::Recognition& recognition, uint64_t line_count) {
    uint64_t next_free = 0;
    for (const analyse::LineRange& range : recognition.consumed) {
        FUZZ_CHECK(range.first >= next_free && range.first <= range.last && range.last < line_count);
        next_free = range.last + 1;
    }
}

void check_text(fuzz::FuzzInput& input) {
    const size_t piece = 1 + input.take_byte();
    const std::string_view text = input.rest_text();

    analyse::GCodeAnalyser whole;
    whole.feed_text(text);
    const analyse::PrintFigures figures = whole.finish();
    check_figures(figures);
    analyse::GCodeAnalyser pieces;
    for (size_t at = 0; at < text.size(); at += piece)
        pieces.feed_text(text.substr(at, piece));
    FUZZ_CHECK(same_figures(pieces.finish(), figures));

    analyse::ProgramAnalyser program;
    uint64_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
        const size_t lf = text.find('\n', at);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        program.feed_line(text.substr(at, end - at));
        at = end + 1;
    }
    analyse::Analysis analysis = program.finish();
    analyse::complete_analysis(analysis);
    check_recognition(analysis.recognition, lines);
    check_chosen(analysis.chosen);
    analyse::format_duration(analysis.figures.print_time_s);
    analyse::format_duration(analysis.figures.first_layer_time_s);
    analyse::format_length(analysis.figures.filament_mm);
    analyse::format_length(analysis.filament_cm3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const unsigned choice = input.take_choice(3);
    if (choice == 0) {
        check_text(input);
        return 0;
    }
    fuzz::MemoryInput file(input.rest(), input.rest_size());
    analyse::Analysis analysis;
    const core::EResult result = choice == 1 ? convert::analyse_ascii_file(*file.file(), analysis)
                                             : convert::analyse_binary_file(*file.file(), analysis);
    if (result == core::EResult::Success) {
        check_figures(analysis.figures);
        check_chosen(analysis.chosen);
    }
    return 0;
}
