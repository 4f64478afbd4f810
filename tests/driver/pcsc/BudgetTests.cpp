// The memory that the server's requests may hold, and what becomes of the requests beyond it.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestBytes.h"
#include "tests/support/WaitUntil.h"

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

constexpr std::size_t kBudget = 64 * 1024 * 1024;
constexpr std::size_t kApduSize = 60'000;

// More than fits into the budget.
constexpr std::size_t kFlood = kBudget / kApduSize * 9 / 8;

// Each command different, so that a piece of one in another would show.
Bytes Numbered(std::size_t number)
{
    Bytes data = Pattern(kApduSize);
    data[0] = static_cast<std::uint8_t>(number);
    data[1] = static_cast<std::uint8_t>(number >> 8);
    return data;
}

Bytes Echoed(Bytes command)
{
    command.push_back(0x90);
    command.push_back(0x00);
    return command;
}

// The packet size above which the server splits a request.
class Budget : public PcscFixture, public WithParamInterface<std::size_t>
{
};

INSTANTIATE_TEST_SUITE_P(PacketLimit, Budget, Values(std::size_t{0xFFFF}, std::size_t{30'000}));

// Beyond the budget a request is refused whole, at once and under its own execution context, even one that follows a
// whole split request of its command. What ends what the others wait for is never refused for them: here the
// owner's end of its transaction, after the flood has left less room than the smallest request takes.
TEST_P(Budget, RequestsBeyondItAreRefusedOnceAndNeverReachTheCard)
{
    StartWithTwoCards();
    const Object ownerContext = OpenContext();
    const Object rivalContext = OpenContext();
    const Object spareContext = OpenContext();
    const Object owner = OpenCard(ownerContext);
    const Object rival = OpenCard(rivalContext);
    const Object spare = OpenCard(spareContext, kOtherReader);
    EXPECT_TRUE(
        Server.Call(wire::Transmit{.Card = rival.Id, .Data = Numbered(0), .RecvSize = 0x10000}, {.PacketLimit = 2000})
            .Data == Echoed(Numbered(0)));
    service::StartLog();
    Begin(owner);

    std::vector<Pending<wire::TransmitResponse>> flood;
    for (std::size_t i = 0; i < kFlood; ++i)
    {
        const wire::Transmit transmit{.Card = rival.Id, .Data = Numbered(i), .RecvSize = 0x10000};
        flood.push_back(Server.Send(transmit, {.PacketLimit = GetParam()}));
    }
    // The driver takes one request at a time, each as large as the flood's share of the budget, and on a busy machine
    // that takes a while.
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return flood.back().IsAnswered(); }, CountProgress));
    ASSERT_THAT(flood.back().Wait(), HasResult(SCARD_E_NO_MEMORY));

    // Small requests take what room is left. An answered request of no card tells that the driver has seen the batch.
    std::vector<Pending<wire::StatusResponse>> statuses;
    for (int batches = 0, refusedBatches = 0; refusedBatches < 3; ++batches)
    {
        ASSERT_LT(batches, 1000) << "Small requests are never refused";
        const std::size_t begin = statuses.size();
        for (int i = 0; i < 100; ++i)
        {
            statuses.push_back(Server.Send(wire::Status{rival.Id}));
        }
        Server.Call(wire::IsValidContext{ownerContext.Id});
        const bool allRefused = std::all_of(statuses.begin() + static_cast<std::ptrdiff_t>(begin), statuses.end(),
                                            [](const auto& status) { return status.IsAnswered(); });
        refusedBatches += allRefused ? 1 : 0;
    }

    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < kFlood; ++i)
    {
        if (!flood[i].IsAnswered())
        {
            waiting.push_back(i);
        }
        else
        {
            EXPECT_THAT(flood[i].Wait(), HasResult(SCARD_E_NO_MEMORY)) << i;
        }
    }
    EXPECT_GT(waiting.size(), kFlood / 2);
    EXPECT_LE(waiting.size() * kApduSize, kBudget);
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());

    // What was taken on is served whole, each command as it was sent. The workers take the waiting requests in no
    // particular order, so any one of them may come last.
    EXPECT_THAT(Server.Call(wire::Disconnect{spare.Id}), Succeeds());
    EXPECT_THAT(Server.Call(wire::ReleaseContext{spareContext.Id}), Succeeds());
    EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds());
    // An answer stays, so each look goes on from the first request that was still waiting at the last.
    std::size_t served = 0;
    const auto allServed = [&] {
        while (served < waiting.size() && flood[waiting[served]].IsAnswered())
        {
            ++served;
        }
        return served == waiting.size();
    };
    ASSERT_TRUE(WaitUntilWhileProgressing(allServed, [&] { return Server.Unanswered(); }));
    for (const std::size_t i : waiting)
    {
        ASSERT_TRUE(flood[i].Wait().Data == Echoed(Numbered(i))) << i;
    }
    for (const auto& status : statuses)
    {
        EXPECT_THAT(status.Wait(), AnyOf(Succeeds(), HasResult(SCARD_E_NO_MEMORY)));
    }
    const auto calls = service::Calls(Api::Transmit);
    ASSERT_EQ(calls.size(), waiting.size());
    for (const service::Call& call : calls)
    {
        EXPECT_EQ(call.Data.size(), kApduSize);
    }
}

