/*
 * Plays the server against the driver: sends requests through the engine and sorts what comes
 * back. Send() registers an Exchange in Waiting before its packets go out; the receiver callback
 * checks incoming packets, joins fragments in Assembly, then hands a whole message to a
 * notification queue or to the matching exchange. Waiting threads sleep on Changed and look again
 * after each callback. Lock guards this shared state, and a breach of the protocol becomes a text
 * in Faults instead of an exception in the engine.
 */
#include "standin/engine/Server.h"

#include <algorithm>
#include <utility>

namespace standin
{
namespace
{

template <class... Notification>
struct NotificationKinds
{
    // Whether the message is one of these. If so it is read, so that one which nobody takes is checked too.
    static bool Check(const wire::Packets& packets) { return (CheckOne<Notification>(packets) || ...); }

    template <class One>
    static bool CheckOne(const wire::Packets& packets)
    {
        const bool matches = packets.front()[2] == One::kCommand;
        if (matches)
        {
            // Decoded only for its checks: the result is dropped, and the raw packets are queued
            // and decoded again when somebody takes them. A throw here keeps a malformed message
            // out of the queue.
            One notification;
            wire::Decode(packets, {}, notification);
        }
        return matches;
    }
};

using AllNotifications =
    NotificationKinds<wire::ReadersStatus, wire::ResourceManagerRunning, wire::ResourceManagerStopped,
                      wire::KeyContainersStatus, wire::PinEncryptionInfo>;

void Require(bool condition, const char* fault, ByteSpan packet)
{
    if (!condition)
    {
        throw wire::ProtocolError(fault + (": " + wire::ToHex(packet)));
    }
}

} // namespace

Server::Server(Engine& engine) : Channel(engine)
{
    Channel.SetReceiver([this](ByteSpan packet) {
        {
            const std::lock_guard lock(Lock);
            try
            {
                OnPacket(packet);
            }
            catch (const wire::ProtocolError& error)
            {
                // Without this, the fragments of the faulty message would stay, and later messages
                // would be refused as packets in the middle of it.
                Assembly.clear();
                Faults.emplace_back(error.what());
            }
        }
        Changed.notify_all();
    });
}

Server::~Server()
{
    Channel.SetReceiver(nullptr);
}

wire::Capabilities Server::Bind(const wire::Capabilities& offer)
{
    const wire::Capabilities accepted = Call(wire::BindRequest{offer});
    Post(wire::BindCommit{accepted});
    return accepted;
}

void Server::Reset()
{
    {
        const std::lock_guard lock(Lock);
        for (const auto& exchange : std::exchange(Waiting, {}))
        {
            exchange->GivenUp = true;
        }
        // The queues are emptied but stay in the map, because TakeNotification() may be waiting
        // with a reference to one of them.
        for (auto& [command, queue] : Notifications)
        {
            queue.clear();
        }
        Assembly.clear();
    }
    Changed.notify_all();
    // Adopt() takes Lock itself, and one thread cannot lock a std::mutex twice, so this comes
    // after the block.
    Adopt({});
}

void Server::SendPacket(const Bytes& packet)
{
    const std::lock_guard lock(SendLock);
    Channel.Deliver(packet);
}

std::size_t Server::Unanswered() const
{
    const std::lock_guard lock(Lock);
    return Waiting.size();
}

std::vector<std::string> Server::TakeFaults()
{
    const std::lock_guard lock(Lock);
    return std::exchange(Faults, {});
}

void Server::SetResponseLimit(std::size_t limit)
{
    const std::lock_guard lock(Lock);
    ResponseLimit = limit;
}

void Server::StartLog()
{
    const std::lock_guard lock(Lock);
    Log.emplace();
}

wire::Packets Server::TakePackets()
{
    const std::lock_guard lock(Lock);
    // Leaves an empty log in place, so logging goes on. Throws std::bad_optional_access if
    // StartLog() was never called.
    return std::exchange(Log.value(), {});
}

wire::Layout Server::NewLayout(std::uint8_t command, std::optional<std::uint32_t> id)
{
    const std::lock_guard lock(Lock);
    if (!Concurrent || command == wire::BindRequest::kCommand)
    {
        return {std::nullopt, CryptoLevel};
    }
    return {id ? *id : ++LastId, CryptoLevel};
}

void Server::Adopt(const wire::Capabilities& agreed)
{
    const std::lock_guard lock(Lock);
    Concurrent = agreed.Concurrent;
    CryptoLevel = agreed.Crypto ? agreed.Crypto->Level : 0;
}

void Server::Deliver(const wire::Packets& packets)
{
    for (const Bytes& packet : packets)
    {
        Channel.Deliver(packet);
    }
}

std::shared_ptr<Server::Exchange> Server::Await(std::uint8_t command, const wire::Layout& layout)
{
    auto exchange = std::make_shared<Exchange>(Exchange{command, layout});
    const std::lock_guard lock(Lock);
    Waiting.push_back(exchange);
    return exchange;
}

bool Server::IsAnswered(const Exchange& exchange) const
{
    const std::lock_guard lock(Lock);
    return !exchange.Answer.empty();
}

const wire::Packets& Server::WaitForAnswer(const Exchange& exchange) const
{
    const std::string step = "the answer to command " + std::to_string(exchange.Command);
    std::unique_lock lock(Lock);
    // Giving up ends the wait as well, so a successful wait may still leave no answer; the second
    // test catches that.
    if (!WaitPatiently(
            Changed, lock, [&] { return !exchange.Answer.empty() || exchange.GivenUp; }, step) ||
        exchange.Answer.empty())
    {
        ThrowMissing(exchange.GivenUp ? "The binding ended before the answer to" : "No answer to", exchange.Command);
    }
    return exchange.Answer;
}

wire::Packets Server::TakeNotification(std::uint8_t command)
{
    const std::string step = "a notification with command " + std::to_string(command);
    std::unique_lock lock(Lock);
    // Creates the queue if there is none. The reference survives the wait, since std::map keeps
    // its elements in place when others are added.
    auto& queue = Notifications[command];
    if (!WaitPatiently(
            Changed, lock, [&] { return !queue.empty(); }, step))
    {
        ThrowMissing("No notification with", command);
    }
    wire::Packets packets = std::move(queue.front());
    queue.pop_front();
    return packets;
}

std::vector<wire::Packets> Server::TakeNotifications(std::uint8_t command)
{
    const std::lock_guard lock(Lock);
    const auto queue = std::exchange(Notifications[command], {});
    return {queue.begin(), queue.end()};
}

void Server::OnPacket(ByteSpan packet)
{
    if (Log)
    {
        Log->emplace_back(packet.begin(), packet.end());
    }
    // The size is tested first, so the length field and the bytes at 2 and 3 are read only from a
    // packet that has a header.
    Require(packet.size() >= wire::kHeaderSize && wire::NumberAt(packet, 0, 2) == packet.size(),
            "A packet with the wrong length", packet);
    const std::uint8_t command = packet[2];
    const bool more = (packet[3] & wire::kMoreFragments) != 0;
    Require(wire::IsSplittable(command) ? packet.size() <= ResponseLimit : !more,
            "A packet that is too long, or was split although it cannot be", packet);
    // A later fragment must repeat the command and may set no flag but the one for more fragments,
    // so the id flag belongs to the first packet alone.
    Require(Assembly.empty() || (command == Assembly.front()[2] && (packet[3] & ~wire::kMoreFragments) == 0),
            "A packet in the middle of another message", packet);

    Assembly.emplace_back(packet.begin(), packet.end());
    if (!more)
    {
        OnMessage(std::exchange(Assembly, {}));
    }
}

void Server::OnMessage(wire::Packets packets)
{
    const Bytes& first = packets.front();
    if (AllNotifications::Check(packets))
    {
        auto& queue = Notifications[first[2]];
        queue.push_back(std::move(packets));
        return;
    }

    const bool hasId = (first[3] & wire::kHasId) != 0 && first.size() >= wire::kHeaderSize + 4;
    const auto found = std::find_if(Waiting.begin(), Waiting.end(), [&](const auto& exchange) {
        const auto& id = exchange->Layout.Id;
        return (exchange->Command | wire::kFromClient) == first[2] && id.has_value() == hasId &&
               (!hasId || *id == wire::NumberAt(first, wire::kHeaderSize, 4));
    });
    Require(found != Waiting.end(), "An answer that nobody waits for", first);

    (*found)->Answer = std::move(packets);
    // An answer to a bind request also gives up whatever was registered before it. With a connect,
    // a bind and a second connect in Waiting, the first connect is given up, it and the bind are
    // erased, and the last one stays. For other answers the range before found is empty, and just
    // one entry goes.
    const auto firstOver = (*found)->Command == wire::BindRequest::kCommand ? Waiting.begin() : found;
    std::for_each(firstOver, found, [](const auto& exchange) { exchange->GivenUp = true; });
    Waiting.erase(firstOver, found + 1);
}

void Server::ThrowMissing(const char* what, std::uint8_t command) const
{
    std::string message = what + (" command " + std::to_string(command));
    for (const std::string& fault : Faults)
    {
        message += "\n" + fault;
    }
    throw std::runtime_error(message);
}

} // namespace standin
