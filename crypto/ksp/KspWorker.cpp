#include "crypto/ksp/KspWorker.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "crypto/CardDatabase.h"
#include "crypto/CryptFlags.h"
#include "crypto/CryptSelector.h"
#include "crypto/PlatformCalls.h"
#include "crypto/ksp/KeyContainerList.h"
#include "crypto/ksp/KeyProperties.h"
#include "crypto/ksp/KspPadding.h"
#include "crypto/ksp/MinidriverHost.h"
#include "crypto/ksp/PeerPublicKey.h"

#include <utility>

using CryptKspWorker = NimoCryptKspController::CryptKspWorker;

namespace
{

constexpr std::uint32_t kSupportedPaddings = 0xF;

// The setting lets a provider show its own window while it uses the private key.
DWORD SilentUnlessDisabled()
{
    return Settings::DisableSilentFlagForKspCryptographicOperations() ? 0 : NCRYPT_SILENT_FLAG;
}

bool IsEcdsa(std::uint32_t algorithmId) noexcept
{
    return algorithmId >= CryptKeyAlgorithm::kEcdsaP256 && algorithmId <= CryptKeyAlgorithm::kEcdsaP521;
}

// Between the order of NCrypt and that of the server, which is CryptoAPI's unless the request says otherwise.
Bytes ConvertByteOrder(Bytes number, const MsgSCardCryptBaseReq& request)
{
    if (!(request.CryptFlagsBitMask & CryptFlag::kCngByteOrder))
    {
        SwapByteOrder(number);
    }
    return number;
}

// The units that the key is given. Only a PIN that was encrypted as UTF-16 may lack the terminator.
lumo::SecretVector<wchar_t> MakePinBuffer(const RequestPin& pin, NimoCryptSelector& selector)
{
    if (!pin.IsEncrypted())
    {
        return pin.GetText();
    }
    if (pin.DecryptsToUtf16())
    {
        // No units at all would be the call that clears the PIN, and its success would pass for a right PIN.
        auto units = selector.DecryptPinToString(pin);
        units.resize(std::max<std::size_t>(units.size(), 1));
        return units;
    }
    auto text = selector.DecryptPinToBytes(pin);
    text.push_back(0);
    return MultiByteToWideVector(reinterpret_cast<const char*>(text.data()), CP_ACP);
}

// A KSP agrees a secret only with a key of its own, so the peer's goes over as a blob.
UniqueKspKey ImportIntoProvider(NCRYPT_PROV_HANDLE provider, const UniqueBCryptKey& key)
{
    Bytes blob = ReadSized([&key](BYTE* out, DWORD room, DWORD* size) {
        ThrowIfNtError(BCryptExportKey(key.Get(), nullptr, BCRYPT_PUBLIC_KEY_BLOB, out, room, size, 0),
                       "BCryptExportKey");
    });
    NCRYPT_KEY_HANDLE imported = 0;
    ThrowIfFailed(NCryptImportKey(provider, 0, BCRYPT_PUBLIC_KEY_BLOB, nullptr, &imported, blob.data(), SizeOf(blob),
                                  NCRYPT_SILENT_FLAG),
                  "NCryptImportKey");
    return UniqueKspKey(imported);
}

UniqueKspSecret AgreeSecret(const UniqueKspKey& privateKey, const UniqueKspKey& peerKey)
{
    NCRYPT_SECRET_HANDLE secret = 0;
    ThrowIfFailed(NCryptSecretAgreement(privateKey.Get(), peerKey.Get(), &secret, SilentUnlessDisabled()),
                  "NCryptSecretAgreement");
    return UniqueKspSecret(secret);
}

// What a key says once its card has left, or the service that connected it has gone. It never takes a PIN again.
bool IsCardGoneFromKey(std::uint32_t code) noexcept
{
    switch (static_cast<LONG>(code))
    {
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_NO_SERVICE:
        return true;
    default:
        return false;
    }
}

// A context from before a restart of the service is of no more use.
bool IsServiceGone(std::uint32_t code) noexcept
{
    const auto result = static_cast<LONG>(code);
    return result == SCARD_E_SERVICE_STOPPED || result == SCARD_E_NO_SERVICE;
}

} // namespace

CryptKspWorker::CryptKspWorker(NimoCryptKspController& controller)
    : CryptBaseWorker(controller), KspController(controller)
{
    RenewContext();
}

