#include "crypto/RequestPin.h"

#include "base/Win32Error.h"
#include "crypto/CryptFlags.h"

namespace
{

// The high half of PinType.
constexpr std::uint32_t kPinIsClear = 0x10000;
constexpr std::uint32_t kPinIsEncrypted = 0x20000;

const char* NameOf(PinRole role) noexcept
{
    switch (role)
    {
    case PinRole::Admin:
        return "AdminPin";
    case PinRole::KeyExchange:
        return "KeyExchangePin";
    case PinRole::Signature:
        return "SignaturePin";
    }
    return nullptr;
}

} // namespace

bool RequestPin::IsEncrypted() const noexcept
{
    return !IsEmpty() && (Type & kPinIsEncrypted);
}

bool RequestPin::DecryptsToUtf16() const noexcept
{
    return Flags & CryptFlag::kPinIsUtf16;
}

bool RequestPin::UsesOaep() const noexcept
{
    return Level >= kCryptLevelKsp && (Flags & CryptFlag::kPinUsesOaep);
}

bool RequestPin::IsInCngByteOrder() const noexcept
{
    return Level >= kCryptLevelKsp && (Flags & CryptFlag::kPinCngByteOrder);
}

PinRole RequestPin::CheckRole() const
{
    if (!IsEmpty() && !(Type & (kPinIsClear | kPinIsEncrypted)))
    {
        TRACE_INFO("PinType " << lumo::Hex(Type) << " says neither clear nor encrypted; the PIN is taken as clear");
    }
    const auto role = static_cast<PinRole>(static_cast<std::uint16_t>(Type));
    const char* name = NameOf(role);
    if (!name)
    {
        THROW_WIN32(NTE_FAIL, "PinType " << lumo::Hex(Type) << " names no PIN");
    }
    TRACE_INFO("Presenting the " << name);
    return role;
}
