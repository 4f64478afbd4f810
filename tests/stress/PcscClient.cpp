#include "tests/stress/Clients.h"

using namespace standin;

namespace stress
{
namespace
{

// Far from the numbers that the driver hands out.
constexpr std::uint32_t kNeverHandedOut = 0x5EED0000;
constexpr std::uint32_t kUnknownDisposition = SCARD_EJECT_CARD + 1;

class PcscClient
{
public:
    PcscClient(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice)
        : Link(binding), World(desk), Place(seat), Chance(dice)
    {
    }

    void Run()
    {
        Context = Call(wire::EstablishContext{SCARD_SCOPE_SYSTEM}).Context;
        try
        {
            AskAboutReader();
            const std::optional<std::size_t> before = World.CardIn(Place.Reader.Name);
            Card = Call(wire::Connect{Context, Place.Reader.Name, wire::kShared, wire::kProtocolT1}).Card;
            if (World.CardIn(Place.Reader.Name) == before)
            {
                Connected = before;
            }
            UseCard();
        }
        catch (const Disturbed&)
        {
        }
        Leave();
        if (!Omits("mistakes") && Chance.OneIn(3))
        {
            MakeMistake();
        }
    }

private:
    // Names the rule and the sequence if the call breaks a rule.
    template <class Act>
    auto Expecting(const char* broken, const char* sequence, const Act& act)
    {
        try
        {
            return act();
        }
        catch (const Broken& error)
        {
            throw Broken(broken, std::string(sequence) + ": " + error.what());
        }
    }

    template <class Request>
    typename Request::Response Call(const Request& request)
    {
        return Link.Call(request, Chance);
    }

    // The result must be this one, or one that the world explains.
    template <class Request>
    void Expect(const Request& request, LONG expected)
    {
        Link.CheckResult(Request::kCommand, Link.Exchange(request, Chance).Result,
                         static_cast<std::uint32_t>(expected));
    }

    void AskAboutReader()
    {
        const Reader& reader = Place.Reader;
        if (Chance.OneIn(4))
        {
            const wire::Names names = Call(wire::ListReaders{Context}).Items;
            Require(Link.Rough || std::ranges::count(names, reader.Name) == 1, rule::kReadersTold,
                    "a reader is not listed");
        }
        if (Chance.OneIn(8))
        {
            Require(Call(wire::GetReaderIcon{Context, reader.Name}).Data == reader.Icon, rule::kIntact,
                    "the icon is garbled");
        }
    }

    void UseCard()
    {
        for (auto rounds = Chance.Between(1, 3); rounds > 0; --rounds)
        {
            const std::uint32_t depth = Chance.OneOf({0, 1, 1, 2});
            const std::uint32_t bystander =
                depth > 0 && Chance.OneIn(3) && !Omits("bystanders") ? ConnectBystander() : 0;
            std::uint32_t held = 0;
            for (std::uint32_t i = 0; i < depth; ++i)
            {
                held += Begin(i == 0 && !Link.IsSequential() && Chance.OneIn(3) && !Omits("begins") ? 2 : 1);
            }
            if (bystander != 0)
            {
                // The service answers it at once, so it must not wait behind the transaction.
                const auto left = Expecting(rule::kOwnerEnds, "a bystander's disconnect behind the transaction", [&] {
                    return Link.Exchange(wire::Disconnect{bystander, SCARD_LEAVE_CARD}, Chance);
                });
                Require(left.Result == 0 || Link.Excuses(left.Result), rule::kOwnerEnds,
                        "a bystander's disconnect failed");
            }
            Talk();
            if (Chance.OneIn(8))
            {
                return; // Leaving has to end the transaction.
            }
            for (; held > 0; --held)
            {
                End();
            }
            if (Chance.OneIn(8))
            {
                // The handle takes whichever card is in the reader now.
                const std::optional<std::size_t> before = World.CardIn(Place.Reader.Name);
                Call(wire::Reconnect{Card});
                Connected = World.CardIn(Place.Reader.Name) == before ? before : std::nullopt;
            }
        }
    }