// The requests that end what others wait for have a room of their own, and beyond it they share that of the others.
// Here more of them wait at once than their own room holds: the rival's ends of a transaction that the owner holds.
TEST_F(ConnectedFixture, EndingsBeyondTheirOwnRoomTakeThatOfTheOthers)
{
    constexpr std::size_t kEndings = 4 * 1024 * 1024 / 4096 + 100;
    const Object rivalContext = OpenContext();
    const Object rival = OpenCard(rivalContext);
    Begin(Handle);
    std::vector<Pending<wire::ResultResponse>> endings;
    for (std::size_t i = 0; i < kEndings; ++i)
    {
        endings.push_back(Server.Send(wire::EndTransaction{rival.Id}));
    }
    Settle();
    EXPECT_EQ(Server.Unanswered(), kEndings);

    EXPECT_THAT(Server.Call(wire::EndTransaction{Handle.Id}), Succeeds());
    for (const auto& ending : endings)
    {
        ASSERT_THAT(ending.Wait(), HasResult(SCARD_E_NOT_TRANSACTED));
    }
    EXPECT_THAT(service::Calls(Api::EndTransaction), SizeIs(kEndings + 1));
}

// A bind request lets go of a split request that was refused before it, so the next request of that command is served.
TEST_F(ConnectedFixture, ABindServesACommandWhoseSplitRequestWasRefused)
{
    const Object rivalContext = OpenContext();
    const Object rival = OpenCard(rivalContext);
    Begin(Handle);
    // The flood is more than the budget holds, so its last request is refused; the answer comes in its own time.
    std::vector<Pending<wire::TransmitResponse>> flood;
    for (std::size_t i = 0; i < kFlood; ++i)
    {
        flood.push_back(Server.Send(wire::Transmit{rival.Id, Numbered(i)}, {.PacketLimit = 0xFFFF}));
    }
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return flood.back().IsAnswered(); }, CountProgress));
    ASSERT_THAT(flood.back().Wait(), HasResult(SCARD_E_NO_MEMORY));

    const wire::Packets split = Server.Encode(wire::Transmit{rival.Id, Pattern(kApduSize)}, {7, 30'000});
    const auto refused = Server.Expect<wire::Transmit>(7);
    Server.SendPacket(split.front());
    EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));

    Server.Bind();
    const std::uint32_t card = Connect();
    EXPECT_TRUE(
        Server.Call(wire::Transmit{.Card = card, .Data = Numbered(1), .RecvSize = 0x10000}, {.PacketLimit = 30'000})
            .Data == Echoed(Numbered(1)));
}

// The rest of a request whose first packet was dropped must not be read as requests of their own: here the middle
// packets would begin a request, and the last one continue it. The first packet is cut short of its fixed fields.
TEST_F(ConnectedFixture, TheRestOfARequestThatCannotBeReadIsDiscarded)
{
    const auto sendSpoiled = [this](const auto& first, const auto& request) {
        Bytes deceptive = Server.Encode(request).front();
        deceptive[3] |= wire::kMoreFragments;
        Bytes malformed = Server.Encode(first, {.PacketLimit = 64}).front();
        malformed.resize(12);
        const wire::Packets packets = {malformed, deceptive, deceptive, Server.Encode(request).front()};
        for (const Bytes& packet : packets)
        {
            Server.SendPacket(packet);
        }
    };
    sendSpoiled(wire::Transmit{Handle.Id, Pattern(100)}, wire::Transmit{Handle.Id, kCommand});
    sendSpoiled(wire::Control{Handle.Id, 1, Pattern(100)}, wire::Control{Handle.Id, 1, kCommand});

    EXPECT_EQ(Server.Call(wire::Transmit{Handle.Id, kCommand}).Data, kAnswer);
    EXPECT_EQ(Server.Call(wire::Control{Handle.Id, 1, kCommand}).Result, 0U);
    EXPECT_THAT(TakeCalls(), ElementsAre(Field(&service::Call::Function, Api::Transmit),
                                         Field(&service::Call::Function, Api::Control)));
}

} // namespace
