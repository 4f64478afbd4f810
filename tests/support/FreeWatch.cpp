/*
 * Passes blocks that are about to be freed to a single watcher through AddressSanitizer's free
 * hook, and without that sanitizer only reports that it cannot.
 */
#include "tests/support/FreeWatch.h"

#ifdef NIMO_ADDRESS_SANITIZER

#include <sanitizer/allocator_interface.h>

bool WatchFreedMemory(void (*watcher)(ByteSpan block))
{
    // Set by the first call alone, so a later call with another watcher fails the check below. As
    // a static it needs no capture, which lets the lambda become a plain function pointer.
    static void (*const installed)(ByteSpan) = watcher;
    const auto onFree = [](const volatile void* memory) {
        const auto* bytes = static_cast<const std::uint8_t*>(const_cast<const void*>(memory));
        installed({bytes, bytes ? __sanitizer_get_allocated_size(memory) : 0});
    };
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks([](auto...) {}, onFree) != 0;
    EXPECT_TRUE(hooked && installed == watcher);
    return true;
}

#else

bool WatchFreedMemory(void (* /*watcher*/)(ByteSpan block))
{
    return false;
}

#endif
