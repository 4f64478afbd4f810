// The MinGW runtime in this library takes a thread-local slot on first use and never frees it. The slots belong to the
// host and there are only 1088, so a host that kept loading the driver anew would run out, and the runtime would then
// abort it. The linker sends the runtime's call here (see CMakeLists.txt), and the slot is freed with the library.

#include "base/Win32.h"

namespace
{

using TlsAllocFunction = DWORD(WINAPI*)();

DWORD RuntimeSlot = TLS_OUT_OF_INDEXES;

} // namespace

extern TlsAllocFunction SystemTlsAlloc asm("__real___imp_TlsAlloc");

constinit TlsAllocFunction RuntimeTlsAlloc asm("__wrap___imp_TlsAlloc") = []() -> DWORD {
    return RuntimeSlot = SystemTlsAlloc();
};

// The lowest priority that is not reserved, so that this runs after every other destructor.
[[gnu::destructor(101)]] static void FreeRuntimeSlot()
{
    if (RuntimeSlot != TLS_OUT_OF_INDEXES)
    {
        TlsFree(RuntimeSlot);
    }
}