    // Another handle of the same card, under the sequential protocol.
    std::uint32_t ConnectBystander()
    {
        return Link.IsSequential()
                   ? Call(wire::Connect{Context, Place.Reader.Name, wire::kShared, wire::kProtocolT1}).Card
                   : 0;
    }

    // Several begins at once, of which the service may fail some. Gives the number that succeeded.
    std::uint32_t Begin(std::uint32_t count)
    {
        Step = count > 1 ? "two begins at once" : "";
        std::vector<Pending<wire::ResultResponse>> begins;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            if (Link.IsSequential())
            {
                return Succeeded(Link.Exchange(wire::BeginTransaction{Card}, Chance).Result);
            }
            begins.push_back(Link.Send(wire::BeginTransaction{Card}, Chance));
        }
        std::uint32_t held = 0;
        for (const auto& begin : begins)
        {
            held += Succeeded(Link.Wait(begin).Result);
        }
        return held;
    }

    std::uint32_t Succeeded(std::uint32_t result) const
    {
        if (result != 0 && !Link.Excuses(result))
        {
            Link.CheckResult(wire::BeginTransaction::kCommand, result);
        }
        return result == 0 ? 1 : 0;
    }

    // The owner can always end, though the service may fail the first try.
    void End()
    {
        const auto end = [this] {
            return Expecting(rule::kOwnerEnds, Step.empty() ? "the owner's end" : "the owner's end after two begins",
                             [this] { return Link.Exchange(wire::EndTransaction{Card}, Chance).Result; });
        };
        std::uint32_t result = end();
        for (std::uint32_t tries = 1; tries <= kMostInjected && IsTakenBackLater(result); ++tries)
        {
            result = end();
        }
        Link.CheckResult(wire::EndTransaction::kCommand, result);
    }

    void Talk()
    {
        SendNoise();
        TransmitSeveral();
        if (Chance.OneIn(3))
        {
            const Bytes input = MakeData();
            const Bytes output = Call(wire::Control{Card, 0x42, input, kRoom}).Data;
            Require(output == Bytes(input.rbegin(), input.rend()), rule::kIntact,
                    "the output of a control call is garbled");
        }
        if (Chance.OneIn(3))
        {
            const Bytes atr = Call(wire::Status{Card}).Atr;
            Require(!Connected || atr == World.Cards[*Connected].Card.Atr, rule::kIntact,
                    "the status is that of another card");
        }
    }

    // Under the concurrent protocol all are sent before the first answer is read, and all answers are awaited before
    // one is judged.
    void TransmitSeveral()
    {
        std::vector<Bytes> commands(Link.IsSequential() ? 1 : Chance.Between(1, 4));
        std::vector<wire::TransmitResponse> answers;
        if (Link.IsSequential())
        {
            commands[0] = MakeData();
            answers.push_back(Link.Exchange(wire::Transmit{Card, commands[0], kRoom}, Chance));
        }
        else
        {
            std::vector<Pending<wire::TransmitResponse>> pending;
            for (Bytes& command : commands)
            {
                command = MakeData();
                pending.push_back(Link.Send(wire::Transmit{Card, command, kRoom}, Chance));
            }
            std::ranges::transform(pending, std::back_inserter(answers),
                                   [this](const auto& one) { return Link.Wait(one); });
        }

        for (std::size_t i = 0; i < commands.size(); ++i)
        {
            Link.CheckResult(wire::Transmit::kCommand, answers[i].Result);
            commands[i].insert(commands[i].end(), {0x90, 0x00});
            Require(answers[i].Data == commands[i], Link.IsSequential() ? rule::kInOrder : rule::kIntact,
                    "the card's answer is not to its command");
        }
    }

