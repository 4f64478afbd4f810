#include "standin/engine/wire/Pcsc.h"

namespace standin::wire
{
namespace
{

// An item of which the request may have asked for the size alone.
Bytes ReadSized(Reader& in, std::uint32_t& size)
{
    const std::size_t offset = in.U16();
    size = in.U16();
    return in.Item(offset, in.SizeOnly() ? 0 : size);
}

// The item that may go on in continuation packets.
Bytes ReadSplittable(Reader& in, const Packets& packets)
{
    const std::size_t offset = in.U16();
    const std::size_t inFirstPacket = in.U16();
    const std::size_t total = in.U32();
    in.Require(inFirstPacket == (total == 0 ? 0 : packets.front().size() - offset),
               "the data do not end with the first packet");
    return in.Item(offset, total);
}

} // namespace

Bytes Pci(std::uint32_t protocol)
{
    Bytes pci;
    AppendNumber(pci, protocol, 4);
    AppendNumber(pci, 8, 4);
    return pci;
}

Bytes Encode(const EstablishContext& request, const Layout& layout)
{
    return Writer(EstablishContext::kCommand, layout.Id).U32(request.Scope).Finish();
}

Bytes Encode(const ReleaseContext& request, const Layout& layout)
{
    return Writer(ReleaseContext::kCommand, layout.Id).U32(request.Context).Finish();
}

Bytes Encode(const IsValidContext& request, const Layout& layout)
{
    return Writer(IsValidContext::kCommand, layout.Id).U32(request.Context).Finish();
}

Bytes Encode(const ListReaderGroups& request, const Layout& layout)
{
    return Writer(ListReaderGroups::kCommand, layout.Id, request.SizeOnly).U32(request.Context).Finish();
}

Bytes Encode(const ListReaders& request, const Layout& layout)
{
    return Writer(ListReaders::kCommand, layout.Id, request.SizeOnly)
        .U32(request.Context)
        .Ref16(FromNames(request.Groups))
        .Finish();
}

Bytes Encode(const Connect& request, const Layout& layout)
{
    return Writer(Connect::kCommand, layout.Id)
        .U32(request.Context)
        .Ref16(FromString(request.Reader))
        .U32(request.ShareMode)
        .U32(request.Protocols)
        .Finish();
}

Bytes Encode(const Reconnect& request, const Layout& layout)
{
    return Writer(Reconnect::kCommand, layout.Id)
        .U32(request.Card)
        .U32(request.ShareMode)
        .U32(request.Protocols)
        .U32(request.Initialization)
        .Finish();
}

Bytes Encode(const Disconnect& request, const Layout& layout)
{
    return Writer(Disconnect::kCommand, layout.Id).U32(request.Card).U32(request.Disposition).Finish();
}

Bytes Encode(const Status& request, const Layout& layout)
{
    return Writer(Status::kCommand, layout.Id, request.SizeOnly).U32(request.Card).Finish();
}

Bytes Encode(const BeginTransaction& request, const Layout& layout)
{
    return Writer(BeginTransaction::kCommand, layout.Id).U32(request.Card).Finish();
}

Bytes Encode(const EndTransaction& request, const Layout& layout)
{
    return Writer(EndTransaction::kCommand, layout.Id).U32(request.Card).U32(request.Disposition).Finish();
}

Bytes Encode(const Transmit& request, const Layout& layout)
{
    return Writer(Transmit::kCommand, layout.Id)
        .U32(request.Card)
        .Ref16(request.SendPci)
        .Ref16(request.Data)
        .U16(request.RecvPciSize)
        .U16(0)
        .U32(request.RecvSize)
        .U32(0)
        .Finish();
}

Bytes Encode(const Control& request, const Layout& layout)
{
    return Writer(Control::kCommand, layout.Id)
        .U32(request.Card)
        .U32(request.Code)
        .Ref16(request.Data)
        .U32(request.OutSize)
        .U32(0)
        .Finish();
}

Bytes Encode(const GetAttrib& request, const Layout& layout)
{
    return Writer(GetAttrib::kCommand, layout.Id, request.SizeOnly).U32(request.Card).U32(request.Attribute).Finish();
}

Bytes Encode(const SetAttrib& request, const Layout& layout)
{
    return Writer(SetAttrib::kCommand, layout.Id).U32(request.Card).U32(request.Attribute).Ref16(request.Data).Finish();
}

Bytes Encode(const GetDeviceTypeId& request, const Layout& layout)
{
    return Writer(GetDeviceTypeId::kCommand, layout.Id).U32(request.Context).Ref16(FromString(request.Reader)).Finish();
}

Bytes Encode(const GetReaderIcon& request, const Layout& layout)
{
    return Writer(GetReaderIcon::kCommand, layout.Id).U32(request.Context).Ref16(FromString(request.Reader)).Finish();
}

void Decode(const Packets& packets, const Layout& layout, ResultResponse& out)
{
    Reader in(packets, layout, 8);
    out.Result = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, ContextResponse& out)
{
    Reader in(packets, layout, 12);
    out.Result = in.U32();
    out.Context = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, NamesResponse& out)
{
    Reader in(packets, layout, 12, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    out.Items = ToNames(ReadSized(in, out.Size));
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, ConnectResponse& out)
{
    Reader in(packets, layout, 16);
    out.Result = in.U32();
    out.Card = in.U32();
    out.Protocol = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, ReconnectResponse& out)
{
    Reader in(packets, layout, 12);
    out.Result = in.U32();
    out.Protocol = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, StatusResponse& out)
{
    Reader in(packets, layout, 24, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    out.Readers = ToNames(ReadSized(in, out.Size));
    out.State = in.U32();
    out.Protocol = in.U32();
    out.Atr = in.Ref16();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, TransmitResponse& out)
{
    Reader in(packets, layout, 20);
    out.Result = in.U32();
    out.RecvPci = in.Ref16();
    out.Data = ReadSplittable(in, packets);
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, ControlResponse& out)
{
    Reader in(packets, layout, 16);
    out.Result = in.U32();
    out.Data = ReadSplittable(in, packets);
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, AttribResponse& out)
{
    Reader in(packets, layout, 12, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    out.Data = ReadSized(in, out.Size);
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, DeviceTypeResponse& out)
{
    Reader in(packets, layout, 12);
    out.Result = in.U32();
    out.DeviceTypeId = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, IconResponse& out)
{
    Reader in(packets, layout, 24);
    out.Result = in.U32();
    out.Compressor = in.U32();
    out.Data = ReadSplittable(in, packets);
    out.UncompressedSize = in.U32();
    in.Finish();
}

} // namespace standin::wire
