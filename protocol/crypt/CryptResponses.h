#pragma once

#include "base/Bytes.h"
#include "base/Ownership.h"
#include "protocol/Message.h"
#include "protocol/crypt/CryptExtendable.h"

#include <cstdint>
#include <string>

// The answers to crypto requests. Where ResultsByteCountOnly is set, only the size of the data matters.

// A key that the card has decrypted or derived. It must not linger in the host's heap once it is sent.
using KeyMaterial = lumo::SecretVector<std::uint8_t>;

// One that is always short.
template <MessageType type>
class FixedCryptResponse : public MessageOf<type, MsgSCardPrimitiveC2H>, public MsgSCardCryptExtendable
{
public:
    bool IsExtendable() const final { return false; }
};

// One that is split when it outgrows a packet.
template <MessageType type>
class ExtendableCryptResponse : public MessageOf<type, MsgSCardPrimitiveC2H>, public MsgSCardCryptExtendable
{
};

class MsgSCardCryptGetKeyContainerRsp final : public ExtendableCryptResponse<MessageType::CryptGetKeyContainerRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::uint32_t PublicKeyFormat = 0;
    Bytes PublicKey;
    std::uint32_t SupportedHashFlagsBitMask = 0;
    std::uint32_t SupportedPaddingBitMask = 0;
    std::uint32_t SupportedCipherBitMask = 0;
    bool ResultsByteCountOnly = false;

    // Sent from kCryptLevelKsp on.
    std::uint32_t KeyAlgorithmId = 0;
    std::uint32_t KeyLength = 0;
    std::uint32_t DetailedKeyUsage = 0;
    std::wstring AssociatedECDHKeyContainerName;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardCryptSignHashRsp final : public ExtendableCryptResponse<MessageType::CryptSignHashRsp>
{
public:
    void Print(std::wostream& out) const override;

    Bytes Signature;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardCryptDecryptKeyRsp final : public ExtendableCryptResponse<MessageType::CryptDecryptKeyRsp>
{
public:
    void Print(std::wostream& out) const override;

    KeyMaterial DecryptedData;
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardCryptVerifyPinRsp final : public FixedCryptResponse<MessageType::CryptVerifyPinRsp>
{
};

class MsgSCardCryptCreateSecretAgreementRsp final
    : public FixedCryptResponse<MessageType::CryptCreateSecretAgreementRsp>
{
public:
    void Print(std::wostream& out) const override;

    std::uint32_t SecretAgreementHandle = 0;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};

class MsgSCardCryptDestroySecretAgreementRsp final
    : public FixedCryptResponse<MessageType::CryptDestroySecretAgreementRsp>
{
};

class MsgSCardCryptDeriveKeyRsp final : public ExtendableCryptResponse<MessageType::CryptDeriveKeyRsp>
{
public:
    void Print(std::wostream& out) const override;

    KeyMaterial DecryptedData; // The derived key.
    bool ResultsByteCountOnly = false;

private:
    NimoIoDataSp Write(ResponseWriter& out) const override;
};
