#include "protocol/crypt/PaddingInfo.h"

#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"

namespace
{

// From the record's first byte.
constexpr std::uint32_t kPaddingIdOffset = 4;
constexpr std::uint32_t kHashIdOffset = 8;
constexpr std::uint32_t kCommonSize = 12;

void RequireDeclaredSize(const SCardCryptPaddingInfo& record, std::uint64_t offset, const NimoIoData& packet,
                         std::uint64_t needed)
{
    const std::uint32_t size = SCardCryptPaddingInfoHeader(offset, packet).GetSize();
    if (size < needed)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, record.Name << " needs a size of " << needed << ", not " << size);
    }
}

} // namespace

SCardCryptPaddingInfoHeader::SCardCryptPaddingInfoHeader(std::uint64_t offset, const NimoIoData& packet)
    : Size(packet.ReadUInt32(offset)), PaddingId(packet.ReadUInt32(offset + kPaddingIdOffset))
{
}

SCardCryptPaddingInfoSp SCardCryptPaddingInfo::FactoryFromPaddingId(std::uint32_t paddingId)
{
    switch (paddingId)
    {
    case CryptPadding::kPkcs1:
        return lumo::MakeRef<SCardCryptPaddingInfoPKCS1>();
    case CryptPadding::kOaep:
        return lumo::MakeRef<SCardCryptPaddingInfoOAEP>();
    case CryptPadding::kPss:
        return lumo::MakeRef<SCardCryptPaddingInfoPSS>();
    default:
        TRACE_WARNING("Unknown padding " << lumo::Hex(paddingId));
        return nullptr;
    }
}

SCardCryptPaddingInfoSp SCardCryptPaddingInfo::FactoryFromVcProtocol(std::uint64_t offset, const NimoIoData& packet)
{
    SCardCryptPaddingInfoSp record = FactoryFromPaddingId(SCardCryptPaddingInfoHeader(offset, packet).GetPaddingId());
    if (record)
    {
        record->FromVcProtocol(offset, packet);
    }
    return record;
}

void SCardCryptPaddingInfo::FromVcProtocol(std::uint64_t offset, const NimoIoData& packet)
{
    RequireDeclaredSize(*this, offset, packet, kCommonSize);
    HashId = packet.ReadUInt32(offset + kHashIdOffset);
}

void SCardCryptPaddingInfo::Print(std::wostream& out) const
{
    FieldPrinter(out << Name << ':').Hex("HashId", HashId);
}

SCardCryptPaddingInfoPKCS1::SCardCryptPaddingInfoPKCS1(std::uint32_t hashId) noexcept
    : SCardCryptPaddingInfo(CryptPadding::kPkcs1, L"PaddingPKCS1")
{
    HashId = hashId;
}

SCardCryptPaddingInfoOAEP::SCardCryptPaddingInfoOAEP() noexcept
    : SCardCryptPaddingInfo(CryptPadding::kOaep, L"PaddingOAEP")
{
}

void SCardCryptPaddingInfoOAEP::FromVcProtocol(std::uint64_t offset, const NimoIoData& packet)
{
    SCardCryptPaddingInfo::FromVcProtocol(offset, packet);

    // The declared size has to cover the label, but not the reference to it.
    const std::uint64_t labelOffset = packet.ReadUInt32(offset + kCommonSize);
    const std::uint64_t labelLength = packet.ReadUInt32(offset + kCommonSize + sizeof(std::uint32_t));
    RequireDeclaredSize(*this, offset, packet, labelOffset + labelLength);
    Label = packet.CopyRange(offset + labelOffset, labelLength);
}

void SCardCryptPaddingInfoOAEP::Print(std::wostream& out) const
{
    SCardCryptPaddingInfo::Print(out);
    FieldPrinter(out).Size("Label", Label);
}

SCardCryptPaddingInfoPSS::SCardCryptPaddingInfoPSS() noexcept : SCardCryptPaddingInfo(CryptPadding::kPss, L"PaddingPSS")
{
}

void SCardCryptPaddingInfoPSS::FromVcProtocol(std::uint64_t offset, const NimoIoData& packet)
{
    SCardCryptPaddingInfo::FromVcProtocol(offset, packet);
    RequireDeclaredSize(*this, offset, packet, kCommonSize + sizeof(SaltSize));
    SaltSize = packet.ReadUInt32(offset + kCommonSize);
}

void SCardCryptPaddingInfoPSS::Print(std::wostream& out) const
{
    SCardCryptPaddingInfo::Print(out);
    FieldPrinter(out).Dec("SaltSize", SaltSize);
}
