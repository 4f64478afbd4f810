#pragma once

#include "protocol/crypt/CryptRequests.h"

#include <cstdint>

// Which of a card's PINs is meant: the low half of PinType.
enum class PinRole : std::uint16_t
{
    Admin = 1,
    KeyExchange = 2,
    Signature = 3,
};

// The PIN of a request, with all that says how to read it. It refers to the request's text and makes no copy.
class RequestPin
{
public:
    template <class Request>
    RequestPin(const Request& request, const NimoCapabilities& caps) noexcept
        : Text(request.Pin), Type(request.PinType), Flags(request.CryptFlagsBitMask), Level(caps.Level)
    {
    }

    // Base64 text if the PIN is encrypted. Ends in a NUL.
    const PinText& GetText() const noexcept { return Text; }
    bool IsEmpty() const noexcept { return Text.front() == L'\0'; }

    // An empty PIN is never encrypted, whatever its type says.
    bool IsEncrypted() const noexcept;
    bool DecryptsToUtf16() const noexcept;
    bool UsesOaep() const noexcept;
    bool IsInCngByteOrder() const noexcept;

    // For the moment before the PIN is presented: traces which one it is, and throws NTE_FAIL if it is none we know.
    PinRole CheckRole() const;

private:
    const PinText& Text;
    std::uint32_t Type;
    std::uint32_t Flags;
    std::uint32_t Level;
};
