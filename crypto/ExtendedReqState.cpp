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

NimoIoDataSp NimoCryptSelector::ExtendedReqState::Assemble(const NimoIoData& packet, RequestCharge charge)
{
    if (!MoreChunks && !UnderWay)
    {
        TRACE_ERROR("Command " << static_cast<unsigned>(CryptVcCmd) << " has no split request to continue");
        return nullptr;
    }
    if (UnderWay)
    {
        AppendChunk(packet);
    }
    else
    {
        BeginRequest(packet);
    }
    if (AssembledData)
    {
        AssembledData->Charge.Absorb(std::move(charge));
    }
    return MoreChunks ? nullptr : FinishRequest();
}

void NimoCryptSelector::ExtendedReqState::BeginRequest(const NimoIoData& packet)
{
    TRACE_INFO(GetRequestName() << " begins with a packet of " << packet.GetSize() << " bytes");
    UnderWay = true;
    AssembledData = lumo::MakeRef<NimoIoData>(packet.GetBytes());
}

void NimoCryptSelector::ExtendedReqState::AppendChunk(const NimoIoData& packet)
{
    if (!AssembledData)
    {
        return;
    }
    if (packet.GetSize() <= kHeaderSize)
    {
        TRACE_WARNING(GetRequestName() << " gains nothing from a packet of " << packet.GetSize() << " bytes");
        return;
    }

    // A request with a hole in it must never be read, so one that cannot take the chunk is given up.
    lumo::ScopeExit giveUp([this] { AssembledData = nullptr; });
    const ByteSpan chunk = packet.GetBytes().subspan(kHeaderSize);
    if (AssembledData->GetSize() + chunk.size() > kMaxRequestSize)
    {
        TRACE_ERROR(GetRequestName() << " exceeds " << kMaxRequestSize << " bytes and is discarded");
        return;
    }
    AssembledData->AppendVector(chunk);
    giveUp.Dismiss();
    TRACE_INFO(GetRequestName() << " has grown to " << AssembledData->GetSize() << " bytes");
}

NimoIoDataSp NimoCryptSelector::ExtendedReqState::FinishRequest()
{
    UnderWay = false;
    TRACE_INFO(GetRequestName() << " has had its last packet");
    return std::exchange(AssembledData, nullptr);
}

const wchar_t* NimoCryptSelector::ExtendedReqState::GetRequestName() const noexcept
{
    return MessageTypeToName(CryptVcCmdToMessageType(CryptVcCmd));
}
