/*
 * Agrees on capabilities with the driver, then guards what is sent and judges what comes back.
 * Sending and ending share one lock, so nothing goes out once the binding has ended. Under the
 * sequential protocol a turn, held from request to answer, keeps requests apart. Failures become
 * exceptions: Broken for a broken rule, Disturbed for one that the world explains, CutOff for work
 * that the end interrupts.
 */
#include "tests/stress/Binding.h"

#include "standin/Patience.h"

#include <sstream>

using namespace standin;

namespace stress
{
namespace
{

// What an application may hear when its service, reader or card has gone, or memory has run out.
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
    case SCARD_E_NO_MEMORY:
    case SCARD_E_NO_READERS_AVAILABLE:
        return true;
    default:
        return result == kInjected;
    }
}

// Whatever the driver has reported before its response belongs to the binding before.
wire::Capabilities Bind(Server& server, const wire::Capabilities& offer)
{
    const wire::Capabilities accepted = server.Call(wire::BindRequest{offer});
    // Old reports are dropped after the response and before the commit, so that none which follows
    // the commit is lost.
    server.TakeAll<wire::ReadersStatus>();
    server.TakeAll<wire::KeyContainersStatus>();
    server.Post(wire::BindCommit{accepted});
    return accepted;
}

} // namespace

Binding::Binding(standin::Server& server, const wire::Capabilities& offer, Loaded& loaded)
    : Server(server), Agreed(Bind(server, offer)), Load(loaded)
{
    std::ostringstream agreed;
    agreed << "the offer was not accepted: concurrent " << offer.Concurrent << " to " << Agreed.Concurrent;
    if (offer.Crypto && Agreed.Crypto)
    {
        agreed << ", level " << offer.Crypto->Level << " to " << Agreed.Crypto->Level << ", PINs "
               << offer.Crypto->PinEncryption << " to " << Agreed.Crypto->PinEncryption;
    }
    // Crypto redirection comes only with the concurrent protocol.
    const bool cryptoAsOffered = offer.Concurrent ? Agreed.Crypto == offer.Crypto : !Agreed.Crypto;
    Require(Agreed.Concurrent == offer.Concurrent && cryptoAsOffered, rule::kResults, agreed.str());
    // The key is kept in what outlives the binding, so a later binding does not wait for a message
    // that is sent only once.
    if (!Load.PinKey && Agreed.Crypto && (Agreed.Crypto->PinEncryption & wire::kRsaEncryptedPin))
    {
        try
        {
            const std::wstring pem = Server.Next<wire::PinEncryptionInfo>().PublicKey;
            // PEM text is ASCII, so narrowing it character by character loses nothing.
            Load.PinKey = peer::PublicKey::FromPem(std::string(pem.begin(), pem.end()));
        }
        catch (const std::runtime_error& error)
        {
            throw Broken(rule::kPinKey, error.what());
        }
    }
}

void Binding::SendUnowed(const Bytes& packet)
{
    // The lock covers both the check and the sending, or End() could slip in between.
    const std::lock_guard lock(SendLock);
    ThrowIfEnded();
    Server.SendPacket(packet);
}

bool Binding::Excuses(std::uint32_t result) const
{
    return (Rough && ReportsLoss(result)) || (Crowded && static_cast<LONG>(result) == SCARD_E_NO_MEMORY);
}

void Binding::CheckResult(std::uint8_t command, std::uint32_t result, std::uint32_t expected) const
{
    if (result == expected)
    {
        return;
    }
    if (Excuses(result))
    {
        throw Disturbed{};
    }
    std::ostringstream fault;
    // The plus makes the command print as a number, not as a character.
    fault << "command " << +command << " gave 0x" << std::hex << result << " for 0x" << expected;
    throw Broken(expected == 0 ? rule::kResults : rule::kUnknownIdentifier, fault.str());
}

void Binding::End()
{
    // Doomed is set before the lock is waited for, so that a request whose answer fails to come
    // meanwhile counts as cut off, not as a broken rule.
    Doom();
    const std::lock_guard lock(SendLock);
    Ended = true;
}

Binding::Turn Binding::TakeTurn()
{
    if (!IsSequential())
    {
        // A null turn never calls its deleter, so concurrent requests neither wait nor end a turn.
        return nullptr;
    }
    std::unique_lock lock(TurnLock);
    if (!TurnEnded.wait_for(lock, kPatience, [this] { return !TurnTaken; }))
    {
        if (Doomed)
        {
            throw CutOff{};
        }
        throw Broken(rule::kAnswered, "the request before has had no answer for long");
    }
    TurnTaken = true;
    // The turn ends when this handle is destroyed, also when an exception passes, so a failed
    // request does not block the next.
    return Turn(this);
}

void Binding::EndTurn()
{
    {
        // The lock is released before the notification, so the woken thread can take it at once.
        // One turn admits one waiter.
        const std::lock_guard lock(TurnLock);
        TurnTaken = false;
    }
    TurnEnded.notify_one();
}

void Binding::ThrowIfEnded() const
{
    if (Ended)
    {
        throw CutOff{};
    }
}

} // namespace stress
