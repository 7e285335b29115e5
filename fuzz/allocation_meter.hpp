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

// The most a reader may hold for `input_size` bytes of input: `fixed` (its
// buffers and pieces, constants of the reader) plus a few times the most the
// input could decode to (deflate expands at most 1032 times, MeatPack text
// is at most 4 times its stream). No size field enters it, so a reader that
// allocates what a header declares instead of what the input holds breaks it.
inline size_t input_bound(size_t fixed, size_t input_size) {
    constexpr size_t DEFLATE_RATIO = 1032;
    constexpr size_t MEATPACK_RATIO = 4;
    constexpr size_t COPIES = 4; // the text, its filtered copy, a stage, slack
    return fixed + COPIES * MEATPACK_RATIO * DEFLATE_RATIO * input_size;
}

} // namespace zantic::fuzz
