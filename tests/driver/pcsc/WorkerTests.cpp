// Which requests run when: the four workers, anonymous requests and identifiers used twice.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestBytes.h"

#include <functional>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

const SendOptions kAnonymous{.Id = 0};

using Workers = ConnectedFixture;

TEST_F(Workers, FifthRequestStartsWhenOneOfFourHasReturned)
{
    service::Hold hold(Api::Transmit);
    std::vector<Pending<wire::TransmitResponse>> running;
    for (std::uint8_t i = 0; i < 4; ++i)
    {
        running.push_back(Server.Send(wire::Transmit{Handle.Id, {i}}));
        ASSERT_TRUE(hold.WaitUntilHeld(i + 1));
    }
    const auto fifth = Server.Send(wire::Status{Handle.Id});
    Settle();
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());

    hold.ReleaseOne();
    EXPECT_THAT(fifth.Wait(), Succeeds());
    EXPECT_TRUE(running[0].IsAnswered());
    EXPECT_EQ(Server.Unanswered(), 3U);

    hold.Release();
    for (std::uint8_t i = 0; i < 4; ++i)
    {
        EXPECT_THAT(running[i].Wait().Data, ElementsAre(i, 0x90, 0x00));
    }
}

// Each of these lets several waiting requests go at once. The first to start blocks in the service, like one on a card
// that another application holds, and the others must not wait for it with workers idle.
TEST_F(Workers, AllThatMayRunStartAtOnceWhenTheWayOpens)
{
    const Object owner = OpenCard(Context);
    const auto expectAllStart = [&](const std::function<void()>& openTheWay) {
        std::vector<Pending<wire::TransmitResponse>> waiting;
        for (std::uint8_t i = 0; i < 3; ++i)
        {
            waiting.push_back(Server.Send(wire::Transmit{Handle.Id, {i}}));
        }
        Settle();
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
        service::Hold slow(Api::Transmit);
        openTheWay();
        EXPECT_TRUE(slow.WaitUntilHeld(3));
        slow.Release();
        for (std::uint8_t i = 0; i < 3; ++i)
        {
            EXPECT_THAT(waiting[i].Wait().Data, ElementsAre(i, 0x90, 0x00));
        }
        TakeCalls();
    };
    {
        SCOPED_TRACE("a transaction ends");
        Begin(owner);
        expectAllStart([&] { EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds()); });
    }
    {
        SCOPED_TRACE("an anonymous request returns");
        service::Hold anonymous(Api::IsValidContext);
        Server.Post(wire::IsValidContext{Context.Id}, kAnonymous);
        ASSERT_TRUE(anonymous.WaitUntilHeld());
        expectAllStart([&] { anonymous.Release(); });
    }
}

TEST_F(Workers, CardThatAnotherApplicationHoldsKeepsOnlyItsOwnRequestWaiting)
{
    const Object other = OpenCard(Context, kOtherReader);
    ASSERT_TRUE(service::BeginForeignTransaction(kReader));
    const auto blocked = Server.Send(wire::Transmit{Handle.Id, kCommand});
    ASSERT_TRUE(service::WaitUntilBlocked(Api::Transmit));

    EXPECT_EQ(Server.Call(wire::Transmit{other.Id, kCommand}).Data, kAnswer);
    EXPECT_FALSE(blocked.IsAnswered());
    service::EndForeignTransaction(kReader);
    EXPECT_EQ(blocked.Wait().Data, kAnswer);
}

TEST_F(Workers, EveryRequestOfABurstGetsItsOwnAnswer)
{
    const Object cards[] = {Handle, OpenCard(Context, kOtherReader)};
    std::vector<Pending<wire::TransmitResponse>> burst;
    for (std::uint8_t i = 0; i < 200; ++i)
    {
        burst.push_back(Server.Send(wire::Transmit{cards[i % 2].Id, {i}}));
    }
    for (std::uint8_t i = 0; i < 200; ++i)
    {
        EXPECT_THAT(burst[i].Wait().Data, ElementsAre(i, 0x90, 0x00));
    }
    EXPECT_THAT(TakeCalls(), SizeIs(200));
}

