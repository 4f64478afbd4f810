#include "standin/posix/Internal.h"

#include <algorithm>
#include <cstdlib>

using namespace standin::posix;

namespace
{

// Their addresses tell which allocator a block came from; the first is also the heap's handle.
char ProcessHeap;
char LocalHeap;

// Precedes each block.
struct alignas(std::max_align_t) Header
{
    const void* Heap;
    std::size_t Size;
};

void* Allocate(const void* heap, std::size_t size, bool zeroed)
{
    auto* header = size < PTRDIFF_MAX ? static_cast<Header*>(std::malloc(sizeof(Header) + size)) : nullptr;
    if (!header)
    {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    *header = {heap, size};
    constexpr int kGarbage = 0xCD;
    return std::memset(header + 1, zeroed ? 0 : kGarbage, size);
}

// Null unless the block came from that heap.
Header* HeaderOf(const void* heap, void* memory)
{
    Header* header = memory ? static_cast<Header*>(memory) - 1 : nullptr;
    return header && header->Heap == heap ? header : nullptr;
}

bool Free(const void* heap, void* memory)
{
    Header* header = HeaderOf(heap, memory);
    const bool known = header || !memory;
    std::free(header);
    return known;
}

} // namespace

HANDLE GetProcessHeap()
{
    const PlatformCall platform;
    return &ProcessHeap;
}

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    const PlatformCall platform;
    if (heap != &ProcessHeap || (flags & ~HEAP_ZERO_MEMORY) != 0)
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    return Allocate(heap, size, flags == HEAP_ZERO_MEMORY);
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* memory, SIZE_T size)
{
    const PlatformCall platform;
    Header* old = HeaderOf(heap, memory);
    void* moved = old ? HeapAlloc(heap, flags, size) : Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (moved)
    {
        std::memcpy(moved, memory, std::min(size, old->Size));
        std::free(old);
    }
    return moved;
}

SIZE_T HeapSize(HANDLE heap, DWORD flags, const void* memory)
{
    const PlatformCall platform;
    const Header* header = HeaderOf(heap, const_cast<void*>(memory));
    return header && flags == 0 ? header->Size : static_cast<SIZE_T>(-1);
}

BOOL HeapFree(HANDLE heap, DWORD flags, void* memory)
{
    const PlatformCall platform;
    return heap == &ProcessHeap && flags == 0 && Free(heap, memory) ? TRUE : Fail(ERROR_INVALID_PARAMETER, FALSE);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T size)
{
    const PlatformCall platform;
    if (flags != LMEM_FIXED && flags != LPTR)
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    return Allocate(&LocalHeap, size, flags == LPTR);
}

HLOCAL LocalFree(HLOCAL memory)
{
    const PlatformCall platform;
    return Free(&LocalHeap, memory) ? nullptr : Fail(ERROR_INVALID_HANDLE, memory);
}
