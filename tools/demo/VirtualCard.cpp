#include "tools/demo/VirtualCard.h"

#include "base/Ownership.h"
#include "tools/demo/Transcript.h"

// Each message has its length before it, in two bytes with the high one first. A message of one byte is an order to
// the card, and only the one that asks for the ATR is answered; any other message is an APDU.

namespace demo
{
namespace
{

constexpr std::uint16_t kFirstPort = 35963;
constexpr std::uint8_t kSendAtr = 4;

} // namespace

std::optional<std::uint16_t> VirtualCard::PortOf(const std::wstring& reader)
{
    if (reader == L"Virtual PCD 00 00")
    {
        return kFirstPort;
    }
    if (reader == L"Virtual PCD 00 01")
    {
        return kFirstPort + 1;
    }
    return std::nullopt;
}

VirtualCard::VirtualCard(std::uint16_t port)
{
    WSADATA winsock;
    Check(WSAStartup(MAKEWORD(2, 2), &winsock) == 0, "Winsock does not start");
    lumo::ScopeExit undo([this] { Release(); });

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Check(connect(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
          "the virtual reader does not listen on port " + std::to_string(port));

    Responder = std::thread([this] { Respond(); });
    undo.Dismiss();
}

// The shutdown ends the responder. The reader notices it at its next look at the card.
VirtualCard::~VirtualCard()
{
    shutdown(Socket, SD_BOTH);
    Responder.join();
    Release();
}

void VirtualCard::Release() const noexcept
{
    closesocket(Socket);
    WSACleanup();
}

void VirtualCard::Respond() const
{
    Applet applet;
    while (const std::optional<Bytes> message = Receive())
    {
        if (message->size() != 1)
        {
            Send(applet.Answer(*message));
        }
        else if (message->front() == kSendAtr)
        {
            Send(Applet::kAtr);
        }
        else
        {
            applet = {}; // Power off, power on, or reset.
        }
    }
}

std::optional<Bytes> VirtualCard::Receive() const
{
    const std::optional<Bytes> length = ReceiveExactly(2);
    return length ? ReceiveExactly((*length)[0] << 8 | (*length)[1]) : std::nullopt;
}

std::optional<Bytes> VirtualCard::ReceiveExactly(std::size_t size) const
{
    Bytes bytes(size);
    for (std::size_t done = 0; done < size;)
    {
        const int count = recv(Socket, reinterpret_cast<char*>(&bytes[done]), static_cast<int>(size - done), 0);
        if (count <= 0)
        {
            return std::nullopt;
        }
        done += count;
    }
    return bytes;
}

// If this fails, so does the next receive.
void VirtualCard::Send(ByteSpan message) const
{
    std::string frame{static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
    frame.append(message.begin(), message.end());
    send(Socket, frame.data(), static_cast<int>(frame.size()), 0);
}

} // namespace demo
