#include "standin/engine/wire/Frame.h"

#include "standin/engine/wire/Crypto.h"
#include "standin/engine/wire/Pcsc.h"

#include <algorithm>
#include <utility>

namespace standin::wire
{
namespace
{

void SetNumber(Bytes& out, std::size_t position, std::size_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
    {
        out[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

bool SplitsItsData(std::uint8_t responseCommand)
{
    const int request = responseCommand & ~kFromClient;
    return request == Transmit::kCommand || request == Control::kCommand || request == GetReaderIcon::kCommand;
}

std::wstring ToUnits(ByteSpan bytes)
{
    if (bytes.size() % 2 != 0)
    {
        throw ProtocolError("Text with an odd number of bytes: " + ToHex(bytes));
    }
    std::wstring units;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
    {
        units.push_back(static_cast<wchar_t>(NumberAt(bytes, i, 2)));
    }
    return units;
}

} // namespace

Packets Split(Bytes request, std::size_t limit)
{
    const std::uint8_t command = request[2];
    const bool splittable = command == Transmit::kCommand || command == Control::kCommand ||
                            (command >= GetKeyContainer::kCommand && command <= DeriveKey::kCommand);
    Packets packets(1);
    if (splittable && request.size() > limit)
    {
        for (auto next = request.begin() + limit; next != request.end();)
        {
            const auto end = next + std::min<std::size_t>(limit - kHeaderSize, request.end() - next);
            Bytes& packet = packets.emplace_back(Bytes{0, 0, command, 0});
            packet.insert(packet.end(), next, end);
            next = end;
        }
        request.resize(limit);
    }
    packets.front() = std::move(request);

    for (Bytes& packet : packets)
    {
        SetLength(packet);
        if (&packet != &packets.back())
        {
            packet[3] |= kMoreFragments;
        }
    }
    return packets;
}

Bytes Join(const Packets& packets)
{
    Bytes message = packets.front();
    const std::size_t limit = message.size();
    std::size_t remaining = 0;
    for (std::size_t i = 1; i < packets.size(); ++i)
    {
        remaining += packets[i].size() - kHeaderSize;
    }
    for (std::size_t i = 1; i < packets.size(); ++i)
    {
        // Where the rest would fill a packet but for the header, a PC/SC response keeps four bytes for one more.
        const bool keepsFour = SplitsItsData(message[2]) && remaining <= limit && remaining + kHeaderSize > limit;
        const std::size_t expected = keepsFour ? remaining - kHeaderSize : std::min(remaining, limit - kHeaderSize);
        if (expected == 0 || packets[i].size() != kHeaderSize + expected)
        {
            throw ProtocolError("A continuation packet of the wrong size: " + ToHex(packets[i]));
        }
        message.insert(message.end(), packets[i].begin() + kHeaderSize, packets[i].end());
        remaining -= expected;
    }
    return message;
}

bool IsSplittable(std::uint8_t responseCommand)
{
    const int request = responseCommand & ~kFromClient;
    return SplitsItsData(responseCommand) || responseCommand == KeyContainersStatus::kCommand ||
           responseCommand == PinEncryptionInfo::kCommand || request == GetKeyContainer::kCommand ||
           request == SignHash::kCommand || request == DecryptKey::kCommand || request == DeriveKey::kCommand;
}

std::string ToHex(ByteSpan bytes)
{
    constexpr std::size_t kShown = 64;
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes.first(std::min(bytes.size(), kShown)))
    {
        text += {kDigits[byte >> 4], kDigits[byte & 15], ' '};
    }
    return text + (bytes.size() > kShown ? "... (" : "(") + std::to_string(bytes.size()) + " bytes)";
}

Writer::Writer(std::uint8_t command, std::optional<std::uint32_t> id, bool sizeOnly)
{
    Out.reserve(64);
    U16(0).U8(command).U8(static_cast<std::uint8_t>((id ? kHasId : 0) | (sizeOnly ? kSizeOnly : 0)));
    if (id)
    {
        U32(*id);
    }
}

Writer& Writer::U8(std::uint8_t value)
{
    Out.push_back(value);
    return *this;
}

Writer& Writer::U16(std::uint16_t value)
{
    AppendNumber(Out, value, 2);
    return *this;
}

Writer& Writer::U32(std::uint32_t value)
{
    AppendNumber(Out, value, 4);
    return *this;
}

Writer& Writer::Ref16(Bytes item)
{
    return Refer(2, std::move(item));
}

Writer& Writer::Ref32(Bytes item)
{
    return Refer(4, std::move(item));
}

Writer& Writer::Refer(std::size_t width, Bytes item)
{
    if (!item.empty())
    {
        References.push_back({Out.size(), width, std::move(item)});
    }
    Out.resize(Out.size() + 2 * width);
    return *this;
}

Bytes Writer::Finish()
{
    for (const Reference& reference : References)
    {
        const std::size_t largest = reference.Width == 2 ? UINT16_MAX : UINT32_MAX;
        if (Out.size() > largest)
        {
            throw std::logic_error("An item of the request starts beyond what its offset can hold");
        }
        SetNumber(Out, reference.Position, Out.size(), reference.Width);
        SetNumber(Out, reference.Position + reference.Width, std::min(reference.Item.size(), largest), reference.Width);
        Out.insert(Out.end(), reference.Item.begin(), reference.Item.end());
    }
    SetLength(Out);
    return std::move(Out);
}

Reader::Reader(const Packets& packets, const Layout& layout, std::size_t fixedSize, bool mayBeSizeOnly)
    : Message(Join(packets)), ItemOffset(fixedSize + (layout.Id ? 4 : 0))
{
    const int ignored = kMoreFragments | (mayBeSizeOnly ? kSizeOnly : 0);
    Require((Message[3] & ~ignored) == (layout.Id ? kHasId : 0), "wrong flags");
    Require(ItemOffset <= Message.size(), "too short");
    Require(!layout.Id || U32() == layout.Id, "the wrong execution context");
}

std::uint8_t Reader::U8()
{
    return static_cast<std::uint8_t>(Number(1));
}

std::uint16_t Reader::U16()
{
    return static_cast<std::uint16_t>(Number(2));
}

std::uint32_t Reader::U32()
{
    return Number(4);
}

std::uint32_t Reader::Number(std::size_t width)
{
    Require(Position + width <= Message.size(), "too short");
    return NumberAt(Message, std::exchange(Position, Position + width), width);
}

Bytes Reader::Item(std::size_t offset, std::size_t length)
{
    if (length == 0)
    {
        Require(offset == 0, "an empty item has an offset");
        return {};
    }
    return PlacedItem(offset, length);
}

Bytes Reader::Ref16()
{
    const std::size_t offset = U16();
    return Item(offset, U16());
}

Bytes Reader::PlacedItem(std::size_t offset, std::size_t length)
{
    Require(offset == ItemOffset, "an item does not follow the one before it");
    Require(offset + length <= Message.size(), "an item runs past the end");
    ItemOffset += length;
    return {Message.begin() + offset, Message.begin() + ItemOffset};
}

void Reader::EnterRecord(std::size_t fixedSize)
{
    Position = std::exchange(ItemOffset, ItemOffset + fixedSize);
    Require(ItemOffset <= Message.size(), "a record runs past the end");
}

void Reader::Require(bool condition, const char* rule) const
{
    if (!condition)
    {
        throw ProtocolError(std::string("A malformed message, ") + rule + ": " + ToHex(Message));
    }
}

void Reader::Finish() const
{
    Require(ItemOffset == Message.size(), "bytes are left over");
}

void SetLength(Bytes& packet)
{
    SetNumber(packet, 0, packet.size(), 2);
}

void AppendNumber(Bytes& out, std::uint32_t value, std::size_t width)
{
    out.resize(out.size() + width);
    SetNumber(out, out.size() - width, value, width);
}

std::uint32_t NumberAt(ByteSpan bytes, std::size_t position, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        value |= std::uint32_t{bytes[position + i]} << (8 * i);
    }
    return value;
}

Bytes FromString(const std::wstring& text)
{
    Bytes bytes;
    for (const wchar_t unit : text)
    {
        AppendNumber(bytes, unit, 2);
    }
    if (!text.empty())
    {
        AppendNumber(bytes, 0, 2);
    }
    return bytes;
}

Bytes FromNames(const Names& names)
{
    std::wstring text;
    for (const std::wstring& name : names)
    {
        text += name + L'\0';
    }
    return FromString(text);
}

std::wstring ToString(ByteSpan bytes)
{
    std::wstring text = ToUnits(bytes);
    if (!text.empty())
    {
        if (text.size() == 1 || text.find(L'\0') != text.size() - 1)
        {
            throw ProtocolError("A string does not end with its only terminator: " + ToHex(bytes));
        }
        text.pop_back();
    }
    return text;
}

Names ToNames(ByteSpan bytes)
{
    const std::wstring text = ToUnits(bytes);
    if (!text.empty() && !text.ends_with(std::wstring(2, L'\0')))
    {
        throw ProtocolError("A list does not end with two terminators: " + ToHex(bytes));
    }
    Names names;
    for (std::size_t start = 0; start + 1 < text.size(); start += names.back().size() + 1)
    {
        names.emplace_back(text.c_str() + start);
    }
    return names;
}

} // namespace standin::wire
