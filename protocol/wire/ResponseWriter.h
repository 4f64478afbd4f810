#pragma once

#include "protocol/Message.h"
#include "protocol/wire/PacketWriter.h"

#include <cstddef>
#include <cstdint>

// A packet writer that has written the head of a response, up to and including its result.
class ResponseWriter : public PacketWriter
{
public:
    // With a refusal, that code takes the place of the response's own result, and no data is to be written at all.
    ResponseWriter(const MsgSCardPrimitiveC2H& response, const NimoCapabilities& caps, std::size_t packetLimit,
                   std::uint32_t refusal = 0);

    // Data that only a successful response carries, and data that a failed one carries too.
    ByteSpan OnSuccess(ByteSpan data) const noexcept { return Result == 0 ? data : ByteSpan(); }
    ByteSpan OnAnyResult(ByteSpan data) const noexcept { return Refused ? ByteSpan() : data; }

    // A reference to the data of a successful response, which stays behind if the server asked for its size only. The
    // two families differ over empty data: the server gets an offset for it from crypto responses, and none from PC/SC.
    void PcscResults(ByteSpan data, bool byteCountOnly);
    void CryptResults(ByteSpan data, bool byteCountOnly, FieldWidth width = FieldWidth::U16);

    const NimoCapabilities& Caps;
    const std::size_t PacketLimit;

private:
    void ResultsByteCount(ByteSpan data, FieldWidth width);

    const bool Refused;
    const std::uint32_t Result;
};

// The responses that carry their result and nothing else, whatever it is. Written with one result, such a response
// becomes that of another result by ReplaceResult, which needs no memory.
bool CarriesResultAlone(MessageType response) noexcept;
void ReplaceResult(NimoIoData& packet, std::uint32_t result);

// Puts the response's result into its refusal written in advance, where the response carries its result alone; false
// where it does not, or there is no refusal.
bool PutResultIntoRefusal(const NimoIoDataSp& refusal, const MsgSCardPrimitiveC2H& response) noexcept;
