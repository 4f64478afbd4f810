#pragma once

#include "base/Win32.h"
#include "tools/demo/Applet.h"

#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace demo
{

// The demos' card in a virtual reader of pcscd, from its construction to its destruction. The reader (vsmartcard-vpcd)
// listens on a TCP port for each of its slots, and whoever connects is the card.
class VirtualCard
{
public:
    // The port of that reader, if it is such a slot.
    static std::optional<std::uint16_t> PortOf(const std::wstring& reader);

    explicit VirtualCard(std::uint16_t port);
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;
    ~VirtualCard();

private:
    void Release() const noexcept;

    // These run on Responder. Receiving gives nothing once the connection has ended.
    void Respond() const;
    std::optional<Bytes> Receive() const;
    std::optional<Bytes> ReceiveExactly(std::size_t size) const;
    void Send(ByteSpan message) const;

    SOCKET Socket = INVALID_SOCKET;
    std::thread Responder;
};

} // namespace demo
