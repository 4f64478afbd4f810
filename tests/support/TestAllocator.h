#pragma once

#include "tests/support/Skip.h"

#include <cstddef>
#include <exception>

// Linked into a program, this replaces its global operator new and delete, and with them those of every library
// that shares its C++ runtime, so that a test can count the blocks that a thread holds or make allocations fail. Link
// it only into a program that needs it: there the sanitizers no longer tell the blocks of new from those of malloc.
// nimo_use_test_allocator links it, and under ThreadSanitizer with the C driver, whose runtime brings no operator new.

#ifdef _WIN32
inline constexpr bool kCanRefuseLibraryAllocations = false;
#else
inline constexpr bool kCanRefuseLibraryAllocations = true;
#endif

#define SKIP_WITHOUT_SHARED_ALLOCATOR()                                                                                \
    SKIP_UNLESS(kCanRefuseLibraryAllocations,                                                                          \
                "The library carries a C++ runtime of its own, which no allocator of a test reaches")

// The blocks that operator new has handed out on this thread, less those that operator delete has taken back there.
std::ptrdiff_t LiveBlocksOnThisThread() noexcept;

// While it lives, operator new throws std::bad_alloc, and its nothrow forms give null, on any thread where the
// condition holds. The condition runs inside operator new, so it must not call it. One at a time.
class RefusedAllocations
{
public:
    explicit RefusedAllocations(bool (*condition)() noexcept);

    // The same, with a condition that is given the size of the block asked for.
    explicit RefusedAllocations(bool (*condition)(std::size_t size) noexcept);
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
    ~RefusedAllocations();

    // Those refused so far.
    std::size_t Count() const noexcept;
};

// Whether this thread is inside a handler of such an exception. Rethrowing takes no memory from operator new.
template <class Exception>
bool IsHandling() noexcept
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
    {
        return false;
    }
    try
    {
        std::rethrow_exception(current);
    }
    catch (const Exception&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}
