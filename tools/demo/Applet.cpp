#include "tools/demo/Applet.h"

#include <algorithm>

namespace demo
{
namespace
{

// Class, instruction, two parameters, and the length of the data or of the answer.
constexpr std::size_t kHeaderSize = 5;

constexpr std::uint8_t kSelect = 0xA4;
constexpr std::uint8_t kReadBinary = 0xB0;

constexpr std::uint8_t kByFileId = 0x02;
constexpr std::uint8_t kByName = 0x04;

// A first digit of F marks a name that nobody has registered.
constexpr std::uint8_t kApplicationName[] = {0xF0, 'N', 'i', 'm', 'o'};
constexpr std::uint8_t kHolderFileId[] = {0x01, 0x01};

enum StatusWord : std::uint16_t
{
    kSuccess = 0x9000,
    kWrongLength = 0x6700,
    kNoFileSelected = 0x6986,
    kNotFound = 0x6A82,
    kWrongOffset = 0x6B00,
    kUnknownInstruction = 0x6D00,
    kUnknownClass = 0x6E00,
};

Bytes Reply(StatusWord status, std::string_view data = {})
{
    Bytes reply(data.begin(), data.end());
    reply.push_back(static_cast<std::uint8_t>(status >> 8));
    reply.push_back(static_cast<std::uint8_t>(status));
    return reply;
}

bool AreEqual(ByteSpan left, ByteSpan right)
{
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

} // namespace

Bytes Applet::Answer(ByteSpan command)
{
    if (command.size() < kHeaderSize)
    {
        return Reply(kWrongLength);
    }
    if (command[0] != 0)
    {
        return Reply(kUnknownClass);
    }

    const std::size_t length = command[4];
    const ByteSpan data = command.subspan(kHeaderSize);
    switch (command[1])
    {
    case kSelect:
        return data.size() < length ? Reply(kWrongLength) : Select(command[2], data.first(length));
    case kReadBinary:
        return ReadBinary(command[2] << 8 | command[3], length == 0 ? 256 : length);
    default:
        return Reply(kUnknownInstruction);
    }
}

Bytes Applet::Select(std::uint8_t method, ByteSpan name)
{
    if (method == kByName && AreEqual(name, kApplicationName))
    {
        Selected = Selection::Application;
        return Reply(kSuccess);
    }
    if (method == kByFileId && Selected != Selection::Nothing && AreEqual(name, kHolderFileId))
    {
        Selected = Selection::HolderFile;
        return Reply(kSuccess);
    }
    return Reply(kNotFound);
}

Bytes Applet::ReadBinary(std::size_t offset, std::size_t length) const
{
    if (Selected != Selection::HolderFile)
    {
        return Reply(kNoFileSelected);
    }
    return offset < kHolder.size() ? Reply(kSuccess, kHolder.substr(offset, length)) : Reply(kWrongOffset);
}

} // namespace demo