TEST_F(Workers, RequestThatCannotBeStartedIsAnsweredAndCostsNoWorker)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    const Object owner = OpenCard(Context);
    Begin(owner);
    const auto waiting = Server.Send(wire::Status{Handle.Id});

    // The state machine writes the next answer, and the first thing that it then gives the pool is the waiting request.
    service::Hold hold(Api::EndTransaction, service::Hold::AfterEffect);
    Server.Send(wire::EndTransaction{owner.Id});
    ASSERT_TRUE(hold.WaitUntilHeld());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    Settle();
    Engine.SetWritePolicy([this](WriteStep) {
        Engine.AcceptWrites();
        posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_INVALID_PARAMETER);
        return 0;
    });
    hold.Release();

    EXPECT_THAT(waiting.Wait(), HasResult(SCARD_F_INTERNAL_ERROR));
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());
    ExpectFourWorkers();
}

// An answer to an anonymous request would be a fault of the channel, which fails the test at its end.
TEST_F(Workers, AnonymousRequestsRunInOrderAndAloneAndAreNotAnswered)
{
    service::Hold hold(Api::Transmit);
    Server.Post(wire::Transmit{Handle.Id, {1}}, kAnonymous);
    ASSERT_TRUE(hold.WaitUntilHeld());
    const auto identified = Server.Send(wire::Status{Handle.Id});
    Server.Post(wire::Transmit{Handle.Id, {2}}, kAnonymous);
    Server.Post(wire::Transmit{Handle.Id, {3}}, kAnonymous);
    Settle();
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());

    hold.Release();
    EXPECT_THAT(identified.Wait(), Succeeds());
    const auto transmit = [&](std::uint8_t command) {
        return Called(Api::Transmit, Handle.Local, {0, 258}, {}, {command});
    };
    EXPECT_THAT(TakeCalls(),
                ElementsAre(transmit(1), transmit(2), transmit(3), Called(Api::Status, Handle.Local, {256, 36})));
}

TEST_F(Workers, AnonymousRequestStartsBesideRunningOnes)
{
    service::Hold hold(Api::Transmit);
    const auto running = Server.Send(wire::Transmit{Handle.Id, kCommand});
    ASSERT_TRUE(hold.WaitUntilHeld());

    Server.Post(wire::Status{Handle.Id}, kAnonymous);
    EXPECT_TRUE(service::WaitUntilReturned(Api::Status));
    hold.Release();
    EXPECT_THAT(running.Wait(), Succeeds());
}

TEST_F(Workers, AnonymousRequestBehindATransactionHoldsUpOnlyTheAnonymousOnes)
{
    const Object owner = OpenCard(Context);
    Begin(owner);
    Server.Post(wire::Status{Handle.Id}, kAnonymous);
    Server.Post(wire::IsValidContext{Context.Id}, kAnonymous);

    EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds());
    ASSERT_TRUE(service::WaitUntilReturned(Api::IsValidContext));
    EXPECT_THAT(TakeCalls(),
                ElementsAre(Called(Api::EndTransaction, owner.Local, {SCARD_LEAVE_CARD}),
                            Called(Api::Status, Handle.Local, {256, 36}), Called(Api::IsValidContext, Context.Local)));
}

// A split request without an identifier is anonymous like a whole one, however many of them wait: each reaches the card
// once, in the order in which its last packet came, and none is answered.
class SplitAnonymousRequests : public Workers
{
protected:
    static Bytes Command(std::uint8_t number)
    {
        Bytes data = Pattern(100);
        data[0] = number;
        return data;
    }

    // Two split transmits and a whole one, while a split control comes in around them.
    void Send()
    {
        service::StartLog();
        const SendOptions split{.Id = 0, .PacketLimit = 64};
        const wire::Packets control = Server.Encode(wire::Control{Handle.Id, 1, Command(4)}, split);
        const wire::Packets first = Server.Encode(wire::Transmit{Handle.Id, Command(1)}, split);
        const wire::Packets third = Server.Encode(wire::Transmit{Handle.Id, Command(3)}, split);
        ASSERT_GE(control.size(), 3U);
        ASSERT_GE(first.size(), 3U);
        Server.SendPacket(control[0]);
        for (const Bytes& packet : first)
        {
            Server.SendPacket(packet);
        }
        Server.SendPacket(control[1]);
        Server.Post(wire::Transmit{Handle.Id, Command(2)}, kAnonymous);
        for (const Bytes& packet : third)
        {
            Server.SendPacket(packet);
        }
        for (std::size_t i = 2; i < control.size(); ++i)
        {
            Server.SendPacket(control[i]);
        }
        Settle();
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
        EXPECT_THAT(service::Calls(Api::Control), IsEmpty());
    }