    // Requests that the driver has to refuse, or pass over in silence, without losing its step.
    void SendNoise()
    {
        Server& server = Link.Server;
        if (Chance.OneIn(8))
        {
            Bytes truncated = server.Encode(wire::EndTransaction{Card}).front();
            truncated.resize(Chance.Between(0, 7));
            Link.SendUnowed(truncated);
        }
        if (Chance.OneIn(8) && !Link.IsSequential())
        {
            Link.SendUnowed(server.Encode(wire::IsValidContext{Context}, {.Id = 0}).front());
        }
    }

    // Either request frees the card, but a stop of the service may fail one of them before it has run. A give-back
    // that the service refuses leaves the identifier for another try.
    void Leave()
    {
        try
        {
            if (Card != 0 && (Link.Rough || !Chance.OneIn(4)))
            {
                if (!Omits("refusals") && Chance.OneIn(6))
                {
                    Expect(wire::Disconnect{Card, kUnknownDisposition}, SCARD_E_INVALID_VALUE);
                    Step = "after a refused disposition, ";
                }
                GiveBack(wire::Disconnect{Card});
                Disconnected = true;
            }
        }
        catch (const Disturbed&)
        {
        }
        GiveBack(wire::ReleaseContext{Context});
    }

    template <class Request>
    void GiveBack(const Request& request)
    {
        // An application whose card or context the service would not take back tries until it does: the failures
        // that a disturbance sets up run out, and one left behind would hold its card, or its transaction, for good.
        std::uint32_t result = kInjected;
        for (std::uint32_t tries = 0; tries <= kMostInjected && IsTakenBackLater(result); ++tries)
        {
            try
            {
                result = Link.Exchange(request, Chance).Result;
            }
            catch (const Broken& broken)
            {
                throw Broken(
                    rule::kAnswered,
                    Step + (tries > 0 ? "a give-back tried again after the service refused it: " : "a give-back: ") +
                        broken.what());
            }
        }
        Step.clear();
        Link.CheckResult(Request::kCommand, result);
    }

    // Identifiers given back or never handed out, which the driver has to refuse.
    void MakeMistake()
    {
        const std::uint32_t unknown = kNeverHandedOut + Chance.Between(0, 0xFFFF);
        try
        {
            MakeMistake(unknown);
        }
        catch (const Broken& broken)
        {
            throw Broken(rule::kUnknownIdentifier,
                         std::string("a request naming an identifier never handed out or given back: ") +
                             broken.what());
        }
    }

    void MakeMistake(std::uint32_t unknown)
    {
        switch (Chance.Between(0, 4))
        {
        case 0:
            Expect(wire::ReleaseContext{Context}, SCARD_E_INVALID_HANDLE);
            break;
        case 1:
            Expect(wire::Connect{Chance.OneOf({Context, unknown}), Place.Reader.Name, wire::kShared, wire::kProtocolT1},
                   SCARD_E_INVALID_HANDLE);
            break;
        case 2:
            Expect(wire::Status{Chance.OneOf({0xFFFFFFFF, unknown})}, SCARD_E_INVALID_HANDLE);
            break;
        default:
            if (Disconnected)
            {
                Chance.OneIn(2) ? Expect(wire::Disconnect{Card}, SCARD_E_INVALID_HANDLE)
                                : Expect(wire::Transmit{Card, MakeData(), kRoom}, SCARD_E_INVALID_HANDLE);
            }
        }
    }

    Bytes MakeData() { return Chance.Data(Chance.Between(1, Chance.OneIn(16) ? kLongestData : 260)); }

    static constexpr std::uint32_t kLongestData = 4500;
    static constexpr std::uint32_t kRoom = kLongestData + 2;

    Binding& Link;
    const Desk& World;
    const Seat& Place;
    Dice& Chance;
    std::uint32_t Context = 0;
    std::uint32_t Card = 0;
    bool Disconnected = false;

    // What came before the request in hand, for a failure to say.
    std::string Step;

    // The card that the handle is on, when it is known for sure.
    std::optional<std::size_t> Connected;
};

} // namespace

void UsePcsc(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice)
{
    PcscClient(binding, desk, seat, dice).Run();
}

} // namespace stress
