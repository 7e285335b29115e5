// Progress reporting shared by the conversions: one callback per
// PROGRESS_STEP of input at most, and a cancel that sticks; and the close
// every conversion ends with.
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
