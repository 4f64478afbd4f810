// What becomes of contexts, handles, transactions and running calls at a new binding, at a stop of the service and at
// close. The fixture checks at the end of every test that nothing is left open.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/TestBytes.h"

#include <functional>
#include <memory>
#include <set>
#include <utility>

using namespace standin;
using namespace testing;
using service::Api;
using service::Hold;

namespace
{

const service::OpenCounts kOnlyTheMonitor{.Contexts = 1};
const wire::EstablishContext kEstablish{SCARD_SCOPE_SYSTEM};

class CleanUp : public ConnectedFixture
{
protected:
    // Opens more, lets go of some of it again, and returns the calls that have to end the rest.
    std::vector<Matcher<service::Call>> OpenMany()
    {
        const Object secondContext = OpenContext();
        const Object early = OpenCard(secondContext, kOtherReader);
        const Object late = OpenCard(Context);
        Server.Call(wire::Disconnect{OpenCard(Context).Id});
        const Object released = OpenContext();
        OpenCard(released);
        Server.Call(wire::ReleaseContext{released.Id});
        Server.Call(wire::Connect{Context.Id, L"No such reader"});
        Server.Call(wire::EstablishContext{99});
        Begin(early);
        Begin(late);
        Begin(late);

        // Transactions go by the names of their readers, the rest by value.
        const std::vector<DWORD> leave = {SCARD_LEAVE_CARD};
        return {Called(Api::EndTransaction, late.Local, leave),  Called(Api::EndTransaction, early.Local, leave),
                Called(Api::Disconnect, Handle.Local, leave),    Called(Api::Disconnect, early.Local, leave),
                Called(Api::Disconnect, late.Local, leave),      Called(Api::ReleaseContext, Context.Local),
                Called(Api::ReleaseContext, secondContext.Local)};
    }

    static void ExpectClosed(Api opener, Api closer)
    {
        ASSERT_TRUE(service::WaitUntilReturned(opener));
        const std::uint64_t opened = service::Calls(opener).at(0).Opened;
        EXPECT_TRUE(service::WaitUntilReturned({closer, [=](const auto& call) { return call.Handle == opened; }}));
    }
};

using Rebind = CleanUp;
using Close = CleanUp;
using ServiceStop = CleanUp;

TEST_F(Rebind, EndsDisconnectsAndReleasesBeforeItIsAnswered)
{
    const auto expected = OpenMany();
    Hold hold({Api::ReleaseContext, [&](const auto& call) { return call.Handle != Context.Local; }});
    const auto bind = Server.Send(wire::BindRequest{wire::PcscCapabilities()});
    ASSERT_TRUE(hold.WaitUntilHeld());
    EXPECT_FALSE(bind.IsAnswered());
    hold.Release();

    bind.Wait();
    EXPECT_THAT(TakeCalls(), ElementsAreArray(expected));
    EXPECT_EQ(service::CountOpen(), kOnlyTheMonitor);

    Server.Bind();
    EXPECT_THAT(TakeCalls(), IsEmpty());
}

// The service may refuse a give-back for the moment and keep the object, which would hold the card for every
// application: each is tried again, four times in all at most, and the next one follows. A result that says that the
// object has gone ends the tries.
TEST_F(Rebind, TriesAgainWhatTheServiceKeptAndGoesOn)
{
    const auto once = OpenMany();
    service::Fail(Api::EndTransaction, SCARD_E_UNEXPECTED, 2);
    service::Fail(Api::EndTransaction, SCARD_E_NOT_TRANSACTED);
    service::Fail(Api::Disconnect, SCARD_E_UNEXPECTED, 4);
    Server.Bind();
    const auto& endLate = once[0];
    const auto& disconnectFirst = once[2];
    EXPECT_THAT(TakeCalls(), ElementsAre(endLate, endLate, endLate, once[1], disconnectFirst, disconnectFirst,
                                         disconnectFirst, disconnectFirst, once[3], once[4], once[5], once[6]));
    EXPECT_EQ(service::CountOpen(), kOnlyTheMonitor);
}

TEST_F(Rebind, DropsWaitingRequestsAndFreesTheCard)
{
    Begin(OpenCard(Context));
    Server.Post(wire::Status{Handle.Id});
    Server.Post(wire::Status{Handle.Id}, {.Id = 0});
    Server.Bind();

    EXPECT_EQ(Server.Call(wire::Transmit{Connect(), kCommand}).Data, kAnswer);
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());