void CryptKspWorker::RenewContext() noexcept
{
    SCardContext.Reset(); // Even a dead context has to be released.
    TraceExceptions("Making the KSP worker's context", [this] { SCardContext = EstablishUserContext(); });
}

std::wstring CryptKspWorker::GetDefaultContainer(const MsgInternalDiscoveredCard& card)
{
    if (!SCardContext)
    {
        RenewContext();
    }
    std::wstring name;
    const auto lookUp = [&] {
        return GetDefaultContainerViaMinidriver(SCardContext.Get(), card.Reader, card.CardName, card.ATR, name);
    };
    if (IsServiceGone(lookUp()))
    {
        TRACE_INFO("The smart-card service has gone since the KSP worker's context was made");
        RenewContext();
        lookUp();
    }
    return name;
}

CryptKspWorker::OpenedKey CryptKspWorker::OpenKey(const MsgSCardCryptBaseReq& request, const NimoCapabilities& caps)
{
    const std::wstring& providerName = NimoCryptSelector::GetKspProviderName(request, caps.Level);
    NCRYPT_PROV_HANDLE provider = KspController.FindProvider(providerName);
    if (!provider)
    {
        UniqueKspProvider opened = OpenProvider(providerName);
        provider = opened.Get();
        KspController.SetProvider(providerName, std::move(opened));
    }

    const auto name = NimoCryptSelector::ParseContainerName(request.FullKeyContainerName);
    if (name.Reader.empty() || name.Container.empty())
    {
        THROW_WIN32(NTE_INVALID_PARAMETER, "'" << request.FullKeyContainerName << "' lacks a reader or a container");
    }
    SelectReader(provider, name.Reader);

    NCRYPT_KEY_HANDLE key = 0;
    ThrowIfFailed(NCryptOpenKey(provider, &key, name.Container.c_str(), request.KeyUsageSpec, NCRYPT_SILENT_FLAG),
                  "NCryptOpenKey");
    return {provider, UniqueKspKey(key)};
}

CryptKspWorker::PinScope CryptKspWorker::SetPin(const UniqueKspKey& key, const RequestPin& pin) const
{
    auto buffer = WithSelector([&pin](NimoCryptSelector& selector) { return MakePinBuffer(pin, selector); });
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    buffer.push_back(L'\0'); // Not counted: it stops a provider that looks for a terminator and ignores the size.

    pin.CheckRole(); // A KSP takes all PINs the same way.
    ThrowIfFailed(NCryptSetProperty(key.Get(), NCRYPT_PIN_PROPERTY, AsInput(buffer.data()), size, NCRYPT_SILENT_FLAG),
                  "Presenting the PIN");
    PinScope scope(key.Get());
    ThrowIfStopped(); // The card may have been slow enough for the driver to close meanwhile.
    return scope;
}

void CryptKspWorker::ClearPin(NCRYPT_KEY_HANDLE key) noexcept
{
    TraceIfFailed(NCryptSetProperty(key, NCRYPT_PIN_PROPERTY, nullptr, 0, NCRYPT_SILENT_FLAG), "Clearing the PIN");
}

template <class Request, class Operation>
bool CryptKspWorker::AnswerWithKey(const Request& request, const NimoCapabilities& caps, Operation operation)
{
    OpenedKey key;
    PinScope pin;
    return Answer(request, [&](typename Request::Response& response) {
        key = OpenKey(request, caps);
        ThrowIfCardHasLeft(request);
        pin = SetPin(key.Handle, {request, caps});
        operation(key, response);
    });
}

void CryptKspWorker::EnumerateKeyContainers(const MsgInternalDiscoveredCard& card)
{
    KeyContainerList keys;
    const UniqueKspProvider provider = OpenProvider(card.KspProviderName);
    SelectReader(provider.Get(), card.Reader);
    keys.Enumerate(provider.Get());

    if (keys.GetKeyCount() > 1 || Settings::ForceRetrieveDefaultContainerViaMinidriver())
    {
        const std::wstring name = GetDefaultContainer(card);
        if (name.empty())
        {
            TRACE_WARNING("The default container of the card in '" << card.Reader << "' is not known");
        }
        else
        {
            keys.MoveDefaultContainerFirst(name);
        }
    }

    const auto status = lumo::MakeRef<MsgInternalKeyContainersStatus>();
    status->Binding = card.Binding;
    status->Card = card.Card;
    status->ReaderName = card.Reader;
    status->ATR = card.ATR;
    status->ProviderName = card.CspProviderName;
    status->CryptRedirectionSupportLevel = kCryptLevelSecretAgreement;
    status->KeyStorageProviderName = card.KspProviderName;
    keys.BuildKeyContainerList(*status);
    status->CardHolderUniqueId = GetSmartCardGuid(provider.Get());
    PostToController(status);
}

