#pragma once

#include "protocol/Message.h"
#include "protocol/session/CapabilityRecords.h"

// The handshake that settles the capabilities: request, response, commit. Whether packets have the ExecCtx word is one
// of its outcomes, so these three never do.

// What the offer and the commit have in common, which is all but their type.
class MsgSCardBindH2C : public MsgSCardH2C, public CapabilitiesCarrier
{
public:
    void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) override;
    void Print(std::wostream& out) const override;

protected:
    using MsgSCardH2C::MsgSCardH2C;
};

class MsgSCardBindRequest final : public MessageOf<MessageType::BindRequest, MsgSCardBindH2C>
{
};

class MsgSCardBindCommit final : public MessageOf<MessageType::BindCommit, MsgSCardBindH2C>
{
};

class MsgSCardBindResponse final : public MessageOf<MessageType::BindResponse, MsgSCardC2H>, public CapabilitiesCarrier
{
public:
    using MsgSCardC2H::ToVcProtocol;

    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;
};