    // The identifier is still known, though its handle is closed.
    EXPECT_THAT(Server.Call(wire::Status{Handle.Id}), HasResult(SCARD_E_INVALID_HANDLE));
}

// The reset gave back what the identifiers stood for, and the service may have handed those values out again since. A
// request that names one, whole or split, is answered by the driver, and reaches no handle. A release or disconnect of
// one leaves it known.
TEST_F(Rebind, IdentifiersOfAnEndedBindingReachNoHandle)
{
    Server.Bind();
    TakeCalls();
    const std::vector<std::uint32_t> results = {
        Server.Call(wire::IsValidContext{Context.Id}).Result,
        Server.Call(wire::Connect{Context.Id, kReader}).Result,
        Server.Call(wire::Transmit{Handle.Id, kCommand}).Result,
        Server.Call(wire::Transmit{Handle.Id, Pattern(3000)}, {.PacketLimit = 1000}).Result,
        Server.Call(wire::Control{Handle.Id, 1, Pattern(3000)}, {.PacketLimit = 1000}).Result,
        Server.Call(wire::Disconnect{Handle.Id}).Result,
        Server.Call(wire::Status{Handle.Id}).Result,
        Server.Call(wire::ReleaseContext{Context.Id}).Result,
        Server.Call(wire::ReleaseContext{Context.Id}).Result,
    };
    EXPECT_THAT(results, Each(static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE)));
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_EQ(Server.Call(wire::Transmit{Connect(), kCommand}).Data, kAnswer);
}

TEST_F(Rebind, LateResponseIsNotTakenForThatOfANewRequest)
{
    Hold oldCall(SystemContexts(), Hold::AfterEffect);
    Server.Post(kEstablish, {.Id = 7});
    ASSERT_TRUE(oldCall.WaitUntilHeld());
    Server.Bind();

    Hold newCall(Api::EstablishContext);
    const auto request = Server.Send(wire::EstablishContext{SCARD_SCOPE_USER}, {.Id = 7});
    ASSERT_TRUE(newCall.WaitUntilHeld());
    oldCall.Release();
    ExpectClosed(Api::EstablishContext, Api::ReleaseContext);
    Settle();
    EXPECT_FALSE(request.IsAnswered());

    newCall.Release();
    EXPECT_THAT(Server.Call(wire::IsValidContext{request.Wait().Context}), Succeeds());
    ExpectFourWorkers();
}

TEST_F(Rebind, HandleFromALateResponseIsClosed)
{
    Hold hold(Api::Connect, Hold::AfterEffect);
    Server.Post(wire::Connect{Context.Id, kReader});
    ASSERT_TRUE(hold.WaitUntilHeld());
    Server.Bind();
    hold.Release();
    ExpectClosed(Api::Connect, Api::Disconnect);
}

TEST_F(Rebind, LateResponseLetsAWaitingRequestOfTheNewBindingStart)
{
    // Four calls occupy every worker, and so does a single anonymous one.
    for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{1, 2, 3, 4}, {0}})
    {
        Hold hold(SystemContexts());
        for (const std::uint32_t id : ids)
        {
            Server.Post(kEstablish, {.Id = id});
        }
        ASSERT_TRUE(hold.WaitUntilHeld(ids.size()));
        Server.Bind();
        const auto request = Server.Send(wire::EstablishContext{SCARD_SCOPE_USER});
        Settle();

        hold.Release();
        EXPECT_THAT(request.Wait(), Succeeds());
        ExpectFourWorkers();
    }
}

