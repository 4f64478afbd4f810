#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "base/Ownership.h"

#include <cstdint>
#include <string>

namespace lumo
{

// One open registry key. All failures are traced and thrown as Win32Error, and leave the key usable.
class RegistryKey : public Object
{
public:
    // Our own codes, beside those of the registry.
    static constexpr std::uint32_t kErrorWrongSize = 0x20002711;
    static constexpr std::uint32_t kErrorWrongType = 0x20002712;

    struct Value
    {
        std::uint32_t Type;
        Bytes Data;
    };

    RegistryKey(HKEY root, const std::wstring& subkey, std::uint32_t access);

    bool ValueExists(const wchar_t* name) const noexcept;
    Value QueryValue(const wchar_t* name) const;
    std::uint32_t QueryDwordValue(const wchar_t* name) const;

    // The text up to its first NUL, or to the end of the data if it has none.
    std::wstring QueryStringValue(const wchar_t* name) const;

private:
    static void Close(HKEY key) noexcept;

    Unique<HKEY, Close> Key;
};

} // namespace lumo
