#include "tests/stress/Binding.h"

#include <winscard.h>

#include <sstream>

using namespace standin;

namespace stress
{
namespace
{

// What an application may hear when its service, reader or card has gone.
bool ReportsLoss(std::uint32_t result)
{
    switch (static_cast<LONG>(result))
    {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_UNKNOWN_READER:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_W_RESET_CARD:
        return true;
    default:
        return false;
    }
}

// Whatever the driver has reported before its response belongs to the binding before.
wire::Capabilities Bind(Server& server, const wire::Capabilities& offer)
{
    const wire::Capabilities accepted = server.Call(wire::BindRequest{offer});
    server.TakeAll<wire::ReadersStatus>();
    server.TakeAll<wire::KeyContainersStatus>();
    server.Post(wire::BindCommit{accepted});
    return accepted;
}

} // namespace

Binding::Binding(standin::Server& server, const wire::Capabilities& offer, std::optional<peer::PublicKey>& pinKey)
    : Server(server), Agreed(Bind(server, offer)), PinKey(pinKey)
{
    Require(Agreed.Concurrent == offer.Concurrent && Agreed.Crypto == offer.Crypto, "The offer was not accepted");
    if (!pinKey && Agreed.Crypto && (Agreed.Crypto->PinEncryption & wire::kRsaEncryptedPin))
    {
        const std::wstring pem = Server.Next<wire::PinEncryptionInfo>().PublicKey;
        pinKey = peer::PublicKey::FromPem(std::string(pem.begin(), pem.end()));
    }
}

void Binding::SendUnowed(const Bytes& packet)
{
    const std::lock_guard lock(SendLock);
    ThrowIfEnded();
    Server.SendPacket(packet);
}

void Binding::CheckResult(std::uint8_t command, std::uint32_t result) const
{
    if (result == 0)
    {
        return;
    }
    if (Rough && ReportsLoss(result))
    {
        throw Disturbed{};
    }
    std::ostringstream fault;
    fault << "Command " << +command << " failed with 0x" << std::hex << result;
    throw std::runtime_error(fault.str());
}

void Binding::End()
{
    Doom();
    const std::lock_guard lock(SendLock);
    Ended = true;
}

void Binding::ThrowIfEnded() const
{
    if (Ended)
    {
        throw CutOff{};
    }
}

} // namespace stress