void CryptKspWorker::GetKeyContainer(const MsgSCardCryptGetKeyContainerReq& request, const NimoCapabilities& caps)
{
    UniqueKspKey key;
    Answer(request, [&](MsgSCardCryptGetKeyContainerRsp& response) {
        key = OpenKey(request, caps).Handle;
        response.KeyAlgorithmId = GetKeyAlgorithmId(key.Get());
        response.PublicKeyFormat = CryptKeyFormat::kCertificate;
        response.PublicKey = GetCertificate(key.Get(), request.ResultsByteCountOnly);
        response.KeyLength = GetKeyLength(key.Get());
        response.DetailedKeyUsage = GetKeyUsage(key.Get());
        if (IsEcdsa(response.KeyAlgorithmId))
        {
            response.AssociatedECDHKeyContainerName = GetAssociatedEcdhContainer(key.Get());
        }
        response.SupportedHashFlagsBitMask = kSupportedHashes;
        response.SupportedPaddingBitMask = kSupportedPaddings;
        response.SupportedCipherBitMask = kSupportedCiphers;
    });
}

void CryptKspWorker::SignHash(const MsgSCardCryptSignHashReq& request, const NimoCapabilities& caps)
{
    AnswerWithKey(request, caps, [&](const OpenedKey& key, MsgSCardCryptSignHashRsp& response) {
        CheckHash(request);
        KspPadding padding = KspPadding::ForSigning(request, caps.Level);
        const DWORD flags = padding.Flags | SilentUnlessDisabled();

        const auto sign = [&](BYTE* out, DWORD room, DWORD* size) {
            ThrowIfFailed(NCryptSignHash(key.Handle.Get(), padding.GetInfo(), AsInput(request.Hash.data()),
                                         SizeOf(request.Hash), out, room, size, flags),
                          "NCryptSignHash");
        };
        Bytes signature = ReadResult(request.ResultsByteCountOnly, UnlessStopped(sign));
        response.Signature = ConvertByteOrder(std::move(signature), request);
    });
}

void CryptKspWorker::DecryptKey(const MsgSCardCryptDecryptKeyReq& request, const NimoCapabilities& caps)
{
    AnswerWithKey(request, caps, [&](const OpenedKey& key, MsgSCardCryptDecryptKeyRsp& response) {
        KspPadding padding = KspPadding::ForDecryption(request, caps.Level);

        // Unlike a signature, a decryption is silent only above the basic level and without a PaddingId.
        const bool maybeSilent = caps.Level != kCryptLevelBasic && request.PaddingId == 0;
        const DWORD flags = padding.Flags | (maybeSilent ? SilentUnlessDisabled() : 0);

        if (request.EncryptedData.empty())
        {
            THROW_WIN32(NTE_BAD_DATA, "There is nothing to decrypt");
        }
        Bytes ciphertext = ConvertByteOrder(request.EncryptedData, request);
        const auto decrypt = [&](BYTE* out, DWORD room, DWORD* size) {
            ThrowIfFailed(NCryptDecrypt(key.Handle.Get(), ciphertext.data(), SizeOf(ciphertext), padding.GetInfo(), out,
                                        room, size, flags),
                          "NCryptDecrypt");
        };
        response.DecryptedData = ReadResult<KeyMaterial>(request.ResultsByteCountOnly, UnlessStopped(decrypt));
    });
}

void CryptKspWorker::VerifyPin(const MsgSCardCryptVerifyPinReq& request, const NimoCapabilities& caps)
{
    // That the key took the PIN is all there is to check.
    AnswerWithKey(request, caps, [](const OpenedKey&, MsgSCardCryptVerifyPinRsp&) {});
}

