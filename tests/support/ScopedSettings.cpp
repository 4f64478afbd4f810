#include "tests/support/ScopedSettings.h"

#include <stdexcept>
#include <string>
#include <utility>

#ifdef _WIN32
#include <sddl.h>
#else
#include "standin/posix/Control.h"
#endif

namespace
{

int Instances = 0;
HKEY PrivateMachine = nullptr;

// Test programs run side by side in one Wine prefix.
std::wstring PrivateMachinePath()
{
    return LR"(Software\NimoTests)" + std::to_wstring(GetCurrentProcessId());
}

void Check(LSTATUS status, const std::string& call)
{
    if (status != ERROR_SUCCESS)
    {
        throw std::runtime_error(call + " failed with " + std::to_string(status));
    }
}

HKEY CreateKey(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    Check(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
          "RegCreateKeyExW");
    return key;
}

#ifdef _WIN32

// The driver's key, open for writing since before everyone could only read it. Windows checks the rights as a key is
// opened, so this handle stays good for writing.
HKEY SettingsKey = nullptr;

void AllowOnly(HKEY key, const wchar_t* access)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(access, SDDL_REVISION_1, &security, nullptr))
    {
        throw std::runtime_error("ConvertStringSecurityDescriptorToSecurityDescriptorW failed with " +
                                 std::to_string(GetLastError()));
    }
    const LSTATUS status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, security);
    LocalFree(security);
    Check(status, "RegSetKeySecurity");
}

// Everyone else, the driver included, may only read the key, as a user without administrator rights.
LSTATUS SetValue(const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& data, DWORD size)
{
    if (!SettingsKey)
    {
        SettingsKey = CreateKey(HKEY_LOCAL_MACHINE, ScopedSettings::kKeyPath);
        AllowOnly(SettingsKey, L"D:P(A;;KR;;;WD)");
    }
    return RegSetValueExW(SettingsKey, name, 0, type, data.data(), size);
}

// Else the key could not be deleted.
void CloseSettingsKey()
{
    if (SettingsKey)
    {
        AllowOnly(SettingsKey, L"D:P(A;;KA;;;WD)");
        RegCloseKey(std::exchange(SettingsKey, nullptr));
    }
}

#else

// Our own Win32 layer gives RegOpenKeyExW no more than reading under HKEY_LOCAL_MACHINE, as Windows does to a user
// without administrator rights. It counts open handles, so none may stay open.
LSTATUS SetValue(const wchar_t* name, DWORD type, const std::vector<std::uint8_t>& data, DWORD size)
{
    const standin::posix::AdministratorRights administrator;
    const HKEY key = CreateKey(HKEY_LOCAL_MACHINE, ScopedSettings::kKeyPath);
    const LSTATUS status = RegSetValueExW(key, name, 0, type, data.data(), size);
    RegCloseKey(key);
    return status;
}

void CloseSettingsKey() {}

#endif

void AppendLittleEndian(std::vector<std::uint8_t>& data, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
    {
        data.push_back(static_cast<std::uint8_t>(value >> 8 * i));
    }
}

} // namespace

ScopedSettings::ScopedSettings()
{
    if (Instances == 0)
    {
        // A program that crashed may have left its key behind under the same process number.
        RegDeleteTreeW(HKEY_CURRENT_USER, PrivateMachinePath().c_str());
        PrivateMachine = CreateKey(HKEY_CURRENT_USER, PrivateMachinePath().c_str());
        Check(RegOverridePredefKey(HKEY_LOCAL_MACHINE, PrivateMachine), "RegOverridePredefKey");
    }
    ++Instances;
}

ScopedSettings::~ScopedSettings()
{
    if (--Instances == 0)
    {
        CloseSettingsKey();
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        RegCloseKey(PrivateMachine);
        RegDeleteTreeW(HKEY_CURRENT_USER, PrivateMachinePath().c_str());
    }
}

void ScopedSettings::Set(const wchar_t* name, std::uint32_t number)
{
    std::vector<std::uint8_t> data;
    AppendLittleEndian(data, number, 4);
    Set(name, REG_DWORD, data);
}

void ScopedSettings::Set(const wchar_t* name, std::wstring_view text)
{
    std::vector<std::uint8_t> data;
    for (const wchar_t unit : std::wstring(text) + L'\0')
    {
        AppendLittleEndian(data, unit, 2);
    }
    Set(name, REG_SZ, data);
}

void ScopedSettings::Set(const wchar_t* name, DWORD type, std::vector<std::uint8_t> data)
{
    // Windows looks behind a string without a terminator, and stores one more unit if that happens to be NUL.
    const auto size = static_cast<DWORD>(data.size());
    data.insert(data.end(), 2, 0xFF);

    Check(SetValue(name, type, data, size), "RegSetValueExW");
}
