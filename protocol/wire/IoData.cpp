#include "protocol/wire/IoData.h"

#include "base/Text.h"
#include "base/Win32Error.h"
#include "protocol/wire/LittleEndian.h"

#include <algorithm>

namespace
{

constexpr std::size_t kMinBufferSize = 64;

} // namespace

NimoIoData::NimoIoData() : Buffer(kMinBufferSize) {}

NimoIoData::NimoIoData(ByteSpan bytes) : Buffer(std::max(bytes.size(), kMinBufferSize))
{
    AppendVector(bytes);
}

std::size_t NimoIoData::GetRemainingSize(std::uint64_t offset) const noexcept
{
    return offset < Size ? Size - offset : 0;
}

ByteSpan NimoIoData::GetRange(std::uint64_t offset, std::uint64_t length) const
{
    const std::size_t remaining = GetRemainingSize(offset);
    if (length > remaining)
    {
        TRACE_INFO("A packet of " << Size << " bytes has " << remaining << " of the " << length << " at " << offset);
    }
    return GetBytes().last(remaining).first(std::min<std::uint64_t>(length, remaining));
}

Bytes NimoIoData::CopyRange(std::uint64_t offset, std::uint64_t length) const
{
    const ByteSpan range = GetRange(offset, length);
    return {range.begin(), range.end()};
}

ByteSpan NimoIoData::GetWholeRange(std::uint64_t offset, std::uint64_t length) const
{
    if (length > GetRemainingSize(offset))
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR,
                    "A packet of " << Size << " bytes lacks the " << length << " at " << offset);
    }
    return GetRange(offset, length);
}

std::uint8_t NimoIoData::ReadUInt8(std::uint64_t offset) const
{
    return GetWholeRange(offset, sizeof(std::uint8_t)).front();
}

std::uint16_t NimoIoData::ReadUInt16(std::uint64_t offset) const
{
    return FromLittleEndian<std::uint16_t>(GetWholeRange(offset, sizeof(std::uint16_t)));
}

std::uint32_t NimoIoData::ReadUInt32(std::uint64_t offset) const
{
    return FromLittleEndian<std::uint32_t>(GetWholeRange(offset, sizeof(std::uint32_t)));
}

void NimoIoData::WriteUInt8(std::uint8_t value)
{
    AppendVector(ToLittleEndian(value));
}

void NimoIoData::WriteUInt16(std::uint16_t value)
{
    AppendVector(ToLittleEndian(value));
}

void NimoIoData::WriteUInt32(std::uint32_t value)
{
    AppendVector(ToLittleEndian(value));
}

void NimoIoData::OverwriteUInt32(std::uint64_t offset, std::uint32_t value)
{
    GetWholeRange(offset, sizeof(value));
    const auto bytes = ToLittleEndian(value);
    std::copy(bytes.begin(), bytes.end(), Buffer.data() + offset);
}

void NimoIoData::Append(const std::uint8_t* bytes, std::size_t count)
{
    if (Buffer.size() - Size < count)
    {
        Buffer.resize(Buffer.size() + count);
    }
    std::copy_n(bytes, count, Buffer.data() + Size);
    Size += count;
}

void NimoIoData::AppendVector(ByteSpan bytes)
{
    Append(bytes.data(), bytes.size());
}

void NimoIoData::Print(std::wostream& out) const
{
    out << "IoData: Size: " << Size << " Data(hex): '" << lumo::BytesToHexString(GetBytes()) << "'";
}