TEST_F(Rebind, ResponsesBetweenRequestAndCommitCostNoWorker)
{
    for (int round = 0; round < 5; ++round)
    {
        Hold hold(SystemContexts(), Hold::AfterEffect);
        Server.Post(kEstablish);
        ASSERT_TRUE(hold.WaitUntilHeld());
        const wire::Capabilities accepted = Server.Call(wire::BindRequest{wire::PcscCapabilities()});

        hold.Release();
        ASSERT_TRUE(service::WaitUntilOpen(kOnlyTheMonitor));
        Server.Post(wire::BindCommit{accepted});
    }
    ExpectFourWorkers();
}

TEST_F(Close, EndsDisconnectsAndReleasesBeforeItStopsTheMonitor)
{
    auto expected = OpenMany();
    expected.push_back(Field(&service::Call::Function, AnyOf(Api::Cancel, Api::ReleaseContext)));
    EXPECT_EQ(Engine.Close(), 0);
    EXPECT_EQ(service::CountOpen(), service::OpenCounts{});

    auto calls = TakeCalls();
    calls.resize(expected.size());
    EXPECT_THAT(calls, ElementsAreArray(expected));
}

TEST_F(Close, DoesNotWaitForRunningCallsAndClosesWhatTheyOpen)
{
    Hold establish(SystemContexts());
    Hold connect(Api::Connect, Hold::AfterEffect);
    Hold transmit(Api::Transmit, Hold::AfterEffect);
    Hold icon(Api::GetReaderIcon);
    Server.Post(kEstablish);
    Server.Post(wire::Connect{Context.Id, kReader});
    Server.Post(wire::Transmit{Handle.Id, kCommand});
    Server.Post(wire::GetReaderIcon{Context.Id, kReader});
    ASSERT_TRUE(establish.WaitUntilHeld() && connect.WaitUntilHeld() && transmit.WaitUntilHeld() &&
                icon.WaitUntilHeld());

    Engine.Free();
    EXPECT_TRUE(Engine.IsMapped());
    for (Hold* hold : {&establish, &connect, &transmit, &icon})
    {
        hold->Release();
    }
    ExpectClosed(Api::EstablishContext, Api::ReleaseContext);
    ExpectClosed(Api::Connect, Api::Disconnect);
}

TEST_F(Close, LateCallOfTheLastOpenDoesNotDisturbTheNext)
{
    Hold hold(Api::Transmit, Hold::AfterEffect);
    Server.Post(wire::Transmit{Handle.Id, kCommand}, {.Id = 7});
    ASSERT_TRUE(hold.WaitUntilHeld());
    EXPECT_EQ(Engine.Close(), 0);
    Server.Reset();

    Start();
    const std::uint32_t card = Connect();
    hold.Release();
    EXPECT_THAT(Server.Call(wire::Transmit{card, {1}}, {.Id = 7}).Data, ElementsAre(1, 0x90, 0x00));
    ExpectFourWorkers();
}

TEST_F(Close, LeavesNoTransactionThatWasStillBeingBegun)
{
    ASSERT_TRUE(service::BeginForeignTransaction(kReader));
    Server.Post(wire::BeginTransaction{Handle.Id});
    ASSERT_TRUE(service::WaitUntilBlocked(Api::BeginTransaction));

    Engine.Free();
    service::EndForeignTransaction(kReader);
    EXPECT_TRUE(service::WaitUntilIdle());
}

// The response is on its way to the state machine just when that is being stopped.
TEST_F(Close, RacesWithResponsesAndLosesNoContext)
{
    for (int round = 0; round < 20; ++round)
    {
        Hold hold(SystemContexts(), Hold::AfterEffect);
        for (int i = 0; i < 4; ++i)
        {
            Server.Send(kEstablish);
        }
        ASSERT_TRUE(hold.WaitUntilHeld(4));
        hold.Release();
        Unload();
        Start();
    }
}

