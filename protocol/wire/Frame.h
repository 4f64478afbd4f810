#pragma once

#include "protocol/MessageTable.h"
#include "protocol/wire/IoData.h"

#include <cstddef>
#include <cstdint>

// Every packet is laid out as
//     header       u16 length of the whole packet, u8 command, u8 flags
//     ExecCtx      u32; on requests and their responses only, and only if the concurrent protocol was negotiated
//     fixed fields
//     data         found through references among the fixed fields: an offset from the header's start, and a length
// A continuation packet, which is every packet of a split message but the first, is a header and raw bytes.
// A record list, as in a bind or a readers status, is a header, a u16 offset, a u8 count, a reserved byte and records.

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kCommandOffset = 2; // In the header, after the length.
inline constexpr std::size_t kFlagsOffset = 3;
inline constexpr std::size_t kExecCtxSize = 4;
inline constexpr std::size_t kRecordListHeadSize = 8;
inline constexpr std::size_t kMaxPacketSize = 0xFFFF;

enum class PacketFlag : std::uint8_t
{
    MoreFragments = 0x02,
    ResultsByteCountOnly = 0x04,
    ExecCtxPresent = 0x08,
};

constexpr bool HasFlag(std::uint8_t flags, PacketFlag flag) noexcept
{
    return (flags & static_cast<std::uint8_t>(flag)) != 0;
}

struct PacketHeader
{
    // Throws SCARD_F_INTERNAL_ERROR when the packet is too short to have one.
    static PacketHeader Read(const NimoIoData& packet);

    std::uint16_t Length;
    VcCmd Command;
    std::uint8_t Flags;
};
