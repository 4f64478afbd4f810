#include "driver/channel/PacketAdmission.h"

#include "base/Trace.h"
#include "protocol/wire/Frame.h"
#include "protocol/wire/LittleEndian.h"

#include <algorithm>
#include <optional>

namespace
{

using Kind = RequestPiece::Kind;

// The request that a packet of this command would begin or continue: its own for transmit, control and crypto
// commands, and the continued one for a continuation command, which a server may send as well.
std::optional<VcCmd> SplitCommandOf(VcCmd command) noexcept
{
    switch (command)
    {
    case VcCmd::Transmit:
    case VcCmd::AuxiliaryTransmit:
        return VcCmd::Transmit;
    case VcCmd::Control:
    case VcCmd::AuxiliaryControl:
        return VcCmd::Control;
    default:
        break;
    }
    if (IsCryptVcCmd(command))
    {
        return command;
    }
    const VcCmd continued = AuxiliaryVcCmdToCryptVcCmd(command);
    return IsCryptVcCmd(continued) ? std::optional(continued) : std::nullopt;
}

// Those that end what other requests may wait for. They have room of their own in the budget.
bool IsEnding(VcCmd command) noexcept
{
    switch (command)
    {
    case VcCmd::BindRequest:
    case VcCmd::BindCommit:
    case VcCmd::ReleaseContext:
    case VcCmd::Disconnect:
    case VcCmd::EndTransaction:
        return true;
    default:
        return false;
    }
}

NimoIoDataSp Copy(ByteSpan data) noexcept
{
    try
    {
        return lumo::MakeRef<NimoIoData>(data);
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

// Out of memory, the spare is filled, if one is given.
NimoIoDataSp Record(const RequestHead& head, NimoIoDataSp* spare = nullptr) noexcept
{
    if (NimoIoDataSp record = Copy(head.GetBytes()); record || !spare || !*spare)
    {
        return record;
    }
    // Its buffer has room for the head, so this takes no memory.
    NimoIoDataSp record = std::move(*spare);
    record->AppendVector(head.GetBytes());
    return record;
}

} // namespace

RequestHead RequestHead::Of(ByteSpan data, std::size_t size) noexcept
{
    RequestHead head;
    head.Length = std::min({size, data.size(), head.Bytes.size()});
    std::copy_n(data.begin(), head.Length, head.Bytes.begin());
    const auto lengthField = ToLittleEndian(static_cast<std::uint16_t>(head.Length));
    std::copy(lengthField.begin(), lengthField.end(), head.Bytes.begin());
    head.Bytes[kFlagsOffset] =
        static_cast<std::uint8_t>(head.Bytes[kFlagsOffset] & ~static_cast<std::uint8_t>(PacketFlag::MoreFragments));
    return head;
}

NimoPacketAdmission::NimoPacketAdmission(Sink& sink) noexcept : Out(sink)
{
    MakeSpareRecord();
}

void NimoPacketAdmission::MakeSpareRecord() noexcept
{
    if (!SpareRecord)
    {
        SpareRecord = Copy({});
    }
}

void NimoPacketAdmission::Admit(ByteSpan data) noexcept
{
    MakeSpareRecord();
    if (data.size() < kHeaderSize)
    {
        // The dispatcher drops it; it only has to fit until then.
        std::optional<RequestCharge> charge = RequestBudget::ChargePacket(data.size());
        if (NimoIoDataSp packet = charge ? Copy(data) : nullptr)
        {
            Queue(packet, std::move(*charge), {});
        }
        return;
    }

    const auto command = static_cast<VcCmd>(data[kCommandOffset]);
    const std::optional<VcCmd> splitCommand = SplitCommandOf(command);
    if (!splitCommand)
    {
        if (command == VcCmd::BindRequest)
        {
            AbandonAll();
        }
        AdmitWhole(data, command);
        return;
    }

    SplitRequest& split = SplitRequests[static_cast<std::uint8_t>(*splitCommand)];
    const bool last = !HasFlag(data[kFlagsOffset], PacketFlag::MoreFragments);
    if (split.Refused)
    {
        TRACE_WARNING("Dropping a packet of a refused request of command " << static_cast<unsigned>(*splitCommand));
        split.Refused = !last;
    }
    else if (split.Closing)
    {
        AdmitContinuation(data, {.Command = *splitCommand, .Of = last ? Kind::Last : Kind::Middle}, split);
    }
    else if (command != *splitCommand)
    {
        TRACE_ERROR("Dropping a packet of command " << static_cast<unsigned>(command) << ": it continues nothing");
    }
    else if (last)
    {
        AdmitWhole(data, command);
    }
    else
    {
        AdmitFirst(data, command, split);
    }
}

// Each of these asks the budget before it copies or builds anything: what the budget refuses costs no more than the
// record of its refusal, however large it is and however many follow it.

void NimoPacketAdmission::AdmitWhole(ByteSpan data, VcCmd command) noexcept
{
    std::optional<RequestCharge> charge = RequestBudget::ChargePacket(data.size(), IsEnding(command));
    NimoIoDataSp packet = charge ? Copy(data) : nullptr;
    if (!packet)
    {
        charge.reset();
        Refuse(data, command);
        return;
    }
    Queue(packet, std::move(*charge), {.Command = command});
}

void NimoPacketAdmission::AdmitFirst(ByteSpan data, VcCmd command, SplitRequest& split) noexcept
{
    // The record that may end the request is built now, so that ending it later needs neither memory nor budget.
    std::optional<RequestCharge> charge = RequestBudget::ChargePacket(data.size());
    std::optional<RequestCharge> reserve = charge ? RequestBudget::ReserveRefusal() : std::nullopt;
    NimoIoDataSp packet = reserve ? Copy(data) : nullptr;
    NimoIoDataSp closing = packet ? Record(RequestHead::Of(data, kHeaderSize)) : nullptr;
    if (!closing)
    {
        charge.reset();
        reserve.reset();
        split.Refused = true;
        Refuse(data, command);
        return;
    }
    closing->Charge = std::move(*reserve);
    closing->Piece = {.Command = command, .Of = Kind::Last};
    split.Closing = std::move(closing);
    Queue(packet, std::move(*charge), {.Command = command, .Of = Kind::First});
}

void NimoPacketAdmission::AdmitContinuation(ByteSpan data, const RequestPiece& piece, SplitRequest& split) noexcept
{
    std::optional<RequestCharge> charge = RequestBudget::ChargePacket(data.size());
    if (NimoIoDataSp packet = charge ? Copy(data) : nullptr)
    {
        Queue(packet, std::move(*charge), piece);
        if (piece.IsLast())
        {
            split.Closing = nullptr;
        }
        return;
    }

    TRACE_ERROR("Refusing a split request of command " << static_cast<unsigned>(piece.Command)
                                                       << " in its course: " << RequestBudget::GetHeldBytes()
                                                       << " bytes are held for requests");
    split.Refused = !piece.IsLast();
    Out.Queue(std::exchange(split.Closing, nullptr));
}

void NimoPacketAdmission::AbandonAll() noexcept
{
    for (SplitRequest& split : SplitRequests)
    {
        split.Refused = false;
        if (split.Closing)
        {
            split.Closing->Piece.Abandoned = true;
            Out.Queue(std::exchange(split.Closing, nullptr));
        }
    }
}

// Without memory for its record, nor a spare one, the refusal is owed: only when there is no room to note that either
// is the request dropped.
void NimoPacketAdmission::Refuse(ByteSpan data, VcCmd command) noexcept
{
    std::optional<RequestCharge> refusal = RequestBudget::ChargeRefusal();
    if (!refusal)
    {
        TRACE_ERROR("Dropping a request of command " << static_cast<unsigned>(command)
                                                     << " unanswered: even its refusal does not fit");
        return;
    }
    const RequestHead head = RequestHead::Of(data, kHeaderSize + kExecCtxSize);
    if (NimoIoDataSp record = Record(head, &SpareRecord))
    {
        TRACE_ERROR("Refusing a request of command " << static_cast<unsigned>(command) << ": "
                                                     << RequestBudget::GetHeldBytes()
                                                     << " bytes are held for requests");
        Queue(record, std::move(*refusal), {.Command = command});
    }
    else if (Out.Owe(head, {.Command = command}, std::move(*refusal)))
    {
        TRACE_ERROR("Owing the refusal of a request of command " << static_cast<unsigned>(command)
                                                                 << ": there is no memory to write it now");
    }
    else
    {
        TRACE_ERROR("Dropping a request of command " << static_cast<unsigned>(command)
                                                     << " unanswered: there is no room left to owe its refusal");
    }
}

void NimoPacketAdmission::Queue(const NimoIoDataSp& packet, RequestCharge charge, const RequestPiece& piece) noexcept
{
    packet->Charge = std::move(charge);
    packet->Piece = piece;
    Out.Queue(packet);
}
