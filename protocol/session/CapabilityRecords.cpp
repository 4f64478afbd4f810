#include "protocol/session/CapabilityRecords.h"

#include "base/Text.h"
#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"

#include <algorithm>

namespace
{

struct Kind
{
    SCardCapSp (*Make)();
    std::uint16_t Size;
    const char* Name;
    const char* NameInCarrier;
};

template <class Cap>
SCardCapSp Make()
{
    return lumo::MakeRef<Cap>();
}

// In the order of CapType.
constexpr std::array<Kind, kCapTypeCount> kKinds{{
    {Make<SCardCapNativeOsSCardSupport>, 8, "CapNativeOsSCardSupport", "SCardSupportCap"},
    {Make<SCardCapStringEncoding>, 12, "CapStringEncoding", "StringEncodingCap"},
    {Make<SCardCapExtendedCommandSupport>, 8, "CapExtendedCommandSupport", "ExtendedCmdCap"},
    {Make<SCardCapReaderPnpSupport>, 8, "CapReaderPnpSupport", "ReaderPnpCap"},
    {Make<SCardCapResourceManagerStatusSupport>, 8, "CapResourceManagerStatusSupport", "ResourceManagerStatusCap"},
    {Make<SCardCapConcurrentProtocolSupport>, 8, "CapConcurrentProtocolSupport", "ConcurrentProtocolCap"},
    {Make<SCardCapReaderInfoSupport>, 8, "CapReaderInfoSupport", "ReaderInfoCap"},
    {Make<SCardCapCryptographicRedirectionSupport>, 12, "CapCryptographicRedirectionSupport", "CryptoRedirectionCap"},
}};

const Kind& KindOf(CapType type) noexcept
{
    return kKinds[static_cast<std::size_t>(type) - 1];
}

} // namespace

SCardCapHeader::SCardCapHeader(std::uint64_t offset, const NimoIoData& packet)
    : Length(packet.ReadUInt16(offset)), Type(CapType{packet.GetWholeRange(offset, kSize)[2]})
{
}

SCardCapSp SCardCap::FactoryFromCapType(CapType type)
{
    if (type < CapType::NativeOsSCardSupport || type > CapType::CryptographicRedirectionSupport)
    {
        TRACE_INFO("Unknown capability type " << static_cast<unsigned>(type));
        return nullptr;
    }
    return KindOf(type).Make();
}

std::uint16_t SCardCap::GetVcProtocolSize() const noexcept
{
    return KindOf(Type).Size;
}

void SCardCap::FromVcProtocol(std::uint64_t offset, const NimoIoData& packet)
{
    if (packet.GetRemainingSize(offset) < GetVcProtocolSize())
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, "The packet ends within " << KindOf(Type).Name);
    }
    ReadPayload(offset + SCardCapHeader::kSize, packet);
}

void SCardCap::ToVcProtocol(NimoIoData& packet) const
{
    packet.WriteUInt16(GetVcProtocolSize());
    packet.WriteUInt8(static_cast<std::uint8_t>(Type));
    packet.WriteUInt8(0);
    WritePayload(packet);
}

void SCardCap::ReadPayload(std::uint64_t, const NimoIoData&) {}

void SCardCap::WritePayload(NimoIoData& packet) const
{
    packet.WriteUInt32(0);
}

void SCardCap::Print(std::wostream& out) const
{
    out << KindOf(Type).Name;
}

void SCardCap::PrintPresence(std::wostream& out) const
{
    FieldPrinter(out).Field(KindOf(Type).NameInCarrier, "present");
}

void SCardCapNativeOsSCardSupport::ReadPayload(std::uint64_t offset, const NimoIoData& packet)
{
    SupportedReaderCount = packet.ReadUInt16(offset);
}

void SCardCapNativeOsSCardSupport::WritePayload(NimoIoData& packet) const
{
    packet.WriteUInt16(SupportedReaderCount);
    packet.WriteUInt16(0);
}

void SCardCapNativeOsSCardSupport::Print(std::wostream& out) const
{
    SCardCap::Print(out);
    FieldPrinter(out << ':').Dec("SupportedReaderCount", SupportedReaderCount);
}

void SCardCapNativeOsSCardSupport::PrintPresence(std::wostream& out) const
{
    SCardCap::PrintPresence(out);
    out << "  (ReadersCount: " << SupportedReaderCount << ')';
}

