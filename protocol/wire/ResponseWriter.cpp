#include "protocol/wire/ResponseWriter.h"

#include "base/Trace.h"

ResponseWriter::ResponseWriter(const MsgSCardPrimitiveC2H& response, const NimoCapabilities& caps,
                               std::size_t packetLimit, std::uint32_t refusal)
    : PacketWriter(response.GetVcCmd()), Caps(caps), PacketLimit(packetLimit), Refused(refusal != 0),
      Result(Refused ? refusal : response.Result)
{
    if (caps.ConcurrentProtocolCap)
    {
        SetFlag(PacketFlag::ExecCtxPresent);
        U32(response.ExecCtx);
    }
    U32(Result);
}

void ResponseWriter::PcscResults(ByteSpan data, bool byteCountOnly)
{
    if (byteCountOnly)
    {
        ResultsByteCount(data, FieldWidth::U16);
    }
    else
    {
        Block(OnSuccess(data));
    }
}

void ResponseWriter::CryptResults(ByteSpan data, bool byteCountOnly, FieldWidth width)
{
    if (byteCountOnly)
    {
        ResultsByteCount(data, width);
    }
    else if (Result == 0)
    {
        Reference(data, width);
    }
    else
    {
        SizeOnly(0, width);
    }
}

void ResponseWriter::ResultsByteCount(ByteSpan data, FieldWidth width)
{
    SetFlag(PacketFlag::ResultsByteCountOnly);
    SizeOnly(OnSuccess(data).size(), width);
}

bool CarriesResultAlone(MessageType response) noexcept
{
    switch (response)
    {
    case MessageType::ReleaseContextRsp:
    case MessageType::IsValidContextRsp:
    case MessageType::DisconnectRsp:
    case MessageType::BeginTransactionRsp:
    case MessageType::EndTransactionRsp:
    case MessageType::SetAttribRsp:
    case MessageType::CryptVerifyPinRsp:
    case MessageType::CryptDestroySecretAgreementRsp:
        return true;
    default:
        return false;
    }
}

void ReplaceResult(NimoIoData& packet, std::uint32_t result)
{
    packet.OverwriteUInt32(packet.GetSize() - sizeof(result), result);
}

bool PutResultIntoRefusal(const NimoIoDataSp& refusal, const MsgSCardPrimitiveC2H& response) noexcept
{
    return refusal && CarriesResultAlone(response.Type) &&
           TraceExceptions("Putting the result into the answer of", response.Name,
                           [&] { ReplaceResult(*refusal, response.Result); });
}