void CryptKspWorker::CreateSecretAgreement(const MsgSCardCryptCreateSecretAgreementReq& request,
                                           const NimoCapabilities& caps)
{
    if (!KspController.HasRoomForSecretAgreement())
    {
        Answer(request, [](MsgSCardCryptCreateSecretAgreementRsp& /*response*/) {
            THROW_WIN32(NTE_NO_MEMORY, "There are " << kMaxSecretAgreements << " secret agreements already");
        });
        return;
    }

    UniqueKspKey importedPeerKey;
    UniqueBCryptKey peerKey;
    std::uint32_t made = 0;
    const bool delivered =
        AnswerWithKey(request, caps, [&](OpenedKey& key, MsgSCardCryptCreateSecretAgreementRsp& response) {
            peerKey = ImportPeerPublicKey(request.PeerPublicKeyFormat, request.PeerPublicKey);
            importedPeerKey = ImportIntoProvider(key.Provider, peerKey);
            ThrowIfStopped(); // The agreement uses the private key, and its provider may ask the user.
            UniqueKspSecret secret = AgreeSecret(key.Handle, importedPeerKey);
            made = KspController.SetSecretAgreement(std::move(secret), std::move(key.Handle));
            response.SecretAgreementHandle = made;
        });

    // Nobody knows its identifier, so nobody would ever destroy it, and it would keep the card's key open.
    if (made != 0 && !delivered)
    {
        TRACE_INFO("The secret agreement " << lumo::Hex(made) << " is freed: its answer went nowhere");
        KspController.RemoveSecretAgreement(made);
    }
}

void CryptKspWorker::DestroySecretAgreement(const MsgSCardCryptDestroySecretAgreementReq& request,
                                            const NimoCapabilities& caps)
{
    UniqueKspKey key;
    PinScope pin;
    Answer(request, [&](MsgSCardCryptDestroySecretAgreementRsp& /*response*/) {
        SecretAgreement& agreement = KspController.GetSecretAgreement(request.SecretAgreementHandle);
        try
        {
            pin = SetPin(agreement.PrivateKey, {request, caps});
        }
        catch (const lumo::Win32Error& error)
        {
            // The key lost its card for good, and the PIN guards nothing that freeing the secret could reach.
            if (!IsCardGoneFromKey(error.GetCode()))
            {
                throw;
            }
            TRACE_INFO("The key of secret agreement " << lumo::Hex(request.SecretAgreementHandle)
                                                      << " has lost its card: " << error.what());
        }

        // Up to here a failure leaves the agreement whole, and the server can try again.
        ThrowIfFailed(NCryptFreeObject(agreement.Secret.Get()), "NCryptFreeObject of a secret");
        agreement.Secret.Detach();
        key = std::move(agreement.PrivateKey);
        KspController.RemoveSecretAgreement(request.SecretAgreementHandle);
    });
}

void CryptKspWorker::DeriveKey(const MsgSCardCryptDeriveKeyReq& request, const NimoCapabilities& caps)
{
    AnswerWithKey(request, caps, [&](const OpenedKey& /*key*/, MsgSCardCryptDeriveKeyRsp& response) {
        const NCRYPT_SECRET_HANDLE secret =
            KspController.GetSecretAgreement(request.SecretAgreementHandle).Secret.Get();
        const wchar_t* function = KeyDerivationFunctionIdToName(request.KeyDerivationFunctionId);

        std::vector<BCryptBuffer> buffers;
        buffers.reserve(request.KdfParams.size());
        for (const SCardCryptKdfParamSp& parameter : request.KdfParams)
        {
            buffers.push_back(parameter->ToBCryptBuffer());
        }
        NCryptBufferDesc list{NCRYPTBUFFER_VERSION, SizeOf(buffers), buffers.data()};
        NCryptBufferDesc* const parameters = buffers.empty() ? nullptr : &list;

        // Never silent, whatever the setting.
        const DWORD flags =
            request.CryptFlagsBitMask & CryptFlag::kSecretIsHmacKey ? KDF_USE_SECRET_AS_HMAC_KEY_FLAG : 0;
        const auto derive = [&](BYTE* out, DWORD room, DWORD* size) {
            ThrowIfFailed(NCryptDeriveKey(secret, function, parameters, out, room, size, flags), "NCryptDeriveKey");
        };
        response.DecryptedData = ReadResult<KeyMaterial>(request.ResultsByteCountOnly, UnlessStopped(derive));
    });
}
