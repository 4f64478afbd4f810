#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values under HKEY_LOCAL_MACHINE\SOFTWARE\Valdane\Ostra Client\SmartCard. Each is read on first use, by any
// thread, and kept until the library is unloaded. One that is missing or unreadable has its default.
namespace Settings
{

// All off by default.
bool DisableSilentFlagForKspCryptographicOperations();
bool EnableCspOverwriteForCspRequests();
bool EnableFullDataQtfTracing();
bool ForceDisableCryptographicRedirection();
bool ForceEnableCryptographicRedirection();
bool ForceRetrieveDefaultContainerViaMinidriver();

// The size above which a response is split: 64 to 2043, and 2043 by default.
std::uint32_t MaxVdPacketDataSize();

// The card types that are served through their CSP although they have a KSP; none by default.
std::vector<std::wstring> SmartCardNamesCspOverwrite();

// 3 by default: PINs in clear (0x1) and encrypted with RSA (0x2).
std::uint32_t SupportedPinEncryptionSchemes();

} // namespace Settings