TEST_F(ServiceStop, WaitingRequestsAreRefusedAndRunningOnesAnswered)
{
    Hold hold(Api::Transmit);
    const wire::Transmit transmit{Handle.Id, kCommand};
    const auto running = {Server.Send(transmit), Server.Send(transmit), Server.Send(transmit), Server.Send(transmit)};
    ASSERT_TRUE(hold.WaitUntilHeld(4));
    const auto status = Server.Send(wire::Status{Handle.Id});
    const auto connect = Server.Send(wire::Connect{Context.Id, kReader});
    Server.Post(wire::IsValidContext{Context.Id}, {.Id = 0});
    Settle();

    service::Stop();
    Server.Next<wire::ResourceManagerStopped>();
    EXPECT_TRUE(status.IsAnswered() && connect.IsAnswered());
    EXPECT_THAT(status.Wait(), HasResult(SCARD_E_NO_SERVICE));
    EXPECT_THAT(connect.Wait(), HasResult(SCARD_E_NO_SERVICE));

    hold.Release();
    for (const auto& pending : running)
    {
        EXPECT_THAT(pending.Wait(), HasResult(SCARD_E_SERVICE_STOPPED));
    }
    service::Start();
    RoundTrip();
    EXPECT_THAT(TakeCalls(),
                Each(Field(&service::Call::Function, Not(AnyOf(Api::Status, Api::Connect, Api::IsValidContext)))));
    ExpectFourWorkers();
}

TEST_F(ServiceStop, TransactionsAreForgottenEvenIfTheServerIsNotTold)
{
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = false;
    Server.Bind(offer);
    Context = OpenContext();
    Begin(OpenCard(Context));
    const auto waiting = Server.Send(wire::Connect{Context.Id, kReader});
    Settle();

    service::Stop();
    EXPECT_THAT(waiting.Wait(), HasResult(SCARD_E_NO_SERVICE));
    service::Start();
    EXPECT_EQ(Server.Call(wire::Transmit{Connect(), kCommand}).Data, kAnswer);
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), IsEmpty());
}

TEST_F(ServiceStop, AContextThatTheServerGaveBackIsNotReleasedAgain)
{
    const Object context = OpenContext();
    service::Stop();
    Server.Next<wire::ResourceManagerStopped>();

    // The service has let go of it on its own.
    ASSERT_EQ(SCardReleaseContext(context.Local), SCARD_S_SUCCESS);
    EXPECT_THAT(Server.Call(wire::ReleaseContext{context.Id}), HasResult(SCARD_E_INVALID_HANDLE));
    TakeCalls();
    Unload();
    EXPECT_THAT(TakeCalls(), Not(Contains(Called(Api::ReleaseContext, context.Local))));
}

// The stop is reported late. What the server has opened since the restart is alive, and must not be left behind.
TEST_F(ServiceStop, WhatWasOpenedAfterAQuickRestartIsStillReleased)
{
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    Hold monitor(Api::GetStatusChange, Hold::AfterEffect);
    service::Stop();
    ASSERT_TRUE(monitor.WaitUntilHeld());
    service::Start();

    Begin(OpenCard(OpenContext()));
    Hold call(SystemContexts(), Hold::AfterEffect);
    const auto running = Server.Send(kEstablish);
    ASSERT_TRUE(call.WaitUntilHeld());

    monitor.Release();
    Server.Next<wire::ResourceManagerStopped>();
    call.Release();
    EXPECT_THAT(running.Wait(), Succeeds());

    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    Server.Bind();
    EXPECT_EQ(service::CountOpen(), kOnlyTheMonitor);
}

using GivingBack = ConnectedFixture;

// The server's give-backs, each as the service carries it out or refuses it.
struct GiveBackCase
{
    const char* Name;
    Api Function;
    LONG Outcome;
};

