#pragma once

#include "base/Object.h"
#include "protocol/session/HandleTranslator.h"

#include <cstdint>

// The levels of cryptographic redirection.
inline constexpr std::uint32_t kCryptLevelBasic = 1;
inline constexpr std::uint32_t kCryptLevelKsp = 2;             // Longer layouts, with provider names and padding.
inline constexpr std::uint32_t kCryptLevelSecretAgreement = 3; // Adds secret agreement and key derivation.

// The bits of PinEncryptionBitMask.
inline constexpr std::uint16_t kPinEncryptionClear = 0x1;
inline constexpr std::uint16_t kPinEncryptionRsa = 0x2;

// What was negotiated with the server; every reader and writer is given it. A copy is cheap and shares the translator.
class NimoCapabilities : public lumo::Object
{
public:
    NimoCapabilities();

    // Back to the defaults. The translator stays, with all its mappings.
    void Reset();
    void Print(std::wostream& out) const override;

    bool SCardSupportCap = true;
    std::uint16_t ReadersCount = 0;

    bool StringEncodingCap = true;
    std::uint8_t EncodingTypeBitMask = 2;
    std::uint32_t EncodingData = 0;

    bool ExtendedCmdCap = true;
    std::uint32_t CmdBitMask = 3;

    bool ReaderPnpCap = false;
    bool ResourceManagerStatusCap = false;
    bool ConcurrentProtocolCap = false; // Requests and responses carry the ExecCtx word.
    bool ReaderInfoCap = false;

    bool CryptoRedirectionCap = false;
    std::uint32_t Level = 0;
    std::uint16_t PinEncryptionBitMask = 0;

    bool NegotiationSuccessful = false;

    lumo::RefPtr<NimoHandleTranslatorMgr> HandleTranslator;

private:
    explicit NimoCapabilities(lumo::RefPtr<NimoHandleTranslatorMgr> translator) noexcept;
};