void SCardCapStringEncoding::ReadPayload(std::uint64_t offset, const NimoIoData& packet)
{
    EncodingTypeBitMask = packet.ReadUInt8(offset);
    EncodingData = packet.ReadUInt32(offset + 4);
}

void SCardCapStringEncoding::WritePayload(NimoIoData& packet) const
{
    packet.WriteUInt32(EncodingTypeBitMask); // One byte, and three reserved.
    packet.WriteUInt32(EncodingData);
}

void SCardCapStringEncoding::Print(std::wostream& out) const
{
    SCardCap::Print(out);
    FieldPrinter(out << ':').Hex("EncodingTypeBitMask", EncodingTypeBitMask).Hex("EncodingData", EncodingData);
}

void SCardCapStringEncoding::PrintPresence(std::wostream& out) const
{
    SCardCap::PrintPresence(out);
    out << "  (EncodingTypeBitMask: " << lumo::Hex(EncodingTypeBitMask)
        << ",  EncodingData: " << lumo::ToHexString32(EncodingData) << ')';
}

void SCardCapExtendedCommandSupport::ReadPayload(std::uint64_t offset, const NimoIoData& packet)
{
    CommandBitMask = packet.ReadUInt32(offset);
}

void SCardCapExtendedCommandSupport::WritePayload(NimoIoData& packet) const
{
    packet.WriteUInt32(CommandBitMask);
}

void SCardCapExtendedCommandSupport::Print(std::wostream& out) const
{
    SCardCap::Print(out);
    FieldPrinter(out << ':').Hex("CommandBitMask", CommandBitMask);
}

void SCardCapExtendedCommandSupport::PrintPresence(std::wostream& out) const
{
    SCardCap::PrintPresence(out);
    out << "  (CmdBitMask: " << lumo::Hex(CommandBitMask) << ')';
}

void SCardCapCryptographicRedirectionSupport::ReadPayload(std::uint64_t offset, const NimoIoData& packet)
{
    Level = packet.ReadUInt32(offset);
    PinEncryptionBitMask = packet.ReadUInt16(offset + 4);
}

void SCardCapCryptographicRedirectionSupport::WritePayload(NimoIoData& packet) const
{
    packet.WriteUInt32(Level);
    packet.WriteUInt16(PinEncryptionBitMask);
    packet.WriteUInt16(0);
}

void SCardCapCryptographicRedirectionSupport::Print(std::wostream& out) const
{
    SCardCap::Print(out);
    FieldPrinter(out << ':').Hex("Level", Level).Hex("PinEncryptionBitMask", PinEncryptionBitMask);
}

void SCardCapCryptographicRedirectionSupport::PrintPresence(std::wostream& out) const
{
    SCardCap::PrintPresence(out);
    out << "  (Level: " << lumo::Hex(Level) << ", PinEncryptionBitMask: " << lumo::Hex(PinEncryptionBitMask) << ')';
}

std::size_t CapabilitiesCarrier::GetRecordCount() const noexcept
{
    return Records.size() - std::count(Records.begin(), Records.end(), nullptr);
}

void CapabilitiesCarrier::FromVcProtocol(std::uint8_t count, std::uint64_t offset, const NimoIoData& packet)
{
    for (; count > 0; --count)
    {
        const SCardCapHeader header(offset, packet);
        if (const SCardCapSp record = SCardCap::FactoryFromCapType(header.GetType()))
        {
            record->FromVcProtocol(offset, packet);
            if (header.GetLength() != record->GetVcProtocolSize())
            {
                THROW_WIN32(SCARD_F_INTERNAL_ERROR, *record << " claims a length of " << header.GetLength());
            }
            Records[SlotOf(header.GetType())] = record;
        }
        offset += header.GetLength();
    }
}

void CapabilitiesCarrier::ToVcProtocol(NimoIoData& packet) const
{
    for (const SCardCapSp& record : Records)
    {
        if (record)
        {
            record->ToVcProtocol(packet);
        }
    }
}

void CapabilitiesCarrier::Print(std::wostream& out) const
{
    for (const SCardCapSp& record : Records)
    {
        if (record)
        {
            record->PrintPresence(out);
        }
    }
}
