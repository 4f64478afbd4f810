#pragma once

#include "standin/engine/Engine.h"
#include "standin/engine/wire/Crypto.h"
#include "standin/engine/wire/Pcsc.h"
#include "standin/engine/wire/Session.h"

#include <condition_variable>
#include <deque>
#include <type_traits>

namespace standin
{

template <class Response>
class Pending;

// Overrides for one request.
struct SendOptions
{
    // The execution-context word under the concurrent protocol; by default one that was never used.
    std::optional<std::uint32_t> Id{};
    // The size above which a transmit, control or crypto request is split.
    std::size_t PacketLimit = wire::kDefaultPacketLimit;
};

// The server's end of the channel. Any thread may use it.
//
//     const auto context = server.Call(wire::EstablishContext{}).Context;
//     auto pending = server.Send(wire::Connect{context, L"Reader"});
//     const auto status = server.Next<wire::ReadersStatus>();
//
// An answer goes to the request with its command and execution-context word; without the concurrent protocol, to the
// oldest one with its command. Waits throw when they run out of Patience, and so does reading a malformed answer.
class Server
{
public:
    explicit Server(Engine& engine);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Offers these capabilities, commits what the driver accepts and returns that.
    wire::Capabilities Bind(const wire::Capabilities& offer = wire::PcscCapabilities());

    // Forgets the session after the driver was closed. Whoever still waits for an answer gets an exception.
    void Reset();

    template <class Request>
    Pending<typename Request::Response> Send(const Request& request, const SendOptions& options = {})
    {
        const std::lock_guard lock(SendLock);
        const wire::Layout layout = NewLayout(Request::kCommand, options.Id);
        wire::Packets packets = wire::Split(wire::Encode(request, layout), options.PacketLimit);
        Pending<typename Request::Response> pending(*this, Await(Request::kCommand, layout));
        Deliver(packets);
        return pending;
    }

    template <class Request>
    typename Request::Response Call(const Request& request, const SendOptions& options = {})
    {
        return Send(request, options).Wait();
    }

    // Sends what has no answer, or must get none. A commit also decides the layout of all later requests.
    template <class Request>
    void Post(const Request& request, const SendOptions& options = {})
    {
        const std::lock_guard lock(SendLock);
        Deliver(Encode(request, options));
        if constexpr (std::is_same_v<Request, wire::BindCommit>)
        {
            Adopt(request.Agreed);
        }
    }

    // These three send a request by hand: its packets as Send() would make them, the wait for its answer, and any
    // bytes as one packet.
    template <class Request>
    wire::Packets Encode(const Request& request, const SendOptions& options = {})
    {
        return wire::Split(wire::Encode(request, NewLayout(Request::kCommand, options.Id)), options.PacketLimit);
    }

    template <class Request>
    Pending<typename Request::Response> Expect(std::optional<std::uint32_t> id = {})
    {
        return {*this, Await(Request::kCommand, {id, NewLayout(Request::kCommand, id).CryptoLevel})};
    }

    void SendPacket(const Bytes& packet);

    // Waits for the oldest notification of this kind that was not taken yet.
    template <class Notification>
    Notification Next()
    {
        Notification notification;
        wire::Decode(TakeNotification(Notification::kCommand), {}, notification);
        return notification;
    }

    // Those that have come so far.
    template <class Notification>
    std::vector<Notification> TakeAll()
    {
        std::vector<Notification> notifications;
        for (const wire::Packets& packets : TakeNotifications(Notification::kCommand))
        {
            wire::Decode(packets, {}, notifications.emplace_back());
        }
        return notifications;
    }

    // The number of requests that wait for their answer. Those of an earlier binding are given up when the driver
    // answers the next bind request.
    std::size_t Unanswered() const;

    // Answers that nobody asked for, and breaches of the rules for packets and notifications.
    std::vector<std::string> TakeFaults();

    // The driver's "MaxVdPacketDataSize", which no packet of a message that can be split may exceed.
    void SetResponseLimit(std::size_t limit);

    // Keeps every packet from the driver for TakePackets() from now on.
    void StartLog();
    wire::Packets TakePackets();

private:
    template <class Response>
    friend class Pending;

    struct Exchange
    {
        std::uint8_t Command;
        wire::Layout Layout;
        // Under Lock; neither changes again once one is set.
        wire::Packets Answer{};
        bool GivenUp = false;
    };

    wire::Layout NewLayout(std::uint8_t command, std::optional<std::uint32_t> id);
    void Adopt(const wire::Capabilities& agreed);
    void Deliver(const wire::Packets& packets);

    std::shared_ptr<Exchange> Await(std::uint8_t command, const wire::Layout& layout);
    bool IsAnswered(const Exchange& exchange) const;
    const wire::Packets& WaitForAnswer(const Exchange& exchange) const;
    wire::Packets TakeNotification(std::uint8_t command);
    std::vector<wire::Packets> TakeNotifications(std::uint8_t command);

    // These need Lock.
    void OnPacket(ByteSpan packet);
    void OnMessage(wire::Packets packets);
    [[noreturn]] void ThrowMissing(const char* what, std::uint8_t command) const;

    Engine& Channel;

    // Keeps the packets of a request together, and requests in the order of Waiting. Taken before Lock.
    std::mutex SendLock;

    // Guards all that follows.
    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    bool Concurrent = false;
    std::uint32_t CryptoLevel = 0;
    // Far from the small numbers that tests choose for themselves.
    std::uint32_t LastId = 0x10000;
    std::size_t ResponseLimit = wire::kDefaultPacketLimit;
    std::deque<std::shared_ptr<Exchange>> Waiting;
    wire::Packets Assembly;
    std::map<std::uint8_t, std::deque<wire::Packets>> Notifications;
    std::optional<wire::Packets> Log;
    std::vector<std::string> Faults;
};

// A request on its way. Dropping this does not withdraw it: its answer is still no fault.
template <class Response>
class Pending
{
public:
    Pending(Server& server, std::shared_ptr<const Server::Exchange> exchange)
        : Owner(&server), State(std::move(exchange))
    {
    }

    bool IsAnswered() const { return Owner->IsAnswered(*State); }

    // Waits, and returns the answer as it came.
    wire::Packets Packets() const { return Owner->WaitForAnswer(*State); }

    Response Wait() const
    {
        Response response;
        wire::Decode(Owner->WaitForAnswer(*State), State->Layout, response);
        return response;
    }

private:
    Server* Owner;
    std::shared_ptr<const Server::Exchange> State;
};

} // namespace standin
