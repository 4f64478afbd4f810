/*
 * Loads WinSCard.dll at run time and looks up two exports by name; a failure is traced and never
 * thrown.
 */
#include "driver/DynamicLinker.h"

#include "base/Trace.h"

bool IsWindows8OrLater()
{
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // Version 6.1 fails, 6.2 passes, and 10.0 passes by its major number alone.
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) &&
           (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2));
}

void NimoDynamicLinker::Load() noexcept
{
    if (Module)
    {
        return;
    }
    Module.Reset(LoadLibraryW(L"WinSCard.dll"));
    if (!Module)
    {
        const DWORD error = GetLastError();
        TRACE_ERROR("Cannot load WinSCard.dll: " << lumo::Hex(error));
        return;
    }
    Bind(GetDeviceTypeId, "SCardGetDeviceTypeIdW");
    Bind(GetReaderIcon, "SCardGetReaderIconW");
}

void NimoDynamicLinker::Unload() noexcept
{
    Module.Reset();
}

template <class Function>
void NimoDynamicLinker::Bind(Function& function, const char* name) noexcept
{
    // On an older system the export is expected to be missing, so the pointer is left alone and no
    // error is traced.
    if (!IsWindows8OrLater())
    {
        return;
    }
    function = lumo::GetExport<Function>(Module, name);
    if (!function)
    {
        const DWORD error = GetLastError();
        TRACE_ERROR("WinSCard.dll has no " << name << ": " << lumo::Hex(error));
    }
}
