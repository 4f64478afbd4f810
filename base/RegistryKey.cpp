#include "base/RegistryKey.h"

#include "base/Text.h"
#include "base/Win32Error.h"

#include <cstring>

namespace lumo
{
namespace
{

// Opening a root with an empty path yields the root's own handle. The roots are small negative 32-bit numbers.
bool IsPredefined(HKEY key) noexcept
{
    const auto offset = reinterpret_cast<std::uintptr_t>(key) - reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT);
    constexpr std::uintptr_t kLastPredefined = 0x60; // HKEY_PERFORMANCE_NLSTEXT
    return offset <= kLastPredefined;
}

} // namespace

RegistryKey::RegistryKey(HKEY root, const std::wstring& subkey, std::uint32_t access)
{
    HKEY key = nullptr;
    if (const LSTATUS status = RegOpenKeyExW(root, subkey.c_str(), 0, access, &key))
    {
        THROW_WIN32(status, "lumo::RegistryKey::RegistryKey: cannot open " << subkey);
    }
    Key.Reset(key);
}

void RegistryKey::Close(HKEY key) noexcept
{
    if (const LSTATUS status = IsPredefined(key) ? ERROR_SUCCESS : RegCloseKey(key))
    {
        TRACE_ERROR("lumo::RegistryKey::~RegistryKey: RegCloseKey failed: " << Hex(status));
    }
}

bool RegistryKey::ValueExists(const wchar_t* name) const noexcept
{
    return RegQueryValueExW(Key.Get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

RegistryKey::Value RegistryKey::QueryValue(const wchar_t* name) const
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    const auto query = [&](BYTE* data) {
        if (const LSTATUS status = RegQueryValueExW(Key.Get(), name, nullptr, &type, data, &size))
        {
            THROW_WIN32(status, "lumo::RegistryKey::QueryValue: cannot read " << name);
        }
    };

    query(nullptr);
    if (size == 0)
    {
        THROW_WIN32(kErrorWrongSize, "lumo::RegistryKey::QueryValue: " << name << " has size 0");
    }
    Bytes data(size);
    query(data.data());
    data.resize(size);
    return {type, std::move(data)};
}

std::uint32_t RegistryKey::QueryDwordValue(const wchar_t* name) const
{
    const Value value = QueryValue(name);
    std::uint32_t number = 0;
    if (value.Type != REG_DWORD)
    {
        THROW_WIN32(kErrorWrongType, "lumo::RegistryKey::QueryDwordValue: " << name << " has type " << value.Type);
    }
    if (value.Data.size() != sizeof(number))
    {
        THROW_WIN32(kErrorWrongSize,
                    "lumo::RegistryKey::QueryDwordValue: " << name << " has size " << value.Data.size());
    }
    std::memcpy(&number, value.Data.data(), sizeof(number));
    return number;
}

std::wstring RegistryKey::QueryStringValue(const wchar_t* name) const
{
    const Value value = QueryValue(name);
    if (value.Type != REG_SZ)
    {
        THROW_WIN32(kErrorWrongType, "lumo::RegistryKey::QueryStringValue: " << name << " has type " << value.Type);
    }
    return BytesToString(value.Data);
}

} // namespace lumo
