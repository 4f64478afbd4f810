#pragma once

#include "protocol/MessageTable.h"
#include "protocol/wire/IoData.h"

#include <cstddef>

// The second base of everything that the crypto side sends. Such a message is written whole, and then cut wherever a
// packet is full.
class MsgSCardCryptExtendable
{
public:
    virtual ~MsgSCardCryptExtendable() = default;

    virtual bool IsExtendable() const { return true; }

    // Takes a message whose header already describes its first packet, and returns it as it is unless it exceeds the
    // limit. Throws SCARD_F_INTERNAL_ERROR for a class that is not extendable.
    NimoIoDataSp ToVcProtocolExtended(VcCmd command, const wchar_t* name, const NimoIoDataSp& whole,
                                      std::size_t packetLimit) const;
};
