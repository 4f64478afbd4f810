#include "protocol/session/StatusMessages.h"

#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/PacketWriter.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace
{

constexpr std::size_t kMaxRecordCount = std::numeric_limits<std::uint8_t>::max();

// The records of one readers status.
struct Batch
{
    bool HasRoomFor(const ReaderState& state) const noexcept
    {
        return Count < kMaxRecordCount &&
               kRecordListHeadSize + Records.GetSize() + state.GetVcProtocolPaddedSize() <= kMaxPacketSize;
    }

    NimoIoData Records;
    std::size_t Count = 0;
};

} // namespace

void MsgSCardResourceManagerQuery::FromVcProtocol(const NimoCapabilities&, const NimoIoDataSp& packet)
{
    if (packet->GetSize() < kHeaderSize)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, Name << " has only " << packet->GetSize() << " bytes");
    }
}

NimoIoDataSp MsgSCardResourceManagerStatus::ToPackets(const NimoCapabilities&, std::size_t) const
{
    return PacketWriter(GetVcCmd()).Finish();
}

NimoIoDataSp MsgSCardReadersStatus::ToPackets(const NimoCapabilities& caps, std::size_t) const
{
    std::vector<Batch> batches(1);
    for (const ReaderStateSp& state : ReaderStates)
    {
        if (!state->FitsVcProtocol())
        {
            TRACE_ERROR("Too large to send: " << *state);
            continue;
        }
        Batch& batch = batches.back().HasRoomFor(*state) ? batches.back() : batches.emplace_back();
        state->ToVcProtocol(caps, batch.Records);
        ++batch.Count;
    }

    const auto toPacket = [this](const Batch& batch) {
        return MakeRecordListPacket(GetVcCmd(), batch.Count, batch.Records.GetBytes());
    };
    NimoIoDataSp first = toPacket(batches.front());
    std::transform(batches.begin() + 1, batches.end(), std::back_inserter(first->Continuations), toPacket);
    return first;
}

void MsgSCardReadersStatus::Print(std::wostream& out) const
{
    MsgSCardC2H::Print(out);
    FieldPrinter(out).List("ReaderStates", ReaderStates, " ");
}
