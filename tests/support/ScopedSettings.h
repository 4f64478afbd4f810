#pragma once

#include "base/Win32.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Gives a test its own values under the driver's registry key; at first there is not even the key. The driver keeps
// what it has read until it is unloaded, so set them before it is loaded.
//
// For as long as one of these lives, the process has a private and empty HKEY_LOCAL_MACHINE, in which new keys must be
// volatile. Instances that overlap share it. The driver may only read its key there, as a user without administrator
// rights. For the test's own thread only.
class ScopedSettings
{
public:
    static constexpr const wchar_t* kKeyPath = LR"(SOFTWARE\Valdane\Ostra Client\SmartCard)";

    ScopedSettings();
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    ~ScopedSettings();

    // As REG_DWORD, as REG_SZ with its terminator, and as anything at all.
    void Set(const wchar_t* name, std::uint32_t number);
    void Set(const wchar_t* name, std::wstring_view text);
    void Set(const wchar_t* name, DWORD type, std::vector<std::uint8_t> data);
};
