#pragma once

#include "protocol/MessageTable.h"
#include "protocol/wire/IoData.h"

#include <array>

// Decides, as packets arrive, which of them the driver takes on within the request budget. A split message is taken or
// refused whole: every packet of it but the last has MoreFragments, so its packets are told apart by the command byte
// alone. A refused request is queued as a small record, from which it is answered as refused; a request that
// was taken on in part is ended by such a record, and the rest of its packets are dropped here. For one thread at a
// time.
class NimoPacketAdmission
{
public:
    // The packet to queue, charged; the record of a refusal; or null for a packet that is dropped.
    NimoIoDataSp Admit(ByteSpan data);

private:
    struct SplitMessage
    {
        bool Refused = false; // The rest of it is dropped.
        NimoIoDataSp Closing; // While it is open: the record that ends it, should a later packet not fit.
    };

    NimoIoDataSp AdmitFirst(ByteSpan data, SplitMessage* split);
    NimoIoDataSp AdmitContinuation(ByteSpan data, SplitMessage& split);
    static NimoIoDataSp Charged(ByteSpan data, RequestCharge charge);
    static NimoIoDataSp Record(ByteSpan data, std::size_t size, RequestCharge charge);

    std::array<SplitMessage, 256> SplitMessages; // By command byte; only those that can be split are used.
};
