// The peak of memory held through the allocator while a fuzz target runs one
// step, so that a target can assert that a reader's memory is bounded by
// constants (or by its input), not by a size field.
//
// Counted: every operator new and, in sanitizer builds, every malloc too
// (zlib's state included), through the sanitizer's allocation hooks; in
// other builds the global operator new and delete are replaced instead, and
// malloc is not seen. Threads share one count.
#pragma once

#include <cstddef>

namespace zantic::fuzz {

// Measures from its construction: peak() is the most bytes held at once
// above what was held then. Meters do not nest.
class AllocationMeter {
public:
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    size_t peak() const;
};

} // namespace zantic::fuzz
