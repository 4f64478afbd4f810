#include "protocol/pcsc/PcscResponses.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "base/Trace.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/ResponseWriter.h"

#include <algorithm>

namespace
{

void TraceChunk(const Message& response, ByteSpan chunk)
{
    if (Settings::EnableFullDataQtfTracing())
    {
        TRACE_INFO(response.Name << " data: " << lumo::BytesToHexString(chunk));
    }
}

// A remainder that is too long for one packet by no more than a header leaves four bytes for the last packet, where
// filling this one would leave fewer. Crypto messages are cut differently, and a server may rely on either rule.
std::size_t NextChunkSize(std::size_t remaining, std::size_t packetLimit) noexcept
{
    const std::size_t size = std::min(remaining, packetLimit);
    return size + kHeaderSize > packetLimit ? size - kHeaderSize : size;
}

// Finishes a response that ends in a split block of the given size, and sends what exceeds its first packet in
// continuations.
template <class Continuation>
NimoIoDataSp FinishSplit(const MsgSCardPrimitiveC2H& response, ResponseWriter& out, std::size_t dataSize)
{
    NimoIoDataSp whole = out.FinishForSplit(out.PacketLimit);
    if (whole->GetSize() <= out.PacketLimit)
    {
        return whole;
    }

    const ByteSpan head = whole->GetBytes().first(out.PacketLimit);
    auto first = lumo::MakeRef<NimoIoData>(head);
    TraceChunk(response, head.subspan(whole->GetSize() - dataSize));

    for (ByteSpan rest = whole->GetBytes().subspan(head.size()); !rest.empty();)
    {
        const ByteSpan chunk = rest.first(NextChunkSize(rest.size(), out.PacketLimit));
        rest = rest.subspan(chunk.size());

        Continuation next;
        next.ExecCtx = response.ExecCtx;
        next.RawData.assign(chunk.begin(), chunk.end());
        next.LastCmd = rest.empty();
        TRACE_INFO(next);
        TraceChunk(response, chunk);
        first->Continuations.push_back(next.ToPackets(out.Caps, out.PacketLimit));
    }
    return first;
}

} // namespace

// An identifier that does not reach the server is taken back.
NimoIoDataSp MsgSCardEstablishContextRsp::Write(ResponseWriter& out) const
{
    NimoHandleTranslatorMgr& translator = *out.Caps.HandleTranslator;
    const std::uint32_t id = translator.AddContext(HContext);
    lumo::ScopeExit takeBack([&] { translator.RemoveContext(id); });
    out.U32(id);
    NimoIoDataSp packet = out.Finish();
    takeBack.Dismiss();
    return packet;
}

void MsgSCardEstablishContextRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Hex("HContext", HContext);
}

NimoIoDataSp MsgSCardListReadersRsp::Write(ResponseWriter& out) const
{
    out.PcscResults(MultiStringToBytes(MszReaders), ResultsByteCountOnly);
    return out.Finish();
}

void MsgSCardListReadersRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Multi("MszReaders", MszReaders).Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardListReaderGroupsRsp::Write(ResponseWriter& out) const
{
    out.PcscResults(MultiStringToBytes(MszGroups), ResultsByteCountOnly);
    return out.Finish();
}

void MsgSCardListReaderGroupsRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Multi("MszGroups", MszGroups).Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardConnectRsp::Write(ResponseWriter& out) const
{
    NimoHandleTranslatorMgr& translator = *out.Caps.HandleTranslator;
    const std::uint32_t id = translator.AddHandle(HCard);
    lumo::ScopeExit takeBack([&] { translator.RemoveHandle(id); });
    out.U32(id);
    out.U32(ActiveProtocol);
    NimoIoDataSp packet = out.Finish();
    takeBack.Dismiss();
    return packet;
}

void MsgSCardConnectRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Hex("HCard", HCard).Hex("ActiveProtocol", ActiveProtocol);
}

NimoIoDataSp MsgSCardReconnectRsp::Write(ResponseWriter& out) const
{
    out.U32(ActiveProtocol);
    return out.Finish();
}

void MsgSCardReconnectRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Hex("ActiveProtocol", ActiveProtocol);
}

NimoIoDataSp MsgSCardTransmitRsp::Write(ResponseWriter& out) const
{
    out.Block(out.OnAnyResult(RecvPciBuffer));
    out.SplitBlock(out.OnSuccess(RecvBuffer));
    return FinishSplit<MsgSCardAuxiliaryTransmitRsp>(*this, out, RecvBuffer.size());
}

void MsgSCardTransmitRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("RecvPciBuffer", RecvPciBuffer).Size("RecvBuffer", RecvBuffer);
}

NimoIoDataSp MsgSCardControlRsp::Write(ResponseWriter& out) const
{
    out.SplitBlock(out.OnSuccess(OutBuffer));
    return FinishSplit<MsgSCardAuxiliaryControlRsp>(*this, out, OutBuffer.size());
}

void MsgSCardControlRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("OutBuffer", OutBuffer);
}

NimoIoDataSp MsgSCardStatusRsp::Write(ResponseWriter& out) const
{
    out.PcscResults(MultiStringToBytes(MszReaderNames), ResultsByteCountOnly);
    out.U32(State);
    out.U32(Protocol);
    out.ShortBlock(out.OnAnyResult(ATR));
    return out.Finish();
}

void MsgSCardStatusRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out)
        .Multi("MszReaderNames", MszReaderNames)
        .Hex("State", State)
        .Hex("Protocol", Protocol)
        .Dump("ATR", ATR)
        .Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardGetAttribRsp::Write(ResponseWriter& out) const
{
    out.PcscResults(Attr, ResultsByteCountOnly);
    return out.Finish();
}

void MsgSCardGetAttribRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("Attr", Attr);
}

NimoIoDataSp MsgSCardGetDeviceTypeIdRsp::Write(ResponseWriter& out) const
{
    out.U32(DeviceTypeId);
    return out.Finish();
}

void MsgSCardGetDeviceTypeIdRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Hex("DeviceTypeId", DeviceTypeId);
}

NimoIoDataSp MsgSCardGetReaderIconRsp::Write(ResponseWriter& out) const
{
    const ByteSpan icon = out.OnSuccess(IconBuffer);
    out.U32(icon.empty() ? 0 : CompressorType);
    out.SplitBlock(icon);
    out.U32(icon.empty() ? 0 : UncompressedSize);
    return FinishSplit<MsgSCardAuxiliaryGetReaderIconRsp>(*this, out, icon.size());
}

void MsgSCardGetReaderIconRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out)
        .Dec("Compressor Type", CompressorType)
        .Dec("IconBuffer UncompressedSize", UncompressedSize)
        .Size("IconBuffer", IconBuffer);
}

NimoIoDataSp MsgSCardAuxiliaryDataRsp::ToPackets(const NimoCapabilities&, std::size_t) const
{
    return MakeContinuationPacket(GetVcCmd(), RawData, LastCmd);
}

void MsgSCardAuxiliaryDataRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("RawData", RawData).Dec("LastCmd", LastCmd);
}
