#pragma once

#include "protocol/Message.h"
#include "protocol/crypt/CryptIds.h"
#include "protocol/crypt/CryptNotifications.h"
#include "protocol/session/ReaderState.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// News that one of our threads posts to another. Read-only from then on, and never sent to the server.
class MsgInternal : public Message
{
protected:
    using Message::Message;
};

class MsgInternalResourceManagerStarted final
    : public MessageOf<MessageType::InternalResourceManagerStarted, MsgInternal>
{
};

class MsgInternalResourceManagerStopped final
    : public MessageOf<MessageType::InternalResourceManagerStopped, MsgInternal>
{
public:
    // Whatever was opened before this mark of the driver's service clock belongs to a service that has stopped. What
    // was opened later may belong to one that runs again. 0 when nothing is known to be gone.
    std::uint64_t OpenedBefore = 0;
};

class MsgInternalReadersStatus final : public MessageOf<MessageType::InternalReadersStatus, MsgInternal>
{
public:
    explicit MsgInternalReadersStatus(std::vector<ReaderStateSp> states = {}) : ReaderStates(std::move(states)) {}

    // Shares no record with this message, so another thread may read it while the controller changes its own.
    lumo::RefPtr<MsgInternalReadersStatus> Clone() const;
    void Print(std::wostream& out) const override;

    std::vector<ReaderStateSp> ReaderStates;

    // Every reader that the service lists; one that it leaves out has gone. Otherwise only those that changed.
    bool Complete = false;
};

// From the crypto selector to the workers that are to list the card's key containers.
class MsgInternalDiscoveredCard final : public MessageOf<MessageType::InternalDiscoveredCard, MsgInternal>
{
public:
    void Print(std::wostream& out) const override;

    std::wstring Reader;
    Bytes ATR;
    std::wstring CardName;
    ::SelectedProviderType SelectedProviderType = ::SelectedProviderType::None;
    std::wstring KspProviderName;
    std::wstring CspProviderName;
    std::uint32_t Binding = 0; // The one for which the card was discovered. Never printed.
    std::uint64_t Card = 0;    // The selector's number of the card in its reader. Never printed.
};

// What the two plug-and-play events have in common.
class MsgInternalReaderEvent : public MsgInternal
{
public:
    void Print(std::wostream& out) const override;

    std::wstring Reader;

protected:
    using MsgInternal::MsgInternal;
};

class MsgInternalReaderPlugged final : public MessageOf<MessageType::InternalReaderPlugged, MsgInternalReaderEvent>
{
};

class MsgInternalReaderUnplugged final : public MessageOf<MessageType::InternalReaderUnplugged, MsgInternalReaderEvent>
{
public:
    // The reader's handles that were opened before this mark of the driver's service clock were on the device that
    // went. Those opened later are on one that has come back under its name.
    std::uint64_t OpenedBefore = UINT64_MAX;
};

// From a crypto worker to the controller, which makes a MsgSCardCryptKeyContainersStatus of it.
class MsgInternalKeyContainersStatus final : public MessageOf<MessageType::InternalKeyContainersStatus, MsgInternal>,
                                             public KeyContainers
{
public:
    explicit MsgInternalKeyContainersStatus(const KeyContainers& containers = {}) : KeyContainers(containers) {}

    void Print(std::wostream& out) const override;

    std::uint32_t Binding = 0; // That of the card's discovery: a listing can take longer than its binding lasts.
    std::uint64_t Card = 0;    // That of the card's discovery: the card may have left meanwhile.
};

class MsgInternalPinEncryptionInfo final : public MessageOf<MessageType::InternalPinEncryptionInfo, MsgInternal>
{
public:
    void Print(std::wostream& out) const override;

    std::wstring PinEncryptionPublicKey; // PEM text.
    std::uint32_t Binding = 0;           // The one that is to be told. Never printed.
};

class MsgInternalResetCryptSubsystem final : public MessageOf<MessageType::InternalResetCryptSubsystem, MsgInternal>
{
};

// From the reader monitor, after it was asked to look again, once a pause has passed in which no reader changed: the
// crypto side looks up again the cards whose lookup or listing failed for the moment.
class MsgInternalLookAgain final : public MessageOf<MessageType::InternalLookAgain, MsgInternal>
{
};
