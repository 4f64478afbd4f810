#pragma once

#include "base/Bytes.h"
#include "base/Ownership.h"
#include "protocol/Message.h"
#include "protocol/crypt/CryptIds.h"
#include "protocol/crypt/CryptResponses.h"
#include "protocol/crypt/KdfParams.h"
#include "protocol/crypt/PaddingInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class RequestReader;

// The requests that use a key on a card. The negotiated level chooses their layouts.

// A PIN as the server sent it, in clear or encrypted. It always ends in its one NUL, so an empty PIN has size 1.
using PinText = lumo::SecretVector<wchar_t>;

// What every crypto request that names a key container begins with.
class MsgSCardCryptBaseReq : public MsgSCardPrimitiveH2C
{
public:
    void Print(std::wostream& out) const override;

    std::uint32_t ProcessId = 0;
    std::wstring ProviderName;
    std::wstring FullKeyContainerName;
    std::uint32_t KeyUsageSpec = 0;
    std::uint32_t PinType = 0;
    PinText Pin{L'\0'};
    std::uint32_t CryptFlagsBitMask = 0;
    std::wstring KeyStorageProviderName; // From kCryptLevelKsp on.

    // The card in the named reader when the selector routed the request, by the selector's number. Never on the wire.
    std::uint64_t Card = 0;

protected:
    struct Layout
    {
        std::wstring_view Name; // For traces.
        std::size_t FixedSize;
    };

    using MsgSCardPrimitiveH2C::MsgSCardPrimitiveH2C;

    // Reads the common fields, and returns the reader at the first field after them.
    RequestReader FromVcProtocolBase(const NimoCapabilities& caps, const NimoIoData& packet, const Layout& layout);

    // The same, and KeyStorageProviderName from where the layout has it.
    RequestReader FromVcProtocolBase2(const NimoCapabilities& caps, const NimoIoData& packet, const Layout& layout,
                                      std::size_t providerNamePosition);
};

class MsgSCardCryptGetKeyContainerReq final
    : public RequestOf<MessageType::CryptGetKeyContainerReq, MsgSCardCryptGetKeyContainerRsp, MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardCryptSignHashReq final
    : public RequestOf<MessageType::CryptSignHashReq, MsgSCardCryptSignHashRsp, MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t HashId = 0;
    Bytes Hash;
    SCardCryptPaddingInfoSp PaddingInfo; // PKCS #1, PSS or null.
};

class MsgSCardCryptDecryptKeyReq final
    : public RequestOf<MessageType::CryptDecryptKeyReq, MsgSCardCryptDecryptKeyRsp, MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t CipherId = 0;
    std::uint32_t PaddingId = 0;
    Bytes EncryptedData;
    SCardCryptPaddingInfoSp PaddingInfo; // PKCS #1, OAEP or null.
};

class MsgSCardCryptVerifyPinReq final
    : public RequestOf<MessageType::CryptVerifyPinReq, MsgSCardCryptVerifyPinRsp, MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
};

class MsgSCardCryptCreateSecretAgreementReq final
    : public RequestOf<MessageType::CryptCreateSecretAgreementReq, MsgSCardCryptCreateSecretAgreementRsp,
                       MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t PeerPublicKeyFormat = 0;
    Bytes PeerPublicKey;
};

// The one crypto request that names no key container.
class MsgSCardCryptDestroySecretAgreementReq final
    : public RequestOf<MessageType::CryptDestroySecretAgreementReq, MsgSCardCryptDestroySecretAgreementRsp>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t ProcessId = 0;
    std::wstring ProviderName;
    std::uint32_t PinType = 0;
    PinText Pin{L'\0'};
    std::uint32_t SecretAgreementHandle = 0;
    std::uint32_t CryptFlagsBitMask = 0;
};

class MsgSCardCryptDeriveKeyReq final
    : public RequestOf<MessageType::CryptDeriveKeyReq, MsgSCardCryptDeriveKeyRsp, MsgSCardCryptBaseReq>
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    std::size_t GetParsedSize() const noexcept override;
    void Print(std::wostream& out) const override;

    std::uint32_t SecretAgreementHandle = 0;
    std::uint32_t KeyDerivationFunctionId = 0;
    std::vector<SCardCryptKdfParamSp> KdfParams; // In wire order.
};

// A piece of a split crypto request, for the crypto selector to join. Even the first piece takes this form.
class MsgSCardAuxiliaryCryptBaseReq : public MsgSCardPrimitiveH2C
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    MsgSCardPrimitiveC2HSp CreateResponse(std::uint32_t) const final { return nullptr; }
    void Print(std::wostream& out) const override;

    // The command of the request that the packet belongs to.
    virtual VcCmd GetOriginalVcCmd() const = 0;

    NimoIoDataSp PacketData = lumo::MakeRef<NimoIoData>(); // With its header, and unchecked.

protected:
    using MsgSCardPrimitiveH2C::MsgSCardPrimitiveH2C;
};

template <MessageType type, VcCmd original>
class AuxiliaryCryptRequest final : public MessageOf<type, MsgSCardAuxiliaryCryptBaseReq>
{
public:
    VcCmd GetOriginalVcCmd() const override { return original; }
};

using MsgSCardAuxiliaryCryptGetKeyContainerReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptGetKeyContainerReq, VcCmd::CryptGetKeyContainer>;
using MsgSCardAuxiliaryCryptSignHashReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptSignHashReq, VcCmd::CryptSignHash>;
using MsgSCardAuxiliaryCryptDecryptKeyReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptDecryptKeyReq, VcCmd::CryptDecryptKey>;
using MsgSCardAuxiliaryCryptVerifyPinReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptVerifyPinReq, VcCmd::CryptVerifyPin>;
using MsgSCardAuxiliaryCryptCreateSecretAgreementReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptCreateSecretAgreementReq, VcCmd::CryptCreateSecretAgreement>;
using MsgSCardAuxiliaryCryptDestroySecretAgreementReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptDestroySecretAgreementReq, VcCmd::CryptDestroySecretAgreement>;
using MsgSCardAuxiliaryCryptDeriveKeyReq =
    AuxiliaryCryptRequest<MessageType::AuxiliaryCryptDeriveKeyReq, VcCmd::CryptDeriveKey>;