const GiveBackCase kGiveBacks[] = {
    {"a disconnect", Api::Disconnect, SCARD_S_SUCCESS},
    {"a disconnect that the service refuses", Api::Disconnect, SCARD_E_INVALID_VALUE},
    {"a release of a context", Api::ReleaseContext, SCARD_S_SUCCESS},
    {"a release that the service refuses", Api::ReleaseContext, SCARD_E_UNEXPECTED},
};

// With the concurrent protocol a server may give an identifier back a second time while the first give-back is still in
// the service. Once that one has succeeded the value is the service's again, to hand to anybody: the second must be
// answered by the driver and reach no handle, as it would have, had it come a moment later.
TEST_F(GivingBack, ASecondGiveBackWhileTheFirstIsUnderWayReachesNothing)
{
    const auto giveBackTwice = [&](const char* name, Api function, const auto& request, std::uint64_t local) {
        SCOPED_TRACE(name);
        TakeCalls();
        Hold hold(function);
        const auto first = Server.Send(request);
        ASSERT_TRUE(hold.WaitUntilHeld());
        const auto second = Server.Send(request);
        Settle();
        hold.Release();
        EXPECT_THAT(first.Wait(), Succeeds());
        EXPECT_THAT(second.Wait(), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(TakeCalls(), ElementsAre(Field(&service::Call::Handle, local)))
            << "A value that was given back reached the service again";
    };
    const Object context = OpenContext();
    giveBackTwice("disconnect", Api::Disconnect, wire::Disconnect{Handle.Id}, Handle.Local);
    giveBackTwice("release of a context", Api::ReleaseContext, wire::ReleaseContext{context.Id}, context.Local);
}

// While a give-back is in the service, what names the object waits for the outcome: a request on the card, and for a
// context a request on it or on a card connected in it. Once the service has let go, they are answered by the driver
// and reach nothing. When it has refused, the object is open still, and they run.
TEST_F(GivingBack, WhatNamesTheObjectWaitsForTheOutcome)
{
    using Result = std::function<std::uint32_t()>;
    const auto send = [this](const auto& request) -> Result {
        const auto pending = Server.Send(request);
        return [pending] { return pending.Wait().Result; };
    };
    for (const GiveBackCase& each : kGiveBacks)
    {
        SCOPED_TRACE(each.Name);
        const Object context = OpenContext();
        const Object card = OpenCard(context, kOtherReader);
        const bool release = each.Function == Api::ReleaseContext;
        if (each.Outcome != SCARD_S_SUCCESS)
        {
            service::Fail(each.Function, each.Outcome);
        }
        Hold hold(each.Function);
        const Result givenBack = release ? send(wire::ReleaseContext{context.Id}) : send(wire::Disconnect{card.Id});
        ASSERT_TRUE(hold.WaitUntilHeld());
        std::vector<Result> waiting = {send(wire::Transmit{card.Id, kCommand}), send(wire::Status{card.Id})};
        if (release)
        {
            waiting.push_back(send(wire::ListReaders{context.Id}));
            waiting.push_back(send(wire::Connect{context.Id, kReader}));
        }
        // An unrelated request runs meanwhile.
        EXPECT_EQ(Server.Call(wire::Transmit{Handle.Id, kCommand}).Data, kAnswer);
        Settle();
        EXPECT_THAT(TakeCalls(), ElementsAre(Field(&service::Call::Function, each.Function),
                                             Field(&service::Call::Handle, Handle.Local)))
            << "A request did not wait";

        hold.Release();
        EXPECT_EQ(givenBack(), static_cast<std::uint32_t>(each.Outcome));
        const LONG expected = each.Outcome == SCARD_S_SUCCESS ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
        for (const Result& result : waiting)
        {
            EXPECT_EQ(result(), static_cast<std::uint32_t>(expected));
        }
        const auto calls = TakeCalls();
        if (each.Outcome == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(calls, IsEmpty()) << "A value that was given back reached the service";
        }
        else
        {
            EXPECT_THAT(calls, SizeIs(waiting.size()));
            EXPECT_THAT(calls, Each(Field(&service::Call::Result, Optional(SCARD_S_SUCCESS))));
        }
    }
    ExpectFourWorkers();
}

// A reconnect that returns while a disconnect of its handle is in the service puts the handle on record anew. The
// disconnect is still under way, and a request on the handle still waits for it.
TEST_F(GivingBack, AReconnectThatReturnsMeanwhileLeavesTheRequestsWaiting)
{
    Hold reconnecting(Api::Reconnect);
    const auto reconnected = Server.Send(wire::Reconnect{Handle.Id});
    ASSERT_TRUE(reconnecting.WaitUntilHeld());
    Hold disconnecting(Api::Disconnect);
    const auto disconnected = Server.Send(wire::Disconnect{Handle.Id});
    ASSERT_TRUE(disconnecting.WaitUntilHeld());
    reconnecting.Release();
    EXPECT_THAT(reconnected.Wait(), Succeeds());

    const auto transmitted = Server.Send(wire::Transmit{Handle.Id, kCommand});
    Settle();
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty()) << "The transmit did not wait";
    disconnecting.Release();
    EXPECT_THAT(disconnected.Wait(), Succeeds());
    EXPECT_THAT(transmitted.Wait(), HasResult(SCARD_E_INVALID_HANDLE));
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty()) << "A value that was given back reached the service";
}

