#pragma once

#include "standin/cng/Peer.h"
#include "standin/engine/Server.h"
#include "tests/stress/Dice.h"

#include <stdexcept>

namespace stress
{

inline void Require(bool condition, const char* fault)
{
    if (!condition)
    {
        throw std::runtime_error(fault);
    }
}

// The two ways in which a client's work may end early although the driver did nothing wrong.
struct CutOff
{
};

struct Disturbed
{
};

// One binding as the server's threads use it.
//
// A request is owed an answer if it is well formed, is not anonymous, and names only identifiers that the driver handed
// out and that were not given back. No state of the service, the readers, the cards or the engine excuses the driver.
// Only the end of the binding does, and only from the call of Doom() on. The server counts any other answer as a fault.
class Binding
{
public:
    // Binds. The driver sends its PIN key just once, so the caller keeps that from one binding to the next.
    Binding(standin::Server& server, const standin::wire::Capabilities& offer,
            std::optional<standin::peer::PublicKey>& pinKey);

    // These three throw CutOff when the binding has ended.
    template <class Request>
    standin::Pending<typename Request::Response> Send(const Request& request, Dice& dice)
    {
        const std::lock_guard lock(SendLock);
        ThrowIfEnded();
        return Server.Send(request, {.PacketLimit = dice.OneOf<std::size_t>({64, 65, 200, 2043})});
    }

    // What is owed no answer.
    void SendUnowed(const Bytes& packet);

    template <class Response>
    Response Wait(const standin::Pending<Response>& pending)
    {
        try
        {
            Response response = pending.Wait();
            ++Answers;
            return response;
        }
        catch (const std::runtime_error&)
        {
            if (Doomed && !pending.IsAnswered())
            {
                throw CutOff{};
            }
            throw;
        }
    }

    // The answer if it reports success. Throws Disturbed if Rough explains the failure.
    template <class Request>
    typename Request::Response Call(const Request& request, Dice& dice)
    {
        auto response = Wait(Send(request, dice));
        CheckResult(Request::kCommand, response.Result);
        return response;
    }

    void CheckResult(std::uint8_t command, std::uint32_t result) const;

    std::size_t CountAnswers() const { return Answers; }

    // From the first call on answers may fail to come. From the second on nothing more is sent.
    void Doom() { Doomed = true; }
    void End();

    standin::Server& Server;
    const standin::wire::Capabilities Agreed;
    const std::optional<standin::peer::PublicKey>& PinKey;

    // Set while the service, readers and cards may come and go. Otherwise every request has to succeed.
    std::atomic<bool> Rough = false;

private:
    void ThrowIfEnded() const;

    std::atomic<std::size_t> Answers = 0;
    std::atomic<bool> Doomed = false;

    std::mutex SendLock;
    bool Ended = false;
};

} // namespace stress
