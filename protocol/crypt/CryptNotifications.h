#pragma once

#include "base/Bytes.h"
#include "protocol/Message.h"
#include "protocol/crypt/CryptExtendable.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the crypto side tells the server unasked. Neither message ever carries the ExecCtx word.

// What a worker found on one card.
struct KeyContainers
{
    // The kinds of key that a container holds.
    static constexpr std::uint16_t kSlotKeyExchange = 0x1;
    static constexpr std::uint16_t kSlotSignature = 0x2;
    static constexpr std::uint16_t kSlotOther = 0x8;

    void PrintFields(std::wostream& out) const;

    std::wstring ReaderName;
    Bytes ATR;
    std::wstring ProviderName;
    std::wstring MszKeyContainerNames; // A multi-string.

    // Sent from kCryptLevelKsp on.
    std::uint32_t CryptRedirectionSupportLevel = 0;
    std::wstring KeyStorageProviderName;
    std::vector<std::uint16_t> KeyContainerSlots; // One for each name, in the same order.
    Bytes CardHolderUniqueId;
};

class MsgSCardCryptKeyContainersStatus final : public MessageOf<MessageType::CryptKeyContainersStatus, MsgSCardC2H>,
                                               public MsgSCardCryptExtendable,
                                               public KeyContainers
{
public:
    explicit MsgSCardCryptKeyContainersStatus(const KeyContainers& containers = {}) : KeyContainers(containers) {}

    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;
};

class MsgSCardCryptPinEncryptionInfo final : public MessageOf<MessageType::CryptPinEncryptionInfo, MsgSCardC2H>,
                                             public MsgSCardCryptExtendable
{
public:
    explicit MsgSCardCryptPinEncryptionInfo(std::wstring publicKey = {}) : PinEncryptionPublicKey(std::move(publicKey))
    {
    }

    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;

    std::wstring PinEncryptionPublicKey; // PEM text.
};
