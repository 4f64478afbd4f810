#include "protocol/crypt/CryptExtendable.h"

#include "base/Win32Error.h"
#include "protocol/wire/PacketWriter.h"

#include <algorithm>

NimoIoDataSp MsgSCardCryptExtendable::ToVcProtocolExtended(const MsgSCardC2H& message, PacketWriter& written,
                                                           std::size_t packetLimit) const
{
    if (!IsExtendable())
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, message.Name << " is not extendable");
    }
    NimoIoDataSp whole = written.FinishForSplit(packetLimit);
    if (whole->GetSize() <= packetLimit)
    {
        return whole;
    }
    TRACE_INFO("Splitting the " << whole->GetSize() << " bytes of " << message.Name);

    // Every packet but the last is full, unlike those of a PC/SC response. A server may rely on either rule.
    auto first = lumo::MakeRef<NimoIoData>(whole->GetBytes().first(packetLimit));
    for (ByteSpan rest = whole->GetBytes().subspan(packetLimit); !rest.empty();)
    {
        const ByteSpan chunk = rest.first(std::min(rest.size(), packetLimit - kHeaderSize));
        rest = rest.subspan(chunk.size());
        first->Continuations.push_back(MakeContinuationPacket(message.GetVcCmd(), chunk, /*last=*/rest.empty()));
    }
    return first;
}
