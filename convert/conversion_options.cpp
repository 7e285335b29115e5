// Progress reporting shared by the conversions: one callback per
// PROGRESS_STEP of input at most, and a cancel that sticks; and the close
// every conversion ends with; the bound on the packed G-code a conversion
// holds.
#include "convert/conversion_options.hpp"

#include <algorithm>

namespace zantic::convert {

bool ProgressReporter::call(uint64_t done) {
    if (stopped)
        return false;
    // Progress never goes back, and never past the total (a file that grows
    // while it is read is reported as full, not beyond).
    done = std::max(last, std::min(done, total));
    last = done;
    reported = true;
    if (!callback)
        return true;
    if (gate != nullptr)
        gate->hold();
    if (!callback(done, total))
        stopped = true;
    else if (gate != nullptr)
        gate->release();
    return !stopped;
}

bool ProgressReporter::report(uint64_t done) {
    if (stopped)
        return false;
    if (reported && done < last + PROGRESS_STEP)
        return true;
    return call(done);
}

bool ProgressReporter::finish() { return call(total); }

uint64_t held_output_limit(const ConversionOptions& options, unsigned threads) {
    if (options.held_output_limit != 0)
        return options.held_output_limit;
    return std::min<uint64_t>(HELD_OUTPUT_PER_THREAD * std::max(threads, 1u), MAX_HELD_OUTPUT);
}

long size_from(FILE& file, long entry) {
    if (std::fseek(&file, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(&file);
    if (end < 0 || std::fseek(&file, entry, SEEK_SET) != 0)
        return -1;
    return end < entry ? 0 : end - entry;
}

ConversionOutcome finish_output(FILE& outfile, ConversionOutcome outcome, ProgressReporter& progress) {
    const bool flushed = std::fflush(&outfile) == 0;
    if (outcome.result == core::EResult::Success && !flushed)
        outcome.result = core::EResult::WriteError;
    if (outcome.result == core::EResult::Success)
        progress.finish();
    return outcome;
}

} // namespace zantic::convert