    // Anonymous requests go before identified ones, so they are over after the round trip.
    void ExpectEachOnceInOrder()
    {
        RoundTrip();
        std::vector<service::Call> calls = service::Calls();
        std::erase_if(calls, [](const service::Call& call) {
            return call.Function != Api::Transmit && call.Function != Api::Control;
        });
        const auto call = [this](Api function, std::uint8_t number) {
            return AllOf(Field(&service::Call::Function, function), Field(&service::Call::Handle, Handle.Local),
                         Field(&service::Call::Data, Command(number)));
        };
        EXPECT_THAT(calls, ElementsAre(call(Api::Transmit, 1), call(Api::Transmit, 2), call(Api::Transmit, 3),
                                       call(Api::Control, 4)));
    }
};

TEST_F(SplitAnonymousRequests, BehindATransaction)
{
    const Object owner = OpenCard(Context);
    Begin(owner);
    Send();
    EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds());
    ExpectEachOnceInOrder();
}

TEST_F(SplitAnonymousRequests, WhileEveryWorkerIsBusy)
{
    const Object other = OpenCard(Context, kOtherReader);
    service::Hold hold(Api::Status);
    const wire::Status status{other.Id};
    const auto busy = {Server.Send(status), Server.Send(status), Server.Send(status), Server.Send(status)};
    ASSERT_TRUE(hold.WaitUntilHeld(4));
    Send();
    hold.Release();
    for (const auto& pending : busy)
    {
        EXPECT_THAT(pending.Wait(), Succeeds());
    }
    ExpectEachOnceInOrder();
}

TEST_F(Workers, AnonymousRequestChangesTheModel)
{
    Begin(Handle);
    const auto waiting = Server.Send(wire::Connect{Context.Id, kReader});
    Server.Post(wire::Disconnect{Handle.Id}, kAnonymous);
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Workers, RequestReplacesAWaitingOneWithTheSameIdentifier)
{
    const Object owner = OpenCard(Context);
    Begin(owner);
    Server.Post(wire::Transmit{Handle.Id, {1}}, {.Id = 7});
    const auto second = Server.Send(wire::Transmit{Handle.Id, {2}}, {.Id = 7});

    EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds());
    EXPECT_THAT(second.Wait().Data, ElementsAre(2, 0x90, 0x00));
    RoundTrip();
    EXPECT_THAT(service::Calls(Api::Transmit), SizeIs(1));
}

// The first request's end removes its own context, not the one that has taken over its identifier and still waits.
TEST_F(Workers, RequestThatTookOverAnIdentifierStillRunsWhenTheFirstEnds)
{
    const Object owner = OpenCard(Context);
    const Object other = OpenCard(Context, kOtherReader);
    Begin(owner);
    service::Hold hold(Api::Status);
    const auto first = Server.Send(wire::Status{other.Id}, {.Id = 7});
    ASSERT_TRUE(hold.WaitUntilHeld());
    const auto second = Server.Send(wire::Transmit{Handle.Id, kCommand}, {.Id = 7});
    Settle();
    hold.Release();
    EXPECT_THAT(first.Wait(), Succeeds());

    EXPECT_THAT(Server.Call(wire::EndTransaction{owner.Id}), Succeeds());
    EXPECT_EQ(second.Wait().Data, kAnswer);
}

// The end of the test shows that the driver has kept track of both contexts.
TEST_F(Workers, TwoRunningRequestsWithOneIdentifierAreBothAnswered)
{
    service::Hold hold(SystemContexts());
    const auto first = Server.Send(wire::EstablishContext{SCARD_SCOPE_SYSTEM}, {.Id = 7});
    const auto second = Server.Send(wire::EstablishContext{SCARD_SCOPE_SYSTEM}, {.Id = 7});
    ASSERT_TRUE(hold.WaitUntilHeld(2));
    hold.Release();

    EXPECT_THAT(first.Wait(), Succeeds());
    EXPECT_THAT(second.Wait(), Succeeds());
    ExpectFourWorkers();
}

} // namespace
