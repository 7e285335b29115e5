// Replaces the global operator new and delete of a program with the
// program's own allocate and release, for the tests and fuzz targets that
// watch allocations. Included by exactly one source file of the program,
// which defines the two functions declared here.
#pragma once

#include <cstddef>
#include <new>

namespace zantic::test {

// Memory for a request of `size` bytes (0 included); throws std::bad_alloc
// when there is none.
void* replaced_allocate(std::size_t size);

// Gives back memory from replaced_allocate; does nothing for nullptr.
void replaced_release(void* p) noexcept;

} // namespace zantic::test

void* operator new(std::size_t size) { return zantic::test::replaced_allocate(size); }
void* operator new[](std::size_t size) { return zantic::test::replaced_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zantic::test::replaced_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zantic::test::replaced_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { zantic::test::replaced_release(p); }
void operator delete[](void* p) noexcept { zantic::test::replaced_release(p); }
void operator delete(void* p, std::size_t) noexcept { zantic::test::replaced_release(p); }
void operator delete[](void* p, std::size_t) noexcept { zantic::test::replaced_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zantic::test::replaced_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zantic::test::replaced_release(p); }
