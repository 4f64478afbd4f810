#include "protocol/wire/Frame.h"

#include "protocol/wire/LittleEndian.h"

PacketHeader PacketHeader::Read(const NimoIoData& packet)
{
    const ByteSpan header = packet.GetWholeRange(0, kHeaderSize);
    return {FromLittleEndian<std::uint16_t>(header), VcCmd{header[kCommandOffset]}, header[kFlagsOffset]};
}
