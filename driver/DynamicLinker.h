#pragma once

#include "base/Object.h"
#include "base/Ownership.h"

#include <winscard.h>

bool IsWindows8OrLater();

// The two PC/SC calls that came with Windows 8. Importing them would keep the library from loading on older systems.
class NimoDynamicLinker : public lumo::Object
{
public:
    using GetDeviceTypeIdFunction = LONG(WINAPI*)(SCARDCONTEXT context, const wchar_t* reader, DWORD* type);
    using GetReaderIconFunction = LONG(WINAPI*)(SCARDCONTEXT context, const wchar_t* reader, BYTE* icon, DWORD* size);

    void Load() noexcept;

    // A call that is still running comes to no harm: our own imports keep the module mapped.
    void Unload() noexcept;

    // Null where the system lacks the call.
    GetDeviceTypeIdFunction GetDeviceTypeId = nullptr;
    GetReaderIconFunction GetReaderIcon = nullptr;

private:
    template <class Function>
    void Bind(Function& function, const char* name) noexcept;

    lumo::UniqueModule Module;
};
