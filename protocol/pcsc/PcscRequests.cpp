#include "protocol/pcsc/PcscRequests.h"

#include "base/Trace.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/RequestReader.h"

#include <algorithm>

namespace
{

void AppendChunk(const Message& request, Bytes& buffer, ByteSpan chunk)
{
    TRACE_ENTRY(request.Name << " has " << buffer.size() << " bytes and gets " << chunk.size() << " more");
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
}

} // namespace

void MsgSCardContextReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out).Hex("HContext", HContext);
}

void MsgSCardCardReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out).Hex("HCard", HCard);
}

void MsgSCardReaderInfoReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/12);
    HContext = in.Context(ContextId);
    ReaderName = in.String();
}

void MsgSCardReaderInfoReq::Print(std::wostream& out) const
{
    MsgSCardContextReq::Print(out);
    FieldPrinter(out).Text("ReaderName", ReaderName);
}

void MsgSCardEstablishContextReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    Scope = in.U32();
}

void MsgSCardEstablishContextReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out).Hex("Scope", Scope);
}

void MsgSCardReleaseContextReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    HContext = in.Context(ContextId);
}

void MsgSCardIsValidContextReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    HContext = in.Context(ContextId);
}

void MsgSCardListReadersReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/12);
    HContext = in.Context(ContextId);
    MszGroups = in.MultiString();
}

void MsgSCardListReadersReq::Print(std::wostream& out) const
{
    MsgSCardContextReq::Print(out);
    FieldPrinter(out).Multi("MszGroups", MszGroups);
}

void MsgSCardListReaderGroupsReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    HContext = in.Context(ContextId);
}

void MsgSCardConnectReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/20);
    HContext = in.Context(ContextId);
    Reader = in.String();
    ShareMode = in.U32();
    PreferredProtocols = in.U32();
}

void MsgSCardConnectReq::Print(std::wostream& out) const
{
    MsgSCardContextReq::Print(out);
    FieldPrinter(out).Text("Reader", Reader).Hex("ShareMode", ShareMode).Hex("PreferredProtocols", PreferredProtocols);
}

void MsgSCardDisconnectReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/12);
    HCard = in.Card(CardId);
    Disposition = in.U32();
}

void MsgSCardDisconnectReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out).Hex("Disposition", Disposition);
}

void MsgSCardReconnectReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/20);
    HCard = in.Card(CardId);
    ShareMode = in.U32();
    PreferredProtocols = in.U32();
    Initialization = in.U32();
}

void MsgSCardReconnectReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out)
        .Hex("ShareMode", ShareMode)
        .Hex("PreferredProtocols", PreferredProtocols)
        .Hex("Initialization", Initialization);
}

void MsgSCardBeginTransactionReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    HCard = in.Card(CardId);
}

void MsgSCardEndTransactionReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/12);
    HCard = in.Card(CardId);
    Disposition = in.U32();
}

void MsgSCardEndTransactionReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out).Hex("Disposition", Disposition);
}

void MsgSCardTransmitReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/24);
    in.RequireSize(28);
    HCard = in.Card(CardId);
    const RequestReader::Reference pci = in.Reference16();
    SendPciBuffer = in.Copy(pci);
    SendBuffer = in.Copy(in.Reference16(), /*precedingData=*/pci.Length);
    RecvPciBufferSize = in.U16();
    in.Skip(2);
    RecvBufferSize = in.U32();
}

void MsgSCardTransmitReq::AppendData(ByteSpan chunk)
{
    AppendChunk(*this, SendBuffer, chunk);
}

void MsgSCardTransmitReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out)
        .Size("SendPciBuffer", SendPciBuffer)
        .Size("SendBuffer", SendBuffer)
        .Dec("RecvPciBufferSize", RecvPciBufferSize)
        .Dec("RecvBufferSize", RecvBufferSize);
}

void MsgSCardControlReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/20);
    in.RequireSize(24);
    HCard = in.Card(CardId);
    ControlCode = in.U32();
    InBuffer = in.Block();
    OutBufferSize = in.U32();
}

void MsgSCardControlReq::AppendData(ByteSpan chunk)
{
    AppendChunk(*this, InBuffer, chunk);
}

void MsgSCardControlReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out).Hex("ControlCode", ControlCode).Size("InBuffer", InBuffer).Dec("OutBufferSize", OutBufferSize);
}

void MsgSCardStatusReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/8);
    HCard = in.Card(CardId);
}

void MsgSCardGetAttribReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/12);
    HCard = in.Card(CardId);
    AttrId = in.U32();
}

void MsgSCardGetAttribReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out).Hex("AttrId", AttrId);
}

void MsgSCardSetAttribReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in(*this, caps, *packet, /*fixedSize=*/16);
    HCard = in.Card(CardId);
    AttrId = in.U32();
    Attr = in.Block();
}

void MsgSCardSetAttribReq::Print(std::wostream& out) const
{
    MsgSCardCardReq::Print(out);
    FieldPrinter(out).Hex("AttrId", AttrId).Size("Attr", Attr);
}

void MsgSCardAuxiliaryDataReq::FromVcProtocol(const NimoCapabilities&, const NimoIoDataSp& packet)
{
    const PacketHeader header = PacketHeader::Read(*packet);
    Flags = header.Flags;
    RawData = packet->CopyRange(kHeaderSize, std::max<std::size_t>(header.Length, kHeaderSize) - kHeaderSize);
}

void MsgSCardAuxiliaryDataReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out).Size("RawData", RawData);
}
