#pragma once

#include "crypto/CryptBaseWorker.h"
#include "crypto/Handles.h"
#include "crypto/RequestPin.h"
#include "crypto/csp/CspController.h"

// Keeps nothing between messages: each operation acquires a provider context of its own.
class NimoCryptCspController::CryptCspWorker final : public CryptBaseWorker
{
public:
    explicit CryptCspWorker(NimoCryptCspController& controller) : CryptBaseWorker(controller) {}

private:
    struct PresentedPin
    {
        bool operator==(const PresentedPin&) const = default;

        HCRYPTPROV Context;
        DWORD Parameter;
    };

    static void ClearPin(PresentedPin pin) noexcept;
    using PinScope = lumo::Unique<PresentedPin, ClearPin>;

    // Presents the PIN once. It stays set until the scope ends, which has to be before the context is released.
    [[nodiscard]] PinScope SetPin(const UniqueCspContext& context, const RequestPin& pin) const;

    void EnumerateKeyContainers(const MsgInternalDiscoveredCard& card) override;
    void GetKeyContainer(const MsgSCardCryptGetKeyContainerReq& request, const NimoCapabilities& caps) override;
    void SignHash(const MsgSCardCryptSignHashReq& request, const NimoCapabilities& caps) override;
    void DecryptKey(const MsgSCardCryptDecryptKeyReq& request, const NimoCapabilities& caps) override;
    void VerifyPin(const MsgSCardCryptVerifyPinReq& request, const NimoCapabilities& caps) override;

    // The selector sends these three to the KSP whatever the card, so here they are only traced.
    void CreateSecretAgreement(const MsgSCardCryptCreateSecretAgreementReq& request,
                               const NimoCapabilities& caps) override;
    void DestroySecretAgreement(const MsgSCardCryptDestroySecretAgreementReq& request,
                                const NimoCapabilities& caps) override;
    void DeriveKey(const MsgSCardCryptDeriveKeyReq& request, const NimoCapabilities& caps) override;
};
