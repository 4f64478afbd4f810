#pragma once

#include "crypto/CryptBaseWorker.h"
#include "crypto/RequestPin.h"
#include "crypto/ksp/KspController.h"

// Opens the request's key for each operation and frees it afterwards, unless it has made a secret.
class NimoCryptKspController::CryptKspWorker final : public CryptBaseWorker
{
public:
    explicit CryptKspWorker(NimoCryptKspController& controller);

private:
    struct OpenedKey
    {
        NCRYPT_PROV_HANDLE Provider = 0; // Belongs to the controller.
        UniqueKspKey Handle;
    };

    OpenedKey OpenKey(const MsgSCardCryptBaseReq& request, const NimoCapabilities& caps);

    static void ClearPin(NCRYPT_KEY_HANDLE key) noexcept;
    using PinScope = lumo::Unique<NCRYPT_KEY_HANDLE, ClearPin>;

    // Presents the PIN once. It stays set until the scope ends, which has to be before the key is freed.
    [[nodiscard]] PinScope SetPin(const UniqueKspKey& key, const RequestPin& pin) const;

    // Answer, for an operation that is handed the request's key with the PIN set on it. By the time it returns, the PIN
    // is cleared and the key freed, unless the operation took it.
    template <class Request, class Operation>
    bool AnswerWithKey(const Request& request, const NimoCapabilities& caps, Operation operation);

    // The card's default container, or an empty name. The context dies with the smart-card service, so a lookup that
    // finds the service gone, or that has no context, makes a new one first.
    std::wstring GetDefaultContainer(const MsgInternalDiscoveredCard& card);
    void RenewContext() noexcept;

    void EnumerateKeyContainers(const MsgInternalDiscoveredCard& card) override;
    void GetKeyContainer(const MsgSCardCryptGetKeyContainerReq& request, const NimoCapabilities& caps) override;
    void SignHash(const MsgSCardCryptSignHashReq& request, const NimoCapabilities& caps) override;
    void DecryptKey(const MsgSCardCryptDecryptKeyReq& request, const NimoCapabilities& caps) override;
    void VerifyPin(const MsgSCardCryptVerifyPinReq& request, const NimoCapabilities& caps) override;
    void CreateSecretAgreement(const MsgSCardCryptCreateSecretAgreementReq& request,
                               const NimoCapabilities& caps) override;
    void DestroySecretAgreement(const MsgSCardCryptDestroySecretAgreementReq& request,
                                const NimoCapabilities& caps) override;
    void DeriveKey(const MsgSCardCryptDeriveKeyReq& request, const NimoCapabilities& caps) override;

    NimoCryptKspController& KspController;
    UniquePcscContext SCardContext; // For the minidriver. Without it containers are listed in the provider's order.
};
