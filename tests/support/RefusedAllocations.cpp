/*
 * Replaces the global operator new and delete outside Windows, so that a test can make allocations
 * fail while a RefusedAllocations lives. The constructor puts the test's condition into a shared
 * atomic, and the destructor takes it out again. Every form of operator new goes through Allocate,
 * which asks that condition first and counts a refusal, then turns to malloc or aligned_alloc. The
 * throwing forms turn its null into std::bad_alloc, while the nothrow forms pass it on.
 */
#include "tests/support/RefusedAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace
{

// Atomic, because operator new reads it on whichever thread allocates. Both atomics are
// constant-initialized, so they are ready even for allocations made by the constructors of other
// globals.
std::atomic<bool (*)() noexcept> Condition{nullptr};
std::atomic<std::size_t> Refused{0};

} // namespace

RefusedAllocations::RefusedAllocations(bool (*condition)() noexcept)
{
    if (!kCanRefuseLibraryAllocations)
    {
        throw std::logic_error("This test needs SKIP_WITHOUT_SHARED_ALLOCATOR");
    }
    // Claims the slot only if it is empty, in one step. A second instance throws here, and since
    // its constructor did not finish, its destructor never runs and the first one's condition
    // stays in place.
    bool (*expected)() noexcept = nullptr;
    if (!Condition.compare_exchange_strong(expected, condition))
    {
        throw std::logic_error("Allocations are refused already");
    }
    Refused = 0;
}

RefusedAllocations::~RefusedAllocations()
{
    Condition = nullptr;
}

std::size_t RefusedAllocations::Count() const noexcept
{
    return Refused;
}

// Windows keeps its own: there the library does not share them, and aligned blocks need a free of their own.
#ifndef _WIN32

namespace
{

bool IsRefused() noexcept
{
    // Loaded once, so that a destructor that clears the slot on another thread cannot turn the
    // pointer null between the test and the call.
    bool (*const condition)() noexcept = Condition.load();
    if (condition && condition())
    {
        ++Refused;
        return true;
    }
    return false;
}

// Null when refused or when there is no memory. Every block goes back with free, whatever its alignment.
void* Allocate(std::size_t size, std::align_val_t alignment = std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__})
{
    if (IsRefused())
    {
        return nullptr;
    }
    const auto align = static_cast<std::size_t>(alignment);
    // Alignments that malloc already meets take the short way. A larger one rounds the size up:
    // 100 bytes at an alignment of 64 become (100 + 63) / 64 * 64 = 128.
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    {
        // malloc(0) may return null, which the callers would take for a failure.
        return std::malloc(size == 0 ? 1 : size);
    }
    // A size that is a multiple of the alignment, as aligned_alloc asks.
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* AllocateOrThrow(std::size_t size, std::align_val_t alignment = std::align_val_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__})
{
    void* const block = Allocate(size, alignment);
    if (!block)
    {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateOrThrow(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateOrThrow(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size, alignment);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t /*size*/) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::align_val_t /*alignment*/) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::align_val_t /*alignment*/, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::align_val_t /*alignment*/, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}

#endif
