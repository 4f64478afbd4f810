#include "crypto/csp/CspWorker.h"

#include "base/Text.h"
#include "crypto/CryptFlags.h"
#include "crypto/CryptSelector.h"
#include "crypto/PlatformCalls.h"

#include <optional>

using CryptCspWorker = NimoCryptCspController::CryptCspWorker;

namespace
{

constexpr std::uint32_t kSupportedPaddings = 0x3;

UniqueCspContext AcquireContext(const std::wstring& container, const std::wstring& provider, DWORD flags = 0)
{
    HCRYPTPROV context = 0;
    ThrowIfFalse(
        CryptAcquireContextW(&context, container.c_str(), provider.c_str(), PROV_RSA_FULL, flags | CRYPT_SILENT),
        "CryptAcquireContextW");
    return UniqueCspContext(context);
}

UniqueCspContext AcquireContext(const MsgSCardCryptBaseReq& request, DWORD flags = 0)
{
    return AcquireContext(request.FullKeyContainerName, request.ProviderName, flags);
}

UniqueCspKey GetUserKey(const UniqueCspContext& context, const MsgSCardCryptBaseReq& request)
{
    HCRYPTKEY key = 0;
    ThrowIfFalse(CryptGetUserKey(context.Get(), request.KeyUsageSpec, &key), "CryptGetUserKey");
    return UniqueCspKey(key);
}

UniqueCspHash CreateHash(const UniqueCspContext& context, ALG_ID algorithm)
{
    HCRYPTHASH hash = 0;
    ThrowIfFalse(CryptCreateHash(context.Get(), algorithm, 0, 0, &hash), "CryptCreateHash");
    return UniqueCspHash(hash);
}

// Nothing when the call fails, which leaves its code as the last error.
std::optional<std::wstring> ReadContainerName(const UniqueCspContext& context, DWORD parameter, DWORD flags,
                                              Bytes& buffer)
{
    std::fill(buffer.begin(), buffer.end(), 0);
    DWORD size = SizeOf(buffer);
    if (!CryptGetProvParam(context.Get(), parameter, buffer.data(), &size, flags))
    {
        return std::nullopt;
    }
    return lumo::StringToWString(TextWithin(reinterpret_cast<const char*>(buffer.data()), buffer.size()), CP_ACP);
}

// The default container comes first. An empty name is left out, since it would end the multi-string early.
std::vector<std::wstring> ListContainers(const UniqueCspContext& context)
{
    DWORD longestName = 0;
    ThrowIfFalse(CryptGetProvParam(context.Get(), PP_ENUMCONTAINERS, nullptr, &longestName, CRYPT_FIRST),
                 "Sizing the container names");
    if (longestName == 0)
    {
        return {};
    }
    Bytes buffer(CheckWantedSize(longestName));

    std::vector<std::wstring> names;
    const std::optional<std::wstring> defaultName = ReadContainerName(context, PP_CONTAINER, 0, buffer);
    if (TraceIfFalse(defaultName.has_value(), "Reading the default container's name") && !defaultName->empty())
    {
        names.push_back(*defaultName);
    }
    for (DWORD position = CRYPT_FIRST;
         const auto name = ReadContainerName(context, PP_ENUMCONTAINERS, position, buffer); position = CRYPT_NEXT)
    {
        if (!name->empty() && name != defaultName)
        {
            names.push_back(*name);
        }
    }
    ThrowIfFalse(GetLastError() == ERROR_NO_MORE_ITEMS, "Enumerating the containers");
    return names;
}

// As long as the provider first says it is, and all zeros if only that length is wanted.
Bytes ReadCertificate(const UniqueCspKey& key, bool sizeOnly)
{
    DWORD size = 0;
    ThrowIfFalse(CryptGetKeyParam(key.Get(), KP_CERTIFICATE, nullptr, &size, 0), "Sizing the certificate");
    Bytes certificate(CheckWantedSize(size));
    if (!sizeOnly && size != 0)
    {
        ThrowIfFalse(CryptGetKeyParam(key.Get(), KP_CERTIFICATE, certificate.data(), &size, 0),
                     "Reading the certificate");
    }
    return certificate;
}

// The high half is not masked off on purpose: a server that sets a flag there may count on skipping this check.
void CheckPinFitsKey(const MsgSCardCryptBaseReq& request)
{
    const auto is = [&request](PinRole role) { return request.PinType == static_cast<std::uint32_t>(role); };
    if ((is(PinRole::KeyExchange) && request.KeyUsageSpec != AT_KEYEXCHANGE) ||
        (is(PinRole::Signature) && request.KeyUsageSpec != AT_SIGNATURE))
    {
        THROW_WIN32(NTE_FAIL, "PinType " << request.PinType << " does not fit KeyUsageSpec " << request.KeyUsageSpec);
    }
}

// In the ANSI code page. The provider is given no length and reads up to the NUL.
lumo::SecretVector<std::uint8_t> MakePinBuffer(const RequestPin& pin, NimoCryptSelector& selector)
{
    if (!pin.IsEncrypted())
    {
        return WideToMultiByteVector(pin.GetText().data(), CP_ACP);
    }
    auto buffer = selector.DecryptPinToBytes(pin);
    buffer.push_back(0);
    return buffer;
}

DWORD ParameterOf(PinRole role) noexcept
{
    switch (role)
    {
    case PinRole::Admin:
        return PP_ADMIN_PIN;
    case PinRole::KeyExchange:
        return PP_KEYEXCHANGE_PIN;
    case PinRole::Signature:
        break;
    }
    return PP_SIGNATURE_PIN;
}

void Refuse(const Message& request)
{
    TRACE_ERROR("A CSP cannot serve " << request.Name);
}

} // namespace

