#include "tests/stress/Clients.h"

using namespace standin;

namespace stress
{
namespace
{

class PcscClient
{
public:
    PcscClient(Binding& binding, const Seat& seat, Dice& dice) : Link(binding), Place(seat), Chance(dice) {}

    void Run()
    {
        Context = Call(wire::EstablishContext{SCARD_SCOPE_SYSTEM}).Context;
        try
        {
            AskAboutReader();
            Card = Call(wire::Connect{Context, Place.Reader.Name, wire::kShared, wire::kProtocolT1}).Card;
            UseCard();
        }
        catch (const Disturbed&)
        {
        }
        Leave();
    }

private:
    template <class Request>
    typename Request::Response Call(const Request& request)
    {
        return Link.Call(request, Chance);
    }

    void AskAboutReader()
    {
        const Reader& reader = Place.Reader;
        if (Chance.OneIn(4))
        {
            const wire::Names names = Call(wire::ListReaders{Context}).Items;
            Require(Link.Rough || std::ranges::count(names, reader.Name) == 1, "A reader is not listed");
        }
        if (Chance.OneIn(8))
        {
            Require(Call(wire::GetReaderIcon{Context, reader.Name}).Data == reader.Icon, "The icon is garbled");
        }
    }

    void UseCard()
    {
        for (auto rounds = Chance.Between(1, 3); rounds > 0; --rounds)
        {
            const std::uint32_t depth = Chance.OneOf({0, 1, 1, 2});
            for (std::uint32_t i = 0; i < depth; ++i)
            {
                Call(wire::BeginTransaction{Card});
            }
            Talk();
            if (Chance.OneIn(8))
            {
                return; // Leaving has to end the transaction.
            }
            for (std::uint32_t i = 0; i < depth; ++i)
            {
                Call(wire::EndTransaction{Card});
            }
            if (Chance.OneIn(8))
            {
                Call(wire::Reconnect{Card});
            }
        }
    }

    void Talk()
    {
        SendNoise();
        TransmitSeveral();
        if (Chance.OneIn(3))
        {
            const Bytes input = MakeData();
            const Bytes output = Call(wire::Control{Card, 0x42, input, kRoom}).Data;
            Require(output == Bytes(input.rbegin(), input.rend()), "The output of a control call is garbled");
        }
        if (Chance.OneIn(3))
        {
            Require(Call(wire::Status{Card}).Atr == Place.Card.Atr, "The status is that of another card");
        }
    }

    // All are sent before the first answer is read, and all answers are awaited before one is judged.
    void TransmitSeveral()
    {
        std::vector<Bytes> commands(Link.Agreed.Concurrent ? Chance.Between(1, 4) : 1);
        std::vector<Pending<wire::TransmitResponse>> pending;
        for (Bytes& command : commands)
        {
            command = MakeData();
            pending.push_back(Link.Send(wire::Transmit{Card, command, kRoom}, Chance));
        }
        std::vector<wire::TransmitResponse> answers(pending.size());
        std::ranges::transform(pending, answers.begin(), [this](const auto& one) { return Link.Wait(one); });

        for (std::size_t i = 0; i < commands.size(); ++i)
        {
            Link.CheckResult(wire::Transmit::kCommand, answers[i].Result);
            commands[i].insert(commands[i].end(), {0x90, 0x00});
            Require(answers[i].Data == commands[i], "The card's answer is garbled");
        }
    }

    // Requests that the driver has to refuse, or pass over in silence, without losing its step.
    void SendNoise()
    {
        Server& server = Link.Server;
        if (Chance.OneIn(8))
        {
            const auto answer = Link.Wait(Link.Send(wire::Status{0xFFFFFFFF}, Chance));
            Require(answer.Result == static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE),
                    "A card that was never handed out is not refused as such");
        }
        if (Chance.OneIn(8))
        {
            Bytes truncated = server.Encode(wire::EndTransaction{Card}).front();
            truncated.resize(Chance.Between(0, 7));
            Link.SendUnowed(truncated);
        }
        if (Chance.OneIn(8) && Link.Agreed.Concurrent)
        {
            Link.SendUnowed(server.Encode(wire::IsValidContext{Context}, {.Id = 0}).front());
        }
    }

    // Either request frees the card, but a stop of the service may fail one of them before it has run.
    void Leave()
    {
        try
        {
            if (Card != 0 && (Link.Rough || !Chance.OneIn(4)))
            {
                Call(wire::Disconnect{Card});
            }
        }
        catch (const Disturbed&)
        {
        }
        Call(wire::ReleaseContext{Context});
    }

    Bytes MakeData() { return Chance.Data(Chance.Between(1, Chance.OneIn(16) ? kLongestData : 260)); }

    static constexpr std::uint32_t kLongestData = 4500;
    static constexpr std::uint32_t kRoom = kLongestData + 2;

    Binding& Link;
    const Seat& Place;
    Dice& Chance;
    std::uint32_t Context = 0;
    std::uint32_t Card = 0;
};

} // namespace

void UsePcsc(Binding& binding, const Seat& seat, Dice& dice)
{
    PcscClient(binding, seat, dice).Run();
}

} // namespace stress
