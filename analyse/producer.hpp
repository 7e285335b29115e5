// Producer recognition: which program wrote a G-code file, and the settings
// and header figures it left in comments, by the conventions slicers use.
#pragma once

#include "analyse/producer_figures.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zantic::analyse {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Lines first..last (0-based, inclusive) of the input.
struct LineRange {
    uint64_t first;
    uint64_t last;
};

struct Recognition {
    std::string producer_name; // empty when no producer convention matched
    std::string producer_version;
    std::string produced_on;
    // Names of the conventions found, in the order of the convention tables.
    std::vector<std::string> conventions;
    std::string flavour;          // the ";FLAVOR:" value; empty when none
    std::vector<Family> families; // the producer families whose figures were read
    Statements stated;            // the figures the producer states
    KeyValues header;             // the slicer's header entries (figures it computed)
    KeyValues settings;           // the slicer's settings, in file order
    // Lines whose content is in the fields above; the lenient conversion
    // leaves them out of the G-code. Ascending and disjoint.
    std::vector<LineRange> consumed;

    // "<name> <version>", or "Unknown".
    std::string producer() const;
    // The first value of `key` (compared without case) among the settings,
    // then the header; null when absent.
    const std::string* find(std::string_view key) const;
};

class ProducerRecognizer {
public:
    ProducerRecognizer();
    ~ProducerRecognizer();

    // The next line of the input, without its line end.
    void feed_line(std::string_view line);

    // Ends the input and returns what was recognised.
    Recognition finish();

    // For a conversion that leaves the consumed lines out while the lines
    // are still being fed. Lines [0, settled_lines()) of those fed are
    // settled: the ones among them that finish() will list as consumed are
    // those of claimed(), and early_claims(). 0 until
    // the producer line and the leading header are decided (after the lines
    // a producer line may stand in, and a command); then it grows with the
    // lines fed, held back from the start of a trailing run that may yet
    // end the input.
    uint64_t settled_lines() const;
    // The lines consumed as they were read (section and prefixed lines), in
    // ascending, disjoint ranges; the last one may still grow.
    const std::vector<LineRange>& claimed() const;
    // Once settled_lines() is above 0: the producer line and the leading
    // header lines that finish() will list as consumed.
    std::vector<uint64_t> early_claims() const;

    // The ";FLAVOR:" value among the lines so far; empty when none.
    const std::string& flavour() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zantic::analyse
