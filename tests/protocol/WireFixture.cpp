#include "tests/protocol/WireFixture.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace
{

void Put(Bytes& bytes, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i, value /= 256)
    {
        bytes.push_back(static_cast<std::uint8_t>(value % 256));
    }
}

void PutNumber(Bytes& bytes, const std::string& item, std::size_t shift)
{
    if (const std::size_t marks = item.find_first_not_of("#@"); marks > 0)
    {
        Put(bytes, std::stoull(item.substr(marks)) + (item[0] == '@' ? shift : 0), 2 * marks);
    }
    else if (item.size() == 2 || item.size() == 4 || item.size() == 8)
    {
        Put(bytes, std::stoull(item, nullptr, 16), item.size() / 2);
    }
    else
    {
        throw std::invalid_argument("Bad item in a layout: " + item);
    }
}

void Replace(std::string& text, std::string_view name, std::uint32_t id)
{
    if (const std::size_t at = text.find(name); at != std::string::npos)
    {
        text.replace(at, name.size(), std::string("##").append(std::to_string(id)));
    }
}

} // namespace

Bytes Layout(std::string_view layout, std::size_t shift)
{
    Bytes bytes;
    std::istringstream in{std::string(layout)};
    for (std::string item; !(in >> std::ws).eof();)
    {
        const bool isText = in.peek() == '\'';
        in >> std::quoted(item, '\'');
        if (!isText)
        {
            PutNumber(bytes, item, shift);
            continue;
        }
        for (const char c : item)
        {
            Put(bytes, c, 2);
        }
    }
    return bytes;
}

std::vector<Bytes> PacketsOf(const NimoIoDataSp& first)
{
    std::vector<Bytes> packets{first->CopyRange(0, first->GetSize())};
    for (const NimoIoDataSp& next : first->Continuations)
    {
        packets.push_back(next->CopyRange(0, next->GetSize()));
    }
    return packets;
}

WireFixture::WireFixture()
    : ContextId(Caps.HandleTranslator->AddContext(kContext)), CardId(Caps.HandleTranslator->AddHandle(kCard))
{
    Caps.ConcurrentProtocolCap = GetParam();
    Caps.Level = 3;
}

Bytes WireFixture::Packet(std::uint8_t command, std::string body, std::uint8_t flags) const
{
    Replace(body, "ctx", ContextId);
    Replace(body, "card", CardId);
    const Bytes fields = Layout(body, Shift());

    Bytes head;
    Put(head, 4 + Shift() + fields.size(), 2);
    Put(head, command, 1);
    Put(head, GetParam() ? flags | 0x08 : flags, 1);
    Put(head, kExecCtx, Shift());
    return head + fields;
}

std::wstring WireFixture::Headed(const std::wstring& name, const std::wstring& fields) const
{
    return name + (GetParam() ? L": ExecCtx: 7" : L": ExecCtx: 0") + fields;
}

MsgSCardH2CSp WireFixture::Read(const Bytes& packet) const
{
    MsgSCardH2CSp request = MsgSCardH2C::FactoryFromVcCmd(VcCmd{packet.at(2)});
    if (!request)
    {
        throw std::invalid_argument("The packet's command has no request");
    }
    request->FromVcProtocol(Caps, lumo::MakeRef<NimoIoData>(packet));
    return request;
}

std::uint32_t WireFixture::ReadError(const Bytes& packet) const
{
    return ThrownCode([&] { Read(packet); });
}

std::vector<Bytes> WireFixture::WriteAll(const MsgSCardC2H& message, std::size_t packetLimit) const
{
    return PacketsOf(message.ToPackets(Caps, packetLimit));
}

Bytes WireFixture::Write(const MsgSCardC2H& message) const
{
    const std::vector<Bytes> packets = WriteAll(message);
    EXPECT_EQ(packets.size(), 1U);
    return packets.front();
}
