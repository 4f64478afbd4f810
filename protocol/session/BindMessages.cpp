#include "protocol/session/BindMessages.h"

#include "base/Win32Error.h"
#include "protocol/wire/PacketWriter.h"

void MsgSCardBindH2C::FromVcProtocol(const NimoCapabilities&, const NimoIoDataSp& packet)
{
    if (packet->GetSize() < kRecordListHeadSize)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, Name << " has only " << packet->GetSize() << " bytes");
    }
    Flags = PacketHeader::Read(*packet).Flags;
    const std::uint16_t offset = packet->ReadUInt16(kHeaderSize);
    const std::uint8_t count = packet->ReadUInt8(kHeaderSize + sizeof(offset));
    CapabilitiesCarrier::FromVcProtocol(count, offset, *packet);
}

void MsgSCardBindH2C::Print(std::wostream& out) const
{
    MsgSCardH2C::Print(out);
    CapabilitiesCarrier::Print(out);
}

NimoIoDataSp MsgSCardBindResponse::ToPackets(const NimoCapabilities&, std::size_t) const
{
    NimoIoData records;
    CapabilitiesCarrier::ToVcProtocol(records);
    return MakeRecordListPacket(GetVcCmd(), GetRecordCount(), records.GetBytes());
}

void MsgSCardBindResponse::Print(std::wostream& out) const
{
    MsgSCardC2H::Print(out);
    CapabilitiesCarrier::Print(out);
}
