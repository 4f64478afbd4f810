#pragma once

#include "crypto/CryptBaseController.h"
#include "crypto/Handles.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Serves cards through their CNG key storage provider. It keeps the providers that requests have opened and the
// secrets that they have agreed; both outlive cards and bindings, and go with the controller.
class NimoCryptKspController final : public NimoCryptBaseController
{
public:
    class CryptKspWorker;

    NimoCryptKspController(const DriverLink& driver, NimoCryptSelector& selector) noexcept;
    ~NimoCryptKspController() override;

private:
    struct SecretAgreement
    {
        UniqueKspKey PrivateKey; // The key that made the secret has to stay open for as long as the secret does.
        UniqueKspSecret Secret;
    };

    lumo::RefPtr<CryptBaseWorker> CreateWorker() override;

    // Zero when no provider of that name is open.
    NCRYPT_PROV_HANDLE FindProvider(const std::wstring& name);
    void SetProvider(const std::wstring& name, UniqueKspProvider provider);
    void FreeAllProviders() noexcept;

    // Each agreement keeps a key open until the server destroys it, which a server need never do. Beyond this many a
    // new one is refused before it reaches the provider.
    static constexpr std::size_t kMaxSecretAgreements = 256;
    bool HasRoomForSecretAgreement();

    // Takes both handles, or throws and takes neither. A handle does not fit the server's 32 bits, so the server is
    // given the identifier that this returns, which is never zero.
    std::uint32_t SetSecretAgreement(UniqueKspSecret&& secret, UniqueKspKey&& privateKey);

    // Throws NTE_INVALID_HANDLE for an unknown identifier. The reference holds until the worker removes the entry.
    SecretAgreement& GetSecretAgreement(std::uint32_t id);
    void RemoveSecretAgreement(std::uint32_t id) noexcept;
    void FreeAllSecretAgreements() noexcept;

    // The worker is the only thread that changes the two maps while it runs.
    lumo::CriticalSection ProviderLock;
    std::map<std::wstring, UniqueKspProvider> Providers;

    lumo::CriticalSection SecretAgreementLock;
    std::map<std::uint32_t, SecretAgreement> SecretAgreements;
    std::uint32_t LastSecretAgreementId = 0;
};
