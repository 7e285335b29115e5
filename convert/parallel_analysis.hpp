// The G-code analyser in three stages on threads of their own: the text is
// cut into pieces of whole lines, each piece is parsed into the commands it
// holds on any of the parsing workers (GCodeAnalyser::parse); the pieces are
// applied to the one analyser in text order on the calling thread
// (GCodeAnalyser::apply), which follows the modal state and the sums as
// feeding it the text would and hands its planner's work on (PlannerSteps);
// one planning worker does that work on the analyser's planner, piece after
// piece. The figures are the same, bit for bit, for every thread count and
// every way the text is handed in: the same operations run on the same
// values in the same order, only on other threads.
//
// The plain rule it must equal: analyser.feed_text(text) for each piece of
// text handed in, in order. Pieces are cut at LineSplitter::whole_lines, so a
// splitter starting afresh on a piece gives the lines the analyser's own
// splitter would; the text's last piece takes a rest without a line end as
// its last line, as GCodeAnalyser::finish does.
//
// Memory: at most MAX_PARSERS * TASKS_PER_WORKER pieces (of PIECE_BYTES and
// their commands) and PLANS_IN_FLIGHT pieces' planner steps are in flight;
// their buffers are reused. A line longer
// than a piece makes its piece that long, as the analyser's own carry would.
#pragma once

#include "analyse/gcode_analyser.hpp"
#include "convert/ordered_workers.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantic::convert {

class ParallelAnalysis {
public:
    // Text of about this many bytes per piece: long enough that handing a
    // piece to a worker costs nothing beside parsing it, short enough that
    // the pieces in flight take a few MB.
    static constexpr size_t PIECE_BYTES = size_t{256} << 10;

    // Parsing workers at most: parsing takes about 1.3 times the time of the
    // applying and the planning, the slower of which sets the pace, so more
    // workers would only stand in the way of the conversion's own threads.
    static constexpr unsigned MAX_PARSERS = 4;
    // Pieces whose planner steps wait for or run on the planning worker:
    // enough that neither stage waits for the other while the machine gives
    // one of them less time for a while.
    static constexpr size_t PLANS_IN_FLIGHT = 16;

    // Feeds `analyser`, which must outlive this. With `threads` of 1 (or
    // none) the text goes to it directly.
    ParallelAnalysis(analyse::GCodeAnalyser& analyser, unsigned threads, size_t piece_bytes = PIECE_BYTES);

    // The analyser plans for itself again (after a failure, its figures are
    // of no use).
    ~ParallelAnalysis() { analyser.plan_into(nullptr); }

    ParallelAnalysis(const ParallelAnalysis&) = delete;
    ParallelAnalysis& operator=(const ParallelAnalysis&) = delete;

    // The next part of the text; a line may continue in the next call.
    void feed(std::string_view text);

    // The end of the text: every piece is applied. The analyser's finish()
    // follows.
    void finish();

private:
    struct Parse {
        std::string text;
        bool last{false};
        analyse::ParsedLines parsed;
        void run() {
            analyse::GCodeAnalyser::parse(text, last, parsed);
            text.clear();
        }
    };

    // One piece's planner steps, done on the analyser's planner.
    struct Plan {
        analyse::PlannerSteps steps;
        analyse::Planner* planner{nullptr};
        void run() { steps.run(*planner); }
    };

    void submit(size_t cut, bool last);
    void apply_oldest();

    analyse::GCodeAnalyser& analyser;
    const size_t piece_bytes;
    std::optional<OrderedWorkers<Parse>> workers; // none: the text goes to the analyser directly
    std::string pending;                          // text not yet in a piece
    size_t searched{0};                           // pending holds no cut before this
    std::vector<Parse> spare;                     // applied pieces, whose buffers the next ones take
    std::optional<OrderedWorkers<Plan>> planning; // one worker: the steps run in order
    std::vector<Plan> spare_plans;
};

} // namespace zantic::convert
