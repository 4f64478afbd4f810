// Feeds any bytes through the request factory, the reader, the print-outs, the request's response and its writer.
//
// An input is
//     u8   the session: bit 0 the concurrent protocol, bits 1 to 3 the crypto level, bit 4 the smallest packet limit,
//          bits 5 and 6 which valid identifier replaces the packet's first field (1 a context, 2 a card, else none),
//          bit 7 whether the response is a failure
//     u8   the command that the factory is given
//     ...  the packet

#include "base/Win32Error.h"
#include "protocol/Messages.h"
#include "protocol/wire/LittleEndian.h"
#include "tests/fuzz/Check.h"

#include <algorithm>

namespace
{

class Session
{
public:
    explicit Session(std::uint8_t choices)
        : PacketLimit((choices & 0x10) != 0 ? 64 : 2043), Result((choices & 0x80) != 0 ? SCARD_E_NO_SERVICE : 0),
          HandleChoice(choices >> 5 & 0x03), ContextId(Caps.HandleTranslator->AddContext(1)),
          CardId(Caps.HandleTranslator->AddHandle(2))
    {
        Caps.ConcurrentProtocolCap = (choices & 0x01) != 0;
        Caps.Level = choices >> 1 & 0x07;
    }

    // Identifiers outlive their session, and would pile up. A response may have taken the next of each kind.
    ~Session()
    {
        for (const std::uint32_t step : {0, 1})
        {
            Caps.HandleTranslator->RemoveContext(ContextId + step);
            Caps.HandleTranslator->RemoveHandle(CardId + step);
        }
    }

    // Identifiers differ from run to run, so no input could hold a valid one by itself.
    Bytes WithValidIdentifier(ByteSpan input) const
    {
        Bytes packet(input.begin(), input.end());
        const std::size_t position = Caps.ConcurrentProtocolCap ? 8 : 4;
        if ((HandleChoice == 1 || HandleChoice == 2) && packet.size() >= position + 4)
        {
            std::ranges::copy(ToLittleEndian(HandleChoice == 1 ? ContextId : CardId), packet.data() + position);
        }
        return packet;
    }

    NimoCapabilities Caps;
    const std::size_t PacketLimit;
    const std::uint32_t Result;

private:
    const unsigned HandleChoice;
    const std::uint32_t ContextId;
    const std::uint32_t CardId;
};

// Hands the request's data back, so that the writers that split see data of every size.
void Echo(const Message& request, Message& response)
{
    switch (request.Type)
    {
    case MessageType::TransmitReq:
        MessageCast<MsgSCardTransmitRsp>(response).RecvPciBuffer =
            MessageCast<MsgSCardTransmitReq>(request).SendPciBuffer;
        MessageCast<MsgSCardTransmitRsp>(response).RecvBuffer = MessageCast<MsgSCardTransmitReq>(request).SendBuffer;
        break;
    case MessageType::ControlReq:
        MessageCast<MsgSCardControlRsp>(response).OutBuffer = MessageCast<MsgSCardControlReq>(request).InBuffer;
        break;
    case MessageType::CryptSignHashReq:
        MessageCast<MsgSCardCryptSignHashRsp>(response).Signature = MessageCast<MsgSCardCryptSignHashReq>(request).Hash;
        break;
    default:
        break;
    }
}

void ConvertKdfParams(const MsgSCardCryptDeriveKeyReq& request)
{
    for (const SCardCryptKdfParamSp& param : request.KdfParams)
    {
        try
        {
            const BCryptBuffer buffer = param->ToBCryptBuffer();
            Check(buffer.cbBuffer > 0 && buffer.pvBuffer, "a parameter that was kept has data");
        }
        catch (const lumo::Win32Error&)
        {
            Check(param->KdfParamId == KdfParamType::HashAlgorithm, "only a hash can fail to convert");
        }
    }
}

void CheckPacket(const NimoIoData& packet, VcCmd command, bool last, std::size_t packetLimit)
{
    const PacketHeader header = PacketHeader::Read(packet);
    Check(header.Length == packet.GetSize() && header.Length <= packetLimit, "a true length within the limit");
    Check(header.Command == command, "the response's command on every packet");
    Check(HasFlag(header.Flags, PacketFlag::MoreFragments) != last, "more fragments on all packets but the last");
}

void Answer(const Session& session, const MsgSCardPrimitiveH2C& request)
{
    const MsgSCardPrimitiveC2HSp response = request.CreateResponse(session.Result);
    Check(static_cast<bool>(response) == kRequestTypes.Contains(request.Type), "a response to all but continuations");
    if (!response)
    {
        return;
    }
    Echo(request, *response);
    Check(response->ToString().starts_with(response->Name), "a print-out that starts with the name");

    const NimoIoDataSp first = response->ToPackets(session.Caps, session.PacketLimit);
    const std::vector<NimoIoDataSp>& rest = first->Continuations;
    CheckPacket(*first, response->GetVcCmd(), rest.empty(), session.PacketLimit);
    for (const NimoIoDataSp& packet : rest)
    {
        CheckPacket(*packet, response->GetVcCmd(), packet == rest.back(), session.PacketLimit);
    }
}

bool Read(const Session& session, MsgSCardH2C& request, ByteSpan input)
{
    try
    {
        request.FromVcProtocol(session.Caps, lumo::MakeRef<NimoIoData>(session.WithValidIdentifier(input)));
        return true;
    }
    catch (const lumo::Win32Error& error)
    {
        const auto code = static_cast<LONG>(error.GetCode());
        Check(code == SCARD_F_INTERNAL_ERROR || code == SCARD_E_INVALID_HANDLE || code == SCARD_E_INVALID_PARAMETER ||
                  code == SCARD_E_UNSUPPORTED_FEATURE,
              "one of the four errors of a reader");
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ByteSpan input(data, size);
    if (input.size() < 2)
    {
        return 0;
    }
    const Session session(input[0]);
    const MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(VcCmd{input[1]});
    if (!request || !Read(session, *request, input.subspan(2)))
    {
        return 0;
    }

    Check(request->ToString().starts_with(request->Name), "a print-out that starts with the name");
    if (request->Type == MessageType::CryptDeriveKeyReq)
    {
        ConvertKdfParams(MessageCast<MsgSCardCryptDeriveKeyReq>(*request));
    }
    if (request->IsPrimitive())
    {
        Answer(session, MessageCast<MsgSCardPrimitiveH2C>(*request));
    }
    return 0;
}
