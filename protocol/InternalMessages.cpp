#include "protocol/InternalMessages.h"

#include "protocol/FieldPrinter.h"

lumo::RefPtr<MsgInternalReadersStatus> MsgInternalReadersStatus::Clone() const
{
    auto clone = lumo::MakeRef<MsgInternalReadersStatus>(ReaderStates);
    for (ReaderStateSp& state : clone->ReaderStates)
    {
        state = lumo::MakeRef<ReaderState>(*state);
    }
    clone->Complete = Complete;
    return clone;
}

void MsgInternalReadersStatus::Print(std::wostream& out) const
{
    MsgInternal::Print(out);
    FieldPrinter(out).List("ReaderStates", ReaderStates, " ");
}

void MsgInternalDiscoveredCard::Print(std::wostream& out) const
{
    MsgInternal::Print(out);
    FieldPrinter(out)
        .Text("Reader", Reader + L' ')
        .Text("CardName", CardName)
        .Field("SelectedProviderType", SelectedProviderTypeToName(SelectedProviderType))
        .Text("KspProviderName", KspProviderName)
        .Text("CspProviderName", CspProviderName)
        .Dump("ATR", ATR);
}

void MsgInternalReaderEvent::Print(std::wostream& out) const
{
    MsgInternal::Print(out);
    FieldPrinter(out).Text("Reader", Reader);
}

void MsgInternalKeyContainersStatus::Print(std::wostream& out) const
{
    MsgInternal::Print(out);
    PrintFields(out);
}

void MsgInternalPinEncryptionInfo::Print(std::wostream& out) const
{
    MsgInternal::Print(out);
    FieldPrinter(out).Text("PinEcryptionPublicKey", PinEncryptionPublicKey);
}
