#include "protocol/crypt/CryptNotifications.h"

#include "base/Text.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/PacketWriter.h"

void KeyContainers::PrintFields(std::wostream& out) const
{
    std::wstring slots;
    for (const std::uint16_t slot : KeyContainerSlots)
    {
        slots += lumo::ToHexString16(slot);
    }
    FieldPrinter(out)
        .Text("ReaderName", ReaderName)
        .Dump("ATR", ATR)
        .Text("ProviderName", ProviderName)
        .Multi("MszKeyContainerNames", MszKeyContainerNames)
        .Hex("CryptRedirectionSupportLevel", CryptRedirectionSupportLevel)
        .Text("KeyStorageProviderName", KeyStorageProviderName)
        .Field("KeyContainerSlots", '[', slots, ']')
        .Dump("CardHolderUniqueId", CardHolderUniqueId);
}

NimoIoDataSp MsgSCardCryptKeyContainersStatus::ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const
{
    PacketWriter out(GetVcCmd());
    out.Block(StringToBytes(ReaderName));
    out.ShortBlock(ATR);
    out.Block(StringToBytes(ProviderName));
    out.Block(MultiStringToBytes(MszKeyContainerNames));
    if (caps.Level >= kCryptLevelKsp)
    {
        NimoIoData slots;
        for (const std::uint16_t slot : KeyContainerSlots)
        {
            slots.WriteUInt16(slot);
        }
        out.U32(CryptRedirectionSupportLevel);
        out.Block(StringToBytes(KeyStorageProviderName));
        out.Block(slots.GetBytes());
        out.Block(CardHolderUniqueId);
    }
    else
    {
        out.Zeros(16);
    }
    return ToVcProtocolExtended(*this, out, packetLimit);
}

void MsgSCardCryptKeyContainersStatus::Print(std::wostream& out) const
{
    MsgSCardC2H::Print(out);
    PrintFields(out);
}

NimoIoDataSp MsgSCardCryptPinEncryptionInfo::ToPackets(const NimoCapabilities&, std::size_t packetLimit) const
{
    PacketWriter out(GetVcCmd());
    out.Block(StringToBytes(PinEncryptionPublicKey));
    return ToVcProtocolExtended(*this, out, packetLimit);
}

void MsgSCardCryptPinEncryptionInfo::Print(std::wostream& out) const
{
    MsgSCardC2H::Print(out);
    FieldPrinter(out).Dec("PinEncryptionPublicKeySize", PinEncryptionPublicKey.size());
}
