#include "crypto/CryptSelector.h"

#include "base/Trace.h"

#include <utility>

namespace
{

// No real request comes near this. Without a limit a server could fill the host's memory.
constexpr std::size_t kMaxRequestSize = 1024 * 1024;

} // namespace

NimoCryptSelector::ExtendedReqState::ExtendedReqState(VcCmd command) noexcept
    : CryptVcCmd(command), AuxiliaryVcCmd(CryptVcCmdToAuxiliaryVcCmd(command))
{
}

NimoIoDataSp NimoCryptSelector::ExtendedReqState::Assemble(const NimoIoDataSp& packet, RequestCharge charge,
                                                           const RequestPiece& piece)
{
    if (piece.Of == RequestPiece::Kind::First)
    {
        BeginRequest(packet);
    }
    else if (!MoreChunks)
    {
        TRACE_ERROR(GetRequestName() << " has no split request to continue");
        return nullptr;
    }
    else if (piece.Abandoned)
    {
        TRACE_ERROR("Letting go of " << GetRequestName() << " unanswered: a new binding has begun");
        MoreChunks = false;
        AssembledData = nullptr;
        return nullptr;
    }
    else if (AssembledData && !charge.IsRefusal() && !AppendChunk(*packet))
    {
        TRACE_ERROR("Refusing " << GetRequestName() << ": there is no memory to join its pieces");
        charge.Refuse();
    }

    if (!AssembledData)
    {
        return piece.IsLast() ? FinishRequest() : nullptr;
    }
    AssembledData->Charge.Absorb(std::move(charge));
    return piece.IsLast() || AssembledData->Charge.IsRefusal() ? FinishRequest() : nullptr;
}

// The packet is the first piece's own copy, so it can become the start of the whole without another.
void NimoCryptSelector::ExtendedReqState::BeginRequest(const NimoIoDataSp& packet)
{
    TRACE_INFO(GetRequestName() << " begins with a packet of " << packet->GetSize() << " bytes");
    if (MoreChunks)
    {
        TRACE_ERROR(GetRequestName() << " was never ended, and is let go");
    }
    MoreChunks = true;
    AssembledData = packet;
}

bool NimoCryptSelector::ExtendedReqState::AppendChunk(const NimoIoData& packet)
{
    if (packet.GetSize() <= kHeaderSize)
    {
        TRACE_WARNING(GetRequestName() << " gains nothing from a packet of " << packet.GetSize() << " bytes");
        return true;
    }

    // A request with a hole in it must never be read.
    const ByteSpan chunk = packet.GetBytes().subspan(kHeaderSize);
    if (AssembledData->GetSize() + chunk.size() > kMaxRequestSize)
    {
        TRACE_ERROR(GetRequestName() << " exceeds " << kMaxRequestSize << " bytes and is discarded");
        AssembledData = nullptr;
        return true;
    }
    try
    {
        AssembledData->AppendVector(chunk);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    TRACE_INFO(GetRequestName() << " has grown to " << AssembledData->GetSize() << " bytes");
    return true;
}

NimoIoDataSp NimoCryptSelector::ExtendedReqState::FinishRequest()
{
    MoreChunks = false;
    TRACE_INFO(GetRequestName() << " has had its last packet");
    return std::exchange(AssembledData, nullptr);
}

const wchar_t* NimoCryptSelector::ExtendedReqState::GetRequestName() const noexcept
{
    return MessageTypeToName(CryptVcCmdToMessageType(CryptVcCmd));
}
