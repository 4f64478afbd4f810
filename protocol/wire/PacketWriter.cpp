#include "protocol/wire/PacketWriter.h"

#include "protocol/wire/LittleEndian.h"

#include <algorithm>

namespace
{

constexpr std::size_t MaxValue(FieldWidth width) noexcept
{
    return (std::size_t{1} << (8 * static_cast<std::size_t>(width))) - 1;
}

void RequireAtMost(std::size_t value, std::size_t maximum)
{
    if (value > maximum)
    {
        TRACE_ERROR("A length or offset of " << value << " exceeds " << maximum);
        throw FieldOverflow();
    }
}

} // namespace

PacketWriter::PacketWriter(VcCmd command) : Command(command), Fixed(kHeaderSize) {}

void PacketWriter::Raw(ByteSpan data)
{
    Data.insert(Data.end(), data.begin(), data.end());
}

void PacketWriter::Reference(ByteSpan data, FieldWidth width)
{
    Offsets.push_back(Reserve(width));
    Field(width, data.size());
    Raw(data);
}

void PacketWriter::SizeOnly(std::size_t length, FieldWidth width)
{
    Field(width, 0);
    Field(width, length);
}

void PacketWriter::Block(ByteSpan data)
{
    if (data.empty())
    {
        SizeOnly(0, FieldWidth::U16);
    }
    else
    {
        Reference(data, FieldWidth::U16);
    }
}

void PacketWriter::ShortBlock(ByteSpan data)
{
    RequireAtMost(data.size(), MaxValue(FieldWidth::U8));
    Block(data);
}

void PacketWriter::SplitBlock(ByteSpan data)
{
    const PendingField offset = Reserve(FieldWidth::U16);
    if (!data.empty())
    {
        Offsets.push_back(offset);
    }
    FirstChunkLength = Reserve(FieldWidth::U16);
    U32(data.size());
    Raw(data);
}

NimoIoDataSp PacketWriter::Finish()
{
    return Assemble(Fixed.size() + Data.size());
}

NimoIoDataSp PacketWriter::FinishForSplit(std::size_t packetLimit)
{
    const std::size_t size = Fixed.size() + Data.size();
    if (size > packetLimit)
    {
        SetFlag(PacketFlag::MoreFragments);
    }
    return Assemble(std::min(size, packetLimit));
}

void PacketWriter::Field(FieldWidth width, std::size_t value)
{
    Store(Reserve(width).Position, width, value);
}

void PacketWriter::Store(std::size_t position, FieldWidth width, std::size_t value)
{
    RequireAtMost(value, MaxValue(width));
    std::copy_n(ToLittleEndian(value).begin(), static_cast<std::size_t>(width), Fixed.data() + position);
}

PacketWriter::PendingField PacketWriter::Reserve(FieldWidth width)
{
    const PendingField field{Fixed.size(), width, Data.size()};
    Fixed.resize(Fixed.size() + static_cast<std::size_t>(width));
    return field;
}

NimoIoDataSp PacketWriter::Assemble(std::size_t length)
{
    Store(0, FieldWidth::U16, length);
    Fixed[kCommandOffset] = static_cast<std::uint8_t>(Command);
    Fixed[kFlagsOffset] = Flags;
    for (const PendingField& offset : Offsets)
    {
        Store(offset.Position, offset.Width, Fixed.size() + offset.DataOffset);
    }
    if (FirstChunkLength)
    {
        const std::size_t start = Fixed.size() + FirstChunkLength->DataOffset;
        RequireAtMost(start, length);
        Store(FirstChunkLength->Position, FirstChunkLength->Width, length - start);
    }

    auto packet = lumo::MakeRef<NimoIoData>(Fixed);
    packet->AppendVector(Data);
    return packet;
}

NimoIoDataSp MakeContinuationPacket(VcCmd command, ByteSpan chunk, bool last)
{
    PacketWriter out(command);
    if (!last)
    {
        out.SetFlag(PacketFlag::MoreFragments);
    }
    out.Raw(chunk);
    return out.Finish();
}

NimoIoDataSp MakeRecordListPacket(VcCmd command, std::size_t count, ByteSpan records)
{
    PacketWriter out(command);
    out.U16(kRecordListHeadSize);
    out.U8(count);
    out.U8(0);
    out.Raw(records);
    return out.Finish();
}
