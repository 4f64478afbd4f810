#pragma once

#include "protocol/Message.h"
#include "protocol/session/ReaderState.h"

#include <utility>
#include <vector>

// How the resource manager and its readers stand. None of these messages ever carries the ExecCtx word.

// A question that is nothing but its header.
class MsgSCardResourceManagerQuery : public MsgSCardH2C
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;

protected:
    using MsgSCardH2C::MsgSCardH2C;
};

class MsgSCardResourceManagerQueryRunning final
    : public MessageOf<MessageType::ResourceManagerQueryRunning, MsgSCardResourceManagerQuery>
{
};

class MsgSCardResourceManagerQueryRunningCancel final
    : public MessageOf<MessageType::ResourceManagerQueryRunningCancel, MsgSCardResourceManagerQuery>
{
};

// A notification that is nothing but its header.
class MsgSCardResourceManagerStatus : public MsgSCardC2H
{
public:
    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;

protected:
    using MsgSCardC2H::MsgSCardC2H;
};

class MsgSCardResourceManagerRunning final
    : public MessageOf<MessageType::ResourceManagerRunning, MsgSCardResourceManagerStatus>
{
};

class MsgSCardResourceManagerStopped final
    : public MessageOf<MessageType::ResourceManagerStopped, MsgSCardResourceManagerStatus>
{
};

class MsgSCardReadersStatus final : public MessageOf<MessageType::ReadersStatus, MsgSCardC2H>
{
public:
    explicit MsgSCardReadersStatus(std::vector<ReaderStateSp> states = {}) : ReaderStates(std::move(states)) {}

    // Never split. Records beyond what one message can count follow as further, whole messages.
    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;

    std::vector<ReaderStateSp> ReaderStates;
};
