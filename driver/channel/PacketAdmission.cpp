#include "driver/channel/PacketAdmission.h"

#include "base/Trace.h"
#include "protocol/wire/Frame.h"
#include "protocol/wire/LittleEndian.h"

#include <algorithm>

namespace
{

bool CanBeSplit(VcCmd command) noexcept
{
    return command == VcCmd::Transmit || command == VcCmd::Control || IsCryptVcCmd(command);
}

} // namespace

NimoIoDataSp NimoPacketAdmission::Admit(ByteSpan data)
{
    if (data.size() < kHeaderSize)
    {
        // The dispatcher drops it; it only has to fit until then.
        auto charge = RequestBudget::ChargePacket(data.size());
        return charge ? Charged(data, std::move(*charge)) : nullptr;
    }

    const auto command = static_cast<VcCmd>(data[kCommandOffset]);
    if (!CanBeSplit(command))
    {
        NimoIoDataSp packet = AdmitFirst(data, nullptr);
        if (packet && command == VcCmd::BindRequest)
        {
            // The dispatcher lets go of every half request here.
            SplitMessages = {};
        }
        return packet;
    }
    SplitMessage& split = SplitMessages[static_cast<std::uint8_t>(command)];
    const bool last = !HasFlag(data[kFlagsOffset], PacketFlag::MoreFragments);
    if (split.Refused)
    {
        TRACE_WARNING("Dropping a packet of a refused request of command " << static_cast<unsigned>(command));
        split.Refused = !last;
        return nullptr;
    }
    return split.Closing ? AdmitContinuation(data, split) : AdmitFirst(data, last ? nullptr : &split);
}

NimoIoDataSp NimoPacketAdmission::AdmitFirst(ByteSpan data, SplitMessage* split)
{
    auto charge = RequestBudget::ChargePacket(data.size());
    if (charge && split)
    {
        // Built now, so that ending the message later needs neither memory nor budget.
        if (auto closing = RequestBudget::ReserveRefusal())
        {
            split->Closing = Record(data, kHeaderSize, std::move(*closing));
        }
        else
        {
            charge.reset();
        }
    }
    if (charge)
    {
        return Charged(data, std::move(*charge));
    }

    const auto command = static_cast<unsigned>(data[kCommandOffset]);
    if (split)
    {
        split->Refused = true;
    }
    auto refusal = RequestBudget::ChargeRefusal();
    if (!refusal)
    {
        TRACE_ERROR("Dropping a request of command " << command
                                                     << " unanswered: even its refusal is beyond the budget");
        return nullptr;
    }
    TRACE_ERROR("Refusing a request of command " << command << ": " << RequestBudget::GetHeldBytes()
                                                 << " bytes are held for requests");
    return Record(data, kHeaderSize + kExecCtxSize, std::move(*refusal));
}

NimoIoDataSp NimoPacketAdmission::AdmitContinuation(ByteSpan data, SplitMessage& split)
{
    const bool last = !HasFlag(data[kFlagsOffset], PacketFlag::MoreFragments);
    if (auto charge = RequestBudget::ChargePacket(data.size()))
    {
        NimoIoDataSp packet = Charged(data, std::move(*charge));
        if (last)
        {
            split.Closing = nullptr;
        }
        return packet;
    }

    TRACE_ERROR("Refusing a split request of command " << static_cast<unsigned>(data[kCommandOffset])
                                                       << " in its course: " << RequestBudget::GetHeldBytes()
                                                       << " bytes are held for requests");
    split.Refused = !last;
    return std::move(split.Closing);
}

NimoIoDataSp NimoPacketAdmission::Charged(ByteSpan data, RequestCharge charge)
{
    auto packet = lumo::MakeRef<NimoIoData>(data);
    packet->Charge = std::move(charge);
    return packet;
}

// The head of the request as the last packet of its message, with its execution context if it has one.
NimoIoDataSp NimoPacketAdmission::Record(ByteSpan data, std::size_t size, RequestCharge charge)
{
    Bytes head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(size, data.size())));
    const auto length = ToLittleEndian(static_cast<std::uint16_t>(head.size()));
    std::copy(length.begin(), length.end(), head.begin());
    head[kFlagsOffset] =
        static_cast<std::uint8_t>(head[kFlagsOffset] & ~static_cast<std::uint8_t>(PacketFlag::MoreFragments));
    auto record = lumo::MakeRef<NimoIoData>(head);
    record->Charge = std::move(charge);
    return record;
}