// A give-back of the server's that is in the service when its binding ends, or the driver closes, is left to its call.
// Once that has taken effect the value is the service's again, to hand to anybody, and the driver's own give-back would
// reach whoever has it then. When the service refuses it, what it names still goes: a card with its context, which the
// driver releases, and a context as the call returns.
TEST_F(GivingBack, OneUnderWayAsTheBindingEndsOrTheDriverClosesIsNotMadeAgain)
{
    for (const bool closes : {false, true})
    {
        for (const GiveBackCase& each : kGiveBacks)
        {
            SCOPED_TRACE(testing::Message() << each.Name << (closes ? ", then the close" : ", then a new binding"));
            const Object context = OpenContext();
            const Object card = OpenCard(context, kOtherReader);
            Begin(card);
            if (each.Outcome != SCARD_S_SUCCESS)
            {
                service::Fail(each.Function, each.Outcome);
            }
            {
                // Only the server's call: the driver's own would hold the new binding or the close.
                Hold hold({each.Function, [first = std::make_shared<bool>(true)](
                                              const auto&) { return std::exchange(*first, false); }},
                          Hold::AfterEffect);
                if (each.Function == Api::ReleaseContext)
                {
                    Server.Post(wire::ReleaseContext{context.Id});
                }
                else
                {
                    Server.Post(wire::Disconnect{card.Id});
                }
                ASSERT_TRUE(hold.WaitUntilHeld());
                if (closes)
                {
                    EXPECT_EQ(Engine.Close(), 0);
                }
                else
                {
                    Server.Bind();
                }
            }
            // Once the library is gone, every call of its own has been made, and nothing may be left open.
            Unload();

            // No call names a value once a give-back of it, or of the context of a card, has succeeded.
            std::set<std::uint64_t> gone;
            const std::vector<service::Call> calls = TakeCalls();
            for (const service::Call& call : calls)
            {
                EXPECT_FALSE(gone.contains(call.Handle))
                    << "A value that was given back reached the service again: " << PrintToString(calls);
                const bool succeeded = call.Result == SCARD_S_SUCCESS;
                if (succeeded && (call.Function == Api::Disconnect || call.Function == Api::ReleaseContext))
                {
                    gone.insert(call.Handle);
                    if (call.Handle == context.Local)
                    {
                        gone.insert(card.Local);
                    }
                }
            }
            Start();
        }
    }
}

} // namespace
