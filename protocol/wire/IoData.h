#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "base/Ownership.h"
#include "protocol/wire/RequestBudget.h"
#include "protocol/wire/RequestPiece.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class NimoIoData;
class NimoIoDataQueue;
using NimoIoDataSp = lumo::RefPtr<NimoIoData>;

// One channel packet, in either direction. All numbers are little-endian. One thread fills it before any other sees it.
class NimoIoData : public lumo::Object
{
public:
    NimoIoData();
    explicit NimoIoData(ByteSpan bytes);

    std::size_t GetSize() const noexcept { return Size; }
    std::size_t GetRemainingSize(std::uint64_t offset) const noexcept;

    // Views of the content are good until the next write.
    ByteSpan GetBytes() const noexcept { return {Buffer.data(), Size}; }

    // What the packet holds of a range, which may be less than was asked for, or nothing.
    ByteSpan GetRange(std::uint64_t offset, std::uint64_t length) const;
    Bytes CopyRange(std::uint64_t offset, std::uint64_t length) const;

    // These throw SCARD_F_INTERNAL_ERROR unless the packet holds all the bytes.
    ByteSpan GetWholeRange(std::uint64_t offset, std::uint64_t length) const;
    std::uint8_t ReadUInt8(std::uint64_t offset) const;
    std::uint16_t ReadUInt16(std::uint64_t offset) const;
    std::uint32_t ReadUInt32(std::uint64_t offset) const;

    // Writes go to the end of the packet.
    void WriteUInt8(std::uint8_t value);
    void WriteUInt16(std::uint16_t value);
    void WriteUInt32(std::uint32_t value);
    void Append(const std::uint8_t* bytes, std::size_t count);
    void AppendVector(ByteSpan bytes);

    // Writes over four bytes that the packet holds. Needs no memory.
    void OverwriteUInt32(std::uint64_t offset, std::uint32_t value);

    // Shows every byte, so it is not for packets that may hold a PIN.
    void Print(std::wostream& out) const override;

    // The further packets of a message that needs several, in sending order.
    std::vector<NimoIoDataSp> Continuations;

    // What a packet from the server holds of the request budget until a request takes it over, and what the arrival
    // made of it.
    RequestCharge Charge;
    RequestPiece Piece;

private:
    friend class NimoIoDataQueue;

    lumo::SecretVector<std::uint8_t> Buffer; // Zero beyond Size. PINs pass through here.
    std::size_t Size = 0;

    // A queue links its packets through them, so that queueing needs no memory. A packet is in one queue at most.
    NimoIoData* Newer = nullptr;
    NimoIoData* Older = nullptr;
    const NimoIoDataQueue* Holder = nullptr;
};
