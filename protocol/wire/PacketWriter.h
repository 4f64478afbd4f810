#pragma once

#include "base/Bytes.h"
#include "base/Ownership.h"
#include "base/Win32Error.h"
#include "protocol/wire/Frame.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// A length or an offset is too large for its field. None is ever truncated.
class FieldOverflow : public lumo::Win32Error
{
public:
    FieldOverflow() noexcept : Win32Error(SCARD_E_INSUFFICIENT_BUFFER) {}
};

// The width of a field, in bytes.
enum class FieldWidth : std::size_t
{
    U8 = 1,
    U16 = 2,
    U32 = 4,
};

// Takes the fixed fields of a message in wire order, and lays the data that they refer to behind them in the same
// order. The header and the offsets are filled in at the end. Whatever does not fit throws FieldOverflow.
class PacketWriter
{
public:
    explicit PacketWriter(VcCmd command);

    void SetFlag(PacketFlag flag) noexcept { Flags |= static_cast<std::uint8_t>(flag); }

    void U8(std::size_t value) { Field(FieldWidth::U8, value); }
    void U16(std::size_t value) { Field(FieldWidth::U16, value); }
    void U32(std::size_t value) { Field(FieldWidth::U32, value); }

    // In place of fields that the negotiated level does not have.
    void Zeros(std::size_t count) { Fixed.resize(Fixed.size() + count); }

    // Data that no field refers to.
    void Raw(ByteSpan data);

    // Data and a reference to it, which has an offset even if there is no data.
    void Reference(ByteSpan data, FieldWidth width);

    // A reference with a length and no offset: the data stays behind.
    void SizeOnly(std::size_t length, FieldWidth width);

    // Data and a 16-bit reference to it, which is all zero if there is no data.
    void Block(ByteSpan data);

    // A block whose length is one byte and a reserved one.
    void ShortBlock(ByteSpan data);

    // The last data of a message that may be split: a 16-bit reference to as much as the first packet has room for,
    // and the u32 length of it all. Everything before that data has to fit the first packet.
    void SplitBlock(ByteSpan data);

    // The message as one packet.
    NimoIoDataSp Finish();

    // The message in one piece, with the header and lengths that its first packet will have once it is cut to the
    // limit.
    NimoIoDataSp FinishForSplit(std::size_t packetLimit);

private:
    // A field that depends on where the fixed fields end.
    struct PendingField
    {
        std::size_t Position;
        FieldWidth Width;
        std::size_t DataOffset;
    };

    void Field(FieldWidth width, std::size_t value);
    void Store(std::size_t position, FieldWidth width, std::size_t value);
    PendingField Reserve(FieldWidth width);
    NimoIoDataSp Assemble(std::size_t length);

    VcCmd Command;
    std::uint8_t Flags = 0;
    Bytes Fixed;
    lumo::SecretVector<std::uint8_t> Data; // Decrypted and derived keys pass through here.
    std::vector<PendingField> Offsets;
    std::optional<PendingField> FirstChunkLength;
};

NimoIoDataSp MakeContinuationPacket(VcCmd command, ByteSpan chunk, bool last);
NimoIoDataSp MakeRecordListPacket(VcCmd command, std::size_t count, ByteSpan records);
