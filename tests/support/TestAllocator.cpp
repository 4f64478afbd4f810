/*
 * Replaces the global operator new and delete to count the live blocks of each thread and to
 * refuse allocations on demand. A RefusedAllocations first claims the one Refusing flag, then
 * stores its condition in the slot for its kind. Allocate and AllocateAligned ask the conditions
 * before they take memory, and add to the thread's count when they get a block; Free subtracts
 * again. The throwing forms turn a null into std::bad_alloc, the nothrow forms return it. The
 * aligned forms are replaced only outside Windows.
 */
#include "tests/support/TestAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace
{

std::atomic<bool (*)() noexcept> Condition{nullptr};
std::atomic<bool (*)(std::size_t) noexcept> SizeCondition{nullptr};
// Tells whether an instance lives, whichever of the two slots it uses. Looking at one slot alone
// would miss an instance that filled the other.
std::atomic<bool> Refusing{false};
std::atomic<std::size_t> Refused{0};
// Signed, because a block may be freed on another thread than the one that allocated it: the first
// then keeps 1 too many, and the other can fall to -1.
thread_local std::ptrdiff_t LiveBlocks = 0;

} // namespace

namespace
{

void BeginRefusing()
{
    if (!kCanRefuseLibraryAllocations)
    {
        throw std::logic_error("This test needs SKIP_WITHOUT_SHARED_ALLOCATOR");
    }
    // Sets the flag and learns its old value in one step, so of two instances that start together
    // just one gets through.
    if (Refusing.exchange(true))
    {
        throw std::logic_error("Allocations are refused already");
    }
    Refused = 0;
}

} // namespace

RefusedAllocations::RefusedAllocations(bool (*condition)() noexcept)
{
    // Must come before the condition is stored: when it throws, the condition of the living
    // instance has not been overwritten, and no destructor runs to clear it.
    BeginRefusing();
    Condition = condition;
}

RefusedAllocations::RefusedAllocations(bool (*condition)(std::size_t size) noexcept)
{
    BeginRefusing();
    SizeCondition = condition;
}

RefusedAllocations::~RefusedAllocations()
{
    // Both slots are emptied before the flag is given up. In the other order, a new instance could
    // store its condition in between and have it wiped here.
    Condition = nullptr;
    SizeCondition = nullptr;
    Refusing = false;
}

std::size_t RefusedAllocations::Count() const noexcept
{
    return Refused;
}

std::ptrdiff_t LiveBlocksOnThisThread() noexcept
{
    return LiveBlocks;
}

namespace
{

bool IsRefused(std::size_t size) noexcept
{
    bool (*const condition)() noexcept = Condition.load();
    bool (*const sizeCondition)(std::size_t) noexcept = SizeCondition.load();
    // A condition runs on the allocating thread, inside operator new, so one that allocated would
    // come back here without end.
    if ((condition && condition()) || (sizeCondition && sizeCondition(size)))
    {
        ++Refused;
        return true;
    }
    return false;
}

// Null when refused or when there is no memory.
void* Allocate(std::size_t size) noexcept
{
    if (IsRefused(size))
    {
        return nullptr;
    }
    // Asks for at least one byte, since malloc(0) may return null and that would look like a
    // failure.
    void* const block = std::malloc(size == 0 ? 1 : size);
    LiveBlocks += block ? 1 : 0;
    return block;
}

void* AllocateOrThrow(std::size_t size)
{
    void* const block = Allocate(size);
    if (!block)
    {
        throw std::bad_alloc();
    }
    return block;
}

// Every block goes back with free, whatever its alignment.
void Free(void* block) noexcept
{
    // Deleting null is allowed and must not lower the count, as no block was counted for it.
    if (block)
    {
        --LiveBlocks;
        std::free(block);
    }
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

void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}

void operator delete(void* block) noexcept
{
    Free(block);
}

void operator delete[](void* block) noexcept
{
    Free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::size_t /*size*/) noexcept
{
    Free(block);
}

void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept
{
    Free(block);
}

void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept
{
    Free(block);
}

// Windows keeps its aligned forms, since an aligned block needs a free of its own there.
#ifndef _WIN32

namespace
{

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    const auto align = static_cast<std::size_t>(alignment);
    // Allocate asks the conditions itself, so this branch leaves before the check below; otherwise
    // one request could be asked about and counted twice. Beyond it, 40 bytes at an alignment of
    // 32 become (40 + 31) / 32 * 32 = 64.
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    {
        return Allocate(size);
    }
    if (IsRefused(size))
    {
        return nullptr;
    }
    // A size that is a multiple of the alignment, as aligned_alloc asks.
    void* const block = std::aligned_alloc(align, (size + align - 1) / align * align);
    LiveBlocks += block ? 1 : 0;
    return block;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    void* const block = AllocateAligned(size, alignment);
    if (!block)
    {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*unused*/) noexcept
{
    return AllocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*unused*/) noexcept
{
    return AllocateAligned(size, alignment);
}

void operator delete(void* block, std::align_val_t /*alignment*/) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept
{
    Free(block);
}

void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept
{
    Free(block);
}

void operator delete(void* block, std::align_val_t /*alignment*/, const std::nothrow_t& /*unused*/) noexcept
{
    Free(block);
}

void operator delete[](void* block, std::align_val_t /*alignment*/, const std::nothrow_t& /*unused*/) noexcept
{
    Free(block);
}

#endif
