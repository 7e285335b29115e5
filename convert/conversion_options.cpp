// Progress reporting shared by both conversions: one callback per
// PROGRESS_STEP of input at most, and a cancel that sticks.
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
    if (callback && !callback(done, total))
        stopped = true;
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

} // namespace zantic::convert
