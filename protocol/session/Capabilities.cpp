#include "protocol/session/Capabilities.h"

#include "base/Trace.h"
#include "protocol/FieldPrinter.h"

#include <utility>

NimoCapabilities::NimoCapabilities() : NimoCapabilities(lumo::MakeRef<NimoHandleTranslatorMgr>()) {}

NimoCapabilities::NimoCapabilities(lumo::RefPtr<NimoHandleTranslatorMgr> translator) noexcept
    : HandleTranslator(std::move(translator))
{
}

void NimoCapabilities::Reset()
{
    *this = NimoCapabilities(HandleTranslator);
}

void NimoCapabilities::Print(std::wostream& out) const
{
    using lumo::Hex;

    out << "Capabilities:";
    FieldPrinter(out)
        .Field("SCardSupportCap", SCardSupportCap, " (ReadersCount: ", ReadersCount, ')')
        .Field("StringEncodingCap", StringEncodingCap, " (EncodingTypeBitMask: ", Hex(EncodingTypeBitMask),
               ", EncodingData: ", Hex(EncodingData), ')')
        .Field("ExtendedCmdCap", ExtendedCmdCap, " (CmdBitMask: ", Hex(CmdBitMask), ')')
        .Dec("ReaderPnpCap", ReaderPnpCap)
        .Dec("ResourceManagerStatusCap", ResourceManagerStatusCap)
        .Dec("ConcurrentProtocolCap", ConcurrentProtocolCap)
        .Dec("ReaderInfoCap", ReaderInfoCap)
        .Field("CryptoRedirectionCap", CryptoRedirectionCap, " (Level: ", Hex(Level),
               ", PinEncryptionBitMask: ", Hex(PinEncryptionBitMask), ')')
        .Dec("NegotiationSuccessful", NegotiationSuccessful);
}
