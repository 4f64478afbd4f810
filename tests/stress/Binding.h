#pragma once

#include "standin/cng/Peer.h"
#include "standin/engine/Server.h"
#include "tests/stress/Dice.h"

#include <winscard.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace stress
{

// The rules, each as a failure names it.
namespace rule
{
inline constexpr const char* kAnswered = "every owed request gets exactly one answer";
inline constexpr const char* kInOrder = "under the sequential protocol each answer answers the request it follows";
inline constexpr const char* kUnknownIdentifier = "an identifier that the driver does not know is refused";
inline constexpr const char* kResults = "a request succeeds unless the world explains its failure";
inline constexpr const char* kIntact = "what the card or the service answered arrives intact";
inline constexpr const char* kRightCard = "a signature or decryption is of the card in the reader when it was sent";
inline constexpr const char* kPinForItsCard = "no PIN reaches a card other than the one it was sent for";
inline constexpr const char* kNoCryptoWithout = "crypto requests in a binding without crypto reach no provider";
inline constexpr const char* kPinKey = "a binding that agrees on encrypted PINs has the driver's PIN key";
inline constexpr const char* kReadersTold = "once quiet, the readers the server was told of are the service's";
inline constexpr const char* kCardsTold = "once quiet, the last key-container report of a reader is of its card";
inline constexpr const char* kOwnerEnds = "a transaction's owner can end it, and others get the card after it";
inline constexpr const char* kNothingLeft = "at a binding's end nothing is open beyond live agreements";
inline constexpr const char* kWatched = "the driver watches the readers";
} // namespace rule

// A rule that the driver broke.
class Broken : public std::runtime_error
{
public:
    Broken(const char* rule, const std::string& detail) : std::runtime_error(std::string(rule) + ": " + detail) {}
};

inline void Require(bool condition, const char* rule, const std::string& detail = "broken")
{
    if (!condition)
    {
        throw Broken(rule, detail);
    }
}

// What the stand-ins answer where the world makes a call fail.
inline constexpr std::uint32_t kInjected = static_cast<std::uint32_t>(SCARD_E_COMM_DATA_LOST);

// A disturbance makes a few kinds of call fail a few times each, so no call fails more often in a row than this.
inline constexpr std::uint32_t kMostFailingKinds = 4;
inline constexpr std::uint32_t kMostFailuresOfAKind = 3;
inline constexpr std::uint32_t kMostInjected = kMostFailingKinds * kMostFailuresOfAKind;

// A give-back that failed so has given nothing back, and a later try may: the service refused it, or the driver had no
// memory to take it on. Refusals of memory come by chance, and the tries left for the service's are plenty for them.
inline bool IsTakenBackLater(std::uint32_t result)
{
    return result == kInjected || static_cast<LONG>(result) == SCARD_E_NO_MEMORY;
}

// The two ways in which a client's work may end early although the driver did nothing wrong.
struct CutOff
{
};

struct Disturbed
{
};

// What outlives a binding until the library closes.
struct Loaded
{
    // The driver sends its PIN key at the first binding that agrees on encrypted PINs.
    std::optional<standin::peer::PublicKey> PinKey;

    // Agreements whose identifier the server has, and those of them whose destroy is on its way.
    std::atomic<std::ptrdiff_t> Agreements = 0;
    std::atomic<std::ptrdiff_t> Destroying = 0;
};

// One binding as the server's threads use it.
//
// A request is owed exactly one answer if it is well formed and not anonymous, whatever it names: an identifier that
// the driver does not know is answered SCARD_E_INVALID_HANDLE. No state of the service, the readers, the cards or the
// engine excuses the driver. Only the end of the binding does, and only from the call of Doom() on.
class Binding
{
public:
    // Binds with the offer, and takes the PIN key if this binding is the first to agree on encrypted PINs.
    Binding(standin::Server& server, const standin::wire::Capabilities& offer, Loaded& loaded);

    bool IsSequential() const { return !Agreed.Concurrent; }

    // These throw CutOff when the binding has ended. Under the sequential protocol a request goes out only once the one
    // before has its answer, so Send is for the concurrent protocol alone.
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
        catch (const std::runtime_error& error)
        {
            if (Doomed && !pending.IsAnswered())
            {
                throw CutOff{};
            }
            throw Broken(rule::kAnswered, error.what());
        }
    }

    // Sends and waits, taking its turn under the sequential protocol.
    template <class Request>
    typename Request::Response Exchange(const Request& request, Dice& dice)
    {
        const auto turn = TakeTurn();
        return Wait(Send(request, dice));
    }

    // The answer if it reports success. Throws Disturbed if the world explains the failure.
    template <class Request>
    typename Request::Response Call(const Request& request, Dice& dice)
    {
        auto response = Exchange(request, dice);
        CheckResult(Request::kCommand, response.Result);
        return response;
    }

    // Unless the result is the one expected or the world explains it.
    void CheckResult(std::uint8_t command, std::uint32_t result, std::uint32_t expected = 0) const;

    // Whether the world explains a failure.
    bool Excuses(std::uint32_t result) const;

    std::size_t CountAnswers() const { return Answers; }

    // From the first call on answers may fail to come. From the second on nothing more is sent.
    void Doom() { Doomed = true; }
    void End();

    standin::Server& Server;
    const standin::wire::Capabilities Agreed;
    Loaded& Load;

    // Set while the service, readers and cards may come and go and calls fail. Otherwise every request has to succeed.
    std::atomic<bool> Rough = false;

    // Set while a crowd works: its requests may fill the driver's budget, which refuses more for memory. Once they
    // are answered the budget is empty again, and every request fits.
    std::atomic<bool> Crowded = false;

    // Held from a request to its answer under the sequential protocol; empty under the concurrent one.
    struct TurnEnd
    {
        void operator()(Binding* binding) const { binding->EndTurn(); }
    };
    using Turn = std::unique_ptr<Binding, TurnEnd>;
    Turn TakeTurn();

private:
    void ThrowIfEnded() const;

    std::atomic<std::size_t> Answers = 0;
    std::atomic<bool> Doomed = false;

    std::mutex SendLock;
    bool Ended = false;

    void EndTurn();

    std::mutex TurnLock;
    std::condition_variable TurnEnded;
    bool TurnTaken = false;
};

} // namespace stress