CryptCspWorker::PinScope CryptCspWorker::SetPin(const UniqueCspContext& context, const RequestPin& pin) const
{
    if (!context)
    {
        THROW_WIN32(NTE_INVALID_PARAMETER, "There is no provider to present the PIN to");
    }
    return WithOutOfMemoryCode(SCARD_E_NO_MEMORY, [&] {
        const auto buffer = WithSelector([&pin](NimoCryptSelector& selector) { return MakePinBuffer(pin, selector); });
        const DWORD parameter = ParameterOf(pin.CheckRole());
        ThrowIfFalse(CryptSetProvParam(context.Get(), parameter, buffer.data(), 0), "Presenting the PIN");
        PinScope scope({context.Get(), parameter});
        ThrowIfStopped(); // The card may have been slow enough for the driver to close meanwhile.
        return scope;
    });
}

void CryptCspWorker::ClearPin(PresentedPin pin) noexcept
{
    TraceIfFalse(CryptSetProvParam(pin.Context, pin.Parameter, nullptr, 0), "Clearing the PIN");
}

void CryptCspWorker::EnumerateKeyContainers(const MsgInternalDiscoveredCard& card)
{
    const std::wstring defaultContainer = std::wstring(NimoCryptSelector::kReaderPrefix) + card.Reader + L'\\';
    const UniqueCspContext context = AcquireContext(defaultContainer, card.CspProviderName);

    const auto status = lumo::MakeRef<MsgInternalKeyContainersStatus>();
    status->Binding = card.Binding;
    status->Card = card.Card;
    status->ReaderName = card.Reader;
    status->ATR = card.ATR;
    status->ProviderName = card.CspProviderName;
    status->MszKeyContainerNames = JoinMultiString(ListContainers(context));
    status->CryptRedirectionSupportLevel = kCryptLevelBasic;
    PostToController(status);
}

void CryptCspWorker::GetKeyContainer(const MsgSCardCryptGetKeyContainerReq& request, const NimoCapabilities& /*caps*/)
{
    UniqueCspContext context;
    UniqueCspKey key;
    Answer(request, [&](MsgSCardCryptGetKeyContainerRsp& response) {
        context = AcquireContext(request, CRYPT_VERIFYCONTEXT);
        key = GetUserKey(context, request);
        response.PublicKeyFormat = CryptKeyFormat::kCertificate;
        response.PublicKey = ReadCertificate(key, request.ResultsByteCountOnly);
        response.SupportedHashFlagsBitMask = kSupportedHashes;
        response.SupportedPaddingBitMask = kSupportedPaddings;
        response.SupportedCipherBitMask = kSupportedCiphers;
    });
}

void CryptCspWorker::SignHash(const MsgSCardCryptSignHashReq& request, const NimoCapabilities& caps)
{
    UniqueCspContext context;
    UniqueCspHash hash;
    PinScope pin;
    Answer(request, [&](MsgSCardCryptSignHashRsp& response) {
        context = AcquireContext(request);
        CheckPinFitsKey(request);
        ThrowIfCardHasLeft(request);
        pin = SetPin(context, {request, caps});
        CheckHash(request);
        hash = CreateHash(context, HashFlagToAlgId(request.HashId));
        ThrowIfFalse(CryptSetHashParam(hash.Get(), HP_HASHVAL, request.Hash.data(), 0), "CryptSetHashParam");

        // The card signs even if the server wants only the size.
        response.Signature = ReadSized(
            UnlessStopped([&](BYTE* out, DWORD /*room*/, DWORD* size) {
                ThrowIfFalse(CryptSignHashW(hash.Get(), request.KeyUsageSpec, nullptr, 0, out, size), "CryptSignHashW");
            }),
            NTE_BAD_LEN);
    });
}

void CryptCspWorker::DecryptKey(const MsgSCardCryptDecryptKeyReq& request, const NimoCapabilities& caps)
{
    UniqueCspContext context;
    UniqueCspKey key;
    PinScope pin;
    Answer(request, [&](MsgSCardCryptDecryptKeyRsp& response) {
        context = AcquireContext(request);
        key = GetUserKey(context, request);
        CheckPinFitsKey(request);
        ThrowIfCardHasLeft(request);
        pin = SetPin(context, {request, caps});

        KeyMaterial& data = response.DecryptedData;
        data.assign(request.EncryptedData.begin(), request.EncryptedData.end());
        DWORD size = SizeOf(data);
        ThrowIfFalse(CryptDecrypt(key.Get(), 0, TRUE, 0, DataOrNull(data), &size), "CryptDecrypt");
        data.resize(CheckWrittenSize(size, SizeOf(data)));
    });
}

void CryptCspWorker::VerifyPin(const MsgSCardCryptVerifyPinReq& request, const NimoCapabilities& caps)
{
    UniqueCspContext context;
    Answer(request, [&](MsgSCardCryptVerifyPinRsp& /*response*/) {
        context = AcquireContext(request);
        ThrowIfCardHasLeft(request);
        SetPin(context, {request, caps}).Reset();
    });
}

void CryptCspWorker::CreateSecretAgreement(const MsgSCardCryptCreateSecretAgreementReq& request,
                                           const NimoCapabilities& /*caps*/)
{
    Refuse(request);
}

void CryptCspWorker::DestroySecretAgreement(const MsgSCardCryptDestroySecretAgreementReq& request,
                                            const NimoCapabilities& /*caps*/)
{
    Refuse(request);
}

void CryptCspWorker::DeriveKey(const MsgSCardCryptDeriveKeyReq& request, const NimoCapabilities& /*caps*/)
{
    Refuse(request);
}
