// The G-code analyser with its parsing on worker threads (see the header).
#include "convert/parallel_analysis.hpp"

#include <algorithm>
#include <utility>

namespace zantic::convert {

ParallelAnalysis::ParallelAnalysis(analyse::GCodeAnalyser& analyser, unsigned threads, size_t piece_bytes)
    : analyser(analyser), piece_bytes(std::max<size_t>(piece_bytes, 1)) {
    if (threads > 1) {
        const unsigned parsers = std::min(threads, MAX_PARSERS);
        workers.emplace(parsers, parsers * TASKS_PER_WORKER);
        planning.emplace(1, PLANS_IN_FLIGHT);
    }
}

void ParallelAnalysis::feed(std::string_view text) {
    if (!workers) {
        analyser.feed_text(text);
        return;
    }
    pending.append(text.data(), text.size());
    while (pending.size() >= piece_bytes) {
        // A cut within the first piece_bytes; else the first cut after them
        // (a line longer than a piece), looked for once in each byte.
        const std::string_view view(pending);
        size_t cut = analyse::LineSplitter::whole_lines(view.substr(0, piece_bytes));
        if (cut == 0 && pending.size() > piece_bytes) {
            const size_t from = std::max(searched, piece_bytes);
            const size_t found = analyse::LineSplitter::whole_lines(view.substr(from));
            cut = found > 0 ? from + found : 0;
        }
        if (cut == 0) {
            // A CR in the last byte may yet be a cut, once a byte follows it.
            searched = pending.size() - 1;
            return;
        }
        submit(cut, false);
    }
}

void ParallelAnalysis::finish() {
    if (!workers)
        return;
    if (!pending.empty())
        submit(pending.size(), true);
    while (!workers->empty())
        apply_oldest();
    while (!planning->empty())
        planning->take();
}

// The first `cut` bytes of the pending text become a piece.
void ParallelAnalysis::submit(size_t cut, bool last) {
    while (workers->full())
        apply_oldest();
    Parse task;
    if (!spare.empty()) {
        task = std::move(spare.back());
        spare.pop_back();
    }
    // The piece takes the pending buffer and the pending text the piece's.
    task.text.swap(pending);
    pending.assign(task.text, cut, std::string::npos);
    task.text.resize(cut);
    task.last = last;
    searched = 0;
    workers->submit(std::move(task));
}

// The oldest piece applied, its planner steps handed to the planning worker.
void ParallelAnalysis::apply_oldest() {
    Parse task = workers->take();
    if (planning->full())
        spare_plans.push_back(planning->take());
    Plan plan;
    if (!spare_plans.empty()) {
        plan = std::move(spare_plans.back());
        spare_plans.pop_back();
    }
    plan.steps.clear();
    plan.planner = &analyser.planner();
    analyser.plan_into(&plan.steps);
    analyser.apply(task.parsed);
    analyser.plan_into(nullptr);
    planning->submit(std::move(plan));
    spare.push_back(std::move(task));
}

} // namespace zantic::convert
