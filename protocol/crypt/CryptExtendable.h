#pragma once

#include "protocol/Message.h"

#include <cstddef>

class PacketWriter;

// The second base of everything that the crypto side sends. Such a message is written whole, and then cut wherever a
// packet is full.
class MsgSCardCryptExtendable
{
public:
    virtual ~MsgSCardCryptExtendable() = default;

    virtual bool IsExtendable() const { return true; }

protected:
    // Finishes the written message as one packet or, above the limit, as several. Throws SCARD_F_INTERNAL_ERROR for a
    // class that is not extendable.
    NimoIoDataSp ToVcProtocolExtended(const MsgSCardC2H& message, PacketWriter& written, std::size_t packetLimit) const;
};
