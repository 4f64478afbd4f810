#include "crypto/ksp/KspController.h"

#include "base/Win32Error.h"
#include "crypto/ksp/KspWorker.h"

#include <utility>

NimoCryptKspController::NimoCryptKspController(const DriverLink& driver, NimoCryptSelector& selector) noexcept
    : NimoCryptBaseController(driver, selector)
{
}

// Keys and secrets go before the providers that they came from.
NimoCryptKspController::~NimoCryptKspController()
{
    FreeAllSecretAgreements();
    FreeAllProviders();
}

lumo::RefPtr<NimoCryptBaseController::CryptBaseWorker> NimoCryptKspController::CreateWorker()
{
    return lumo::MakeRef<CryptKspWorker>(*this);
}

NCRYPT_PROV_HANDLE NimoCryptKspController::FindProvider(const std::wstring& name)
{
    lumo::CriticalSectionLock lock(ProviderLock);
    const auto found = Providers.find(name);
    return found != Providers.end() ? found->second.Get() : 0;
}

void NimoCryptKspController::SetProvider(const std::wstring& name, UniqueKspProvider provider)
{
    lumo::CriticalSectionLock lock(ProviderLock);
    Providers.insert_or_assign(name, std::move(provider));
}

void NimoCryptKspController::FreeAllProviders() noexcept
{
    lumo::CriticalSectionLock lock(ProviderLock);
    Providers.clear();
}

bool NimoCryptKspController::HasRoomForSecretAgreement()
{
    lumo::CriticalSectionLock lock(SecretAgreementLock);
    return SecretAgreements.size() < kMaxSecretAgreements;
}

std::uint32_t NimoCryptKspController::SetSecretAgreement(UniqueKspSecret&& secret, UniqueKspKey&& privateKey)
{
    lumo::CriticalSectionLock lock(SecretAgreementLock);
    do
    {
        ++LastSecretAgreementId;
    } while (LastSecretAgreementId == 0 || SecretAgreements.contains(LastSecretAgreementId));

    SecretAgreement& agreement = SecretAgreements[LastSecretAgreementId];
    agreement.PrivateKey = std::move(privateKey);
    agreement.Secret = std::move(secret);
    return LastSecretAgreementId;
}

NimoCryptKspController::SecretAgreement& NimoCryptKspController::GetSecretAgreement(std::uint32_t id)
{
    lumo::CriticalSectionLock lock(SecretAgreementLock);
    const auto found = SecretAgreements.find(id);
    if (found == SecretAgreements.end())
    {
        THROW_WIN32(NTE_INVALID_HANDLE, "There is no secret agreement " << lumo::Hex(id));
    }
    return found->second;
}

void NimoCryptKspController::RemoveSecretAgreement(std::uint32_t id) noexcept
{
    lumo::CriticalSectionLock lock(SecretAgreementLock);
    SecretAgreements.erase(id);
}

void NimoCryptKspController::FreeAllSecretAgreements() noexcept
{
    lumo::CriticalSectionLock lock(SecretAgreementLock);
    SecretAgreements.clear();
}
