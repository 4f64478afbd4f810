#include "base/Ownership.h"

namespace lumo
{

void CloseKernelHandle(HANDLE handle) noexcept
{
    CloseHandle(handle);
}

void CloseModule(HMODULE module) noexcept
{
    FreeLibrary(module);
}

} // namespace lumo
