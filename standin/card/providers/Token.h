#pragma once

// The keys, certificates and PIN of a simulated card. Link the target standin_providers; Providers.h shows how they
// come together.

#include "standin/card/providers/Export.h"
#include "standin/card/service/Service.h"

#include <optional>
#include <string>
#include <vector>

#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

namespace standin
{

inline constexpr wchar_t kTestPin[] = L"test-pin";
inline constexpr unsigned kPinAttempts = 3;

struct TokenKey
{
    std::wstring Container;
    DWORD KeySpec = 0;

    // As the KSP reports them. What a key can do depends on its blob alone.
    std::wstring Algorithm;
    DWORD Bits = 0;
    DWORD Usage = 0;
    std::wstring AssociatedEcdhContainer = {};

    Bytes PrivateBlob;
    Bytes Certificate;
};

struct Token
{
    // In the order in which the providers list them.
    std::vector<TokenKey> Keys = {};
    std::wstring DefaultContainer = {};
    std::wstring Pin = kTestPin;
    Bytes Guid = {};

    // The providers hand out names that fill the caller's buffer to the brim, without a terminator.
    bool UnterminatedNames = false;

    // What the card module reads in place of a map of the Keys, and the entry points that it leaves out.
    std::optional<Bytes> ContainerMapFile = std::nullopt;
    bool ModuleLacksReadFile = false;
    bool ModuleLacksDeleteContext = false;
};

struct PinCounts
{
    unsigned Presented = 0;
    unsigned AttemptsLeft = kPinAttempts;

    // Presentations of another PIN than the card's.
    unsigned Wrong = 0;
};

// RSA with 2048 bits, or ECDSA or ECDH on a curve, by its CNG name. Making a pair is slow, so within a process the same
// algorithm and serial number always give the same pair.
STANDIN_PROVIDERS_API TokenKey MakeKey(const std::wstring& container, DWORD keySpec,
                                       const std::wstring& algorithm = BCRYPT_RSA_ALGORITHM,
                                       unsigned serial = 0) noexcept;
STANDIN_PROVIDERS_API TokenKey ImportKey(const std::wstring& container, DWORD keySpec, ByteSpan privateBlob) noexcept;

// Copies of the card share its PIN counts, so it can be taken out and put back.
STANDIN_PROVIDERS_API Card MakeCard(Token token, Card card = {}) noexcept;

// For a card from MakeCard.
STANDIN_PROVIDERS_API const Token& TokenOf(const Card& card) noexcept;
STANDIN_PROVIDERS_API PinCounts PinCountsOf(const Card& card) noexcept;

} // namespace standin
