#include "base/Settings.h"

#include "base/RegistryKey.h"
#include "base/Text.h"
#include "base/Trace.h"

#include <algorithm>

namespace Settings
{
namespace
{

constexpr wchar_t kKeyPath[] = LR"(SOFTWARE\Valdane\Ostra Client\SmartCard)";
constexpr std::uint32_t kSmallestPacketSize = 64;
constexpr std::uint32_t kLargestPacketSize = 2043;

template <class T>
T Read(const wchar_t* name, T fallback, T (lumo::RegistryKey::*query)(const wchar_t*) const)
{
    try
    {
        const lumo::RegistryKey key(HKEY_LOCAL_MACHINE, kKeyPath, KEY_READ);
        if (key.ValueExists(name))
        {
            T value = (key.*query)(name);
            TRACE_INFO(name << " is " << value);
            return value;
        }
        TRACE_INFO(name << " is not set");
    }
    catch (const std::exception& error)
    {
        TRACE_INFO(name << " cannot be read: " << error.what());
    }
    return fallback;
}

std::uint32_t ReadNumber(const wchar_t* name, std::uint32_t fallback)
{
    return Read(name, fallback, &lumo::RegistryKey::QueryDwordValue);
}

struct Switch
{
    explicit Switch(const wchar_t* name) : Name(name), On(ReadNumber(name, 0) != 0) {}

    // For switches that change what a session does: a trace started after the first read still shows them.
    bool Traced() const
    {
        TRACE_INFO(Name << ": " << (On ? "true" : "false"));
        return On;
    }

    const wchar_t* Name;
    bool On;
};

} // namespace

bool DisableSilentFlagForKspCryptographicOperations()
{
    static const Switch setting(L"DisableSilentFlagForKspCryptographicOperations");
    return setting.Traced();
}

bool EnableCspOverwriteForCspRequests()
{
    static const Switch setting(L"EnableCspOverwriteForCspRequests");
    return setting.On;
}

bool EnableFullDataQtfTracing()
{
    static const Switch setting(L"EnableFullDataQtfTracing");
    return setting.On;
}

bool ForceDisableCryptographicRedirection()
{
    static const Switch setting(L"ForceDisableCryptographicRedirection");
    return setting.Traced();
}

bool ForceEnableCryptographicRedirection()
{
    static const Switch setting(L"ForceEnableCryptographicRedirection");
    return setting.Traced();
}

bool ForceRetrieveDefaultContainerViaMinidriver()
{
    static const Switch setting(L"ForceRetrieveDefaultContainerViaMinidriver");
    return setting.Traced();
}

std::uint32_t MaxVdPacketDataSize()
{
    static const std::uint32_t size =
        std::clamp(ReadNumber(L"MaxVdPacketDataSize", kLargestPacketSize), kSmallestPacketSize, kLargestPacketSize);
    return size;
}

std::vector<std::wstring> SmartCardNamesCspOverwrite()
{
    static const std::wstring names = Read(L"SmartCardNamesCspOverwrite", {}, &lumo::RegistryKey::QueryStringValue);
    return SplitString(names, L';');
}

std::uint32_t SupportedPinEncryptionSchemes()
{
    static const std::uint32_t schemes = ReadNumber(L"SupportedPinEncryptionSchemes", 3);
    return schemes;
}

} // namespace Settings
