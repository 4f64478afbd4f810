// The transaction gate, and through it the driver's model of who holds which card.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/PosixLayer.h"

#include <algorithm>
#include <functional>
#include <optional>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

// Owner and Rival are connected to the same card, each in a context of its own.
class Transactions : public PcscFixture
{
protected:
    void ConnectBoth(const wire::Capabilities& offer = wire::PcscCapabilities())
    {
        StartWithTwoCards(offer);
        OwnerContext = OpenContext();
        RivalContext = OpenContext();
        Owner = OpenCard(OwnerContext);
        Rival = OpenCard(RivalContext);
    }

    // Sends a transmit of the rival, and checks that the driver keeps it to itself.
    Pending<wire::TransmitResponse> SendHeldBack()
    {
        auto pending = Server.Send(wire::Transmit{Rival.Id, kCommand});
        ExpectStillHeldBack();
        return pending;
    }

    void ExpectStillHeldBack()
    {
        RoundTrip();
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
    }

    void End() { EXPECT_THAT(Server.Call(wire::EndTransaction{Owner.Id}), Succeeds()); }

    // Makes a change to kReader while the monitor does not look: a change of the other reader wakes it, and its next
    // wait is held until the change is made, so that it sees only where that left the reader.
    template <class Change>
    static void WhileTheMonitorLooksAway(const Change& change)
    {
        const service::Filter wait{Api::GetStatusChange,
                                   [](const service::Call& call) { return call.Numbers.at(0) == INFINITE; }};
        const service::Hold hold(wait);
        service::RemoveCard(kOtherReader);
        ASSERT_TRUE(hold.WaitUntilHeld());
        change();
    }

    // Unplugs kReader as the monitor starts to list the readers, and makes a change before the listing returns.
    template <class Change>
    static void WhileTheMonitorListsAfterAnUnplug(const Change& change)
    {
        const service::Hold listing(Api::ListReaders);
        service::UnplugReader(kReader);
        ASSERT_TRUE(listing.WaitUntilHeld());
        change();
    }

    // The owner held the card in kReader, and the rival's transmit waited, when another card took its place. The
    // service ended the transaction with the card.
    void ExpectTheNextCardFree(const Pending<wire::TransmitResponse>& waiting)
    {
        const Object newcomer = OpenCard(OpenContext());
        Begin(newcomer);
        EXPECT_THAT(Server.Call(wire::EndTransaction{newcomer.Id}), Succeeds());

        // The rival is still on the card that was pulled, until its owner has heard of that.
        ExpectStillHeldBack();
        EXPECT_THAT(Server.Call(wire::Reconnect{Owner.Id}), Succeeds());
        EXPECT_THAT(waiting.Wait(), HasResult(SCARD_W_REMOVED_CARD));

        // The owner took no transaction along to the new card, and the last handle on the old one leaves the new one
        // its name.
        EXPECT_EQ(Server.Call(wire::Transmit{newcomer.Id, kCommand}).Data, kAnswer);
        EXPECT_THAT(Server.Call(wire::Disconnect{Rival.Id}), Succeeds());
        Begin(Owner);
        const auto connect = Server.Send(wire::Connect{RivalContext.Id, kReader});
        RoundTrip();
        EXPECT_THAT(service::Calls(Api::Connect), IsEmpty());
        End();
        EXPECT_THAT(connect.Wait(), Succeeds());
    }

    // The service still has the owner's transaction. Four rivals let through would block in it and leave no worker for
    // the owner's end.
    void ExpectRivalsHeldBackUntilTheEnd(LONG result = SCARD_S_SUCCESS)
    {
        std::vector<Pending<wire::TransmitResponse>> waiting;
        waiting.reserve(4);
        for (int i = 0; i < 4; ++i)
        {
            waiting.push_back(Server.Send(wire::Transmit{Rival.Id, kCommand}));
        }
        ExpectStillHeldBack();
        End();
        for (const auto& pending : waiting)
        {
            EXPECT_THAT(pending.Wait(), HasResult(result));
        }
        TakeCalls();
    }

    // Whether a request just sent reaches the service without anybody's help. Our own layer lets the driver come to
    // rest, so that a request held at the gate is seen at once; elsewhere the call is waited for.
    bool ReachesTheService(Api function)
    {
        RoundTrip();
        if constexpr (kHasPosixLayer)
        {
            return WaitUntilAtRest() && !service::Calls(function).empty();
        }
        else
        {
            return service::WaitUntilReturned(function);
        }
    }

    // One handle on the card in kReader, and then another one in the owner's context on the card that takes its place
    // while the monitor looks away, and the report of that.
    std::pair<Object, Object> ConnectToACardThatCameUnseen(const wire::Capabilities& offer = wire::PcscCapabilities())
    {
        const Card other{.Atr = {0x3B, 0x02, 0x14, 0x50}};
        StartWithTwoCards(offer);
        OwnerContext = OpenContext();
        RivalContext = OpenContext();
        const Object early = OpenCard(OwnerContext);
        Object unseen;
        WhileTheMonitorLooksAway([&] {
            service::RemoveCard(kReader);
            service::InsertCard(kReader, other);
            unseen = OpenCard(OwnerContext);
        });
        Collect();
        return {unseen, early};
    }

    // Until the monitor has reported all that has happened so far, and the controller has taken it in.
    void Collect()
    {
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        RoundTrip();
        Server.TakeAll<wire::ReadersStatus>();
    }

    Object OwnerContext;
    Object RivalContext;
    Object Owner;
    Object Rival;
};

// Let through, these would block all four workers in the service, and the transaction could never be ended.
TEST_F(Transactions, EveryRequestOnTheCardWaitsForTheEnd)
{
    ConnectBoth();
    const Object leaving = OpenCard(RivalContext);
    Begin(Owner);

    const auto transmit = Server.Send(wire::Transmit{Rival.Id, kCommand});
    const auto control = Server.Send(wire::Control{Rival.Id, 1});
    const auto status = Server.Send(wire::Status{Rival.Id});
    const auto getAttrib = Server.Send(wire::GetAttrib{Rival.Id, SCARD_ATTR_ATR_STRING});
    const auto setAttrib = Server.Send(wire::SetAttrib{Rival.Id, 1});
    const auto reconnect = Server.Send(wire::Reconnect{Rival.Id});
    const auto end = Server.Send(wire::EndTransaction{Rival.Id});
    const auto disconnect = Server.Send(wire::Disconnect{leaving.Id});
    const auto connect = Server.Send(wire::Connect{RivalContext.Id, kReader});
    const auto ownersConnect = Server.Send(wire::Connect{OwnerContext.Id, kReader});

    EXPECT_EQ(Server.Call(wire::Transmit{Owner.Id, kCommand}).Data, kAnswer);
    EXPECT_THAT(TakeCalls(), ElementsAre(Field(&service::Call::Handle, Owner.Local)));

    End();
    EXPECT_EQ(transmit.Wait().Data, kAnswer);
    EXPECT_THAT(end.Wait(), HasResult(SCARD_E_NOT_TRANSACTED));
    EXPECT_THAT((std::vector{control.Wait().Result, status.Wait().Result, getAttrib.Wait().Result,
                             setAttrib.Wait().Result, reconnect.Wait().Result, disconnect.Wait().Result,
                             connect.Wait().Result, ownersConnect.Wait().Result}),
                Each(0));
}

TEST_F(Transactions, RequestsThatDoNotNeedTheCardGoAhead)
{
    ConnectBoth();
    Begin(Owner);

    const Object elsewhere = OpenCard(RivalContext, kOtherReader);
    Begin(elsewhere);
    EXPECT_EQ(Server.Call(wire::Transmit{elsewhere.Id, kCommand}).Data, kAnswer);
    EXPECT_THAT(Server.Call(wire::ListReaders{RivalContext.Id}), Succeeds());
    EXPECT_THAT(Server.Call(wire::GetDeviceTypeId{RivalContext.Id, kReader}), Succeeds());
    for (const wchar_t* name : {L"", L"NIMO TEST READER 0"})
    {
        EXPECT_THAT(Server.Call(wire::Connect{RivalContext.Id, name}), HasResult(SCARD_E_UNKNOWN_READER));
    }
}

TEST_F(Transactions, RivalsEndGoesAheadWithoutTheConcurrentProtocolAndEndsNothing)
{
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.Concurrent = false;
    ConnectBoth(offer);
    Begin(Owner);

    EXPECT_THAT(Server.Call(wire::EndTransaction{Rival.Id}), HasResult(SCARD_E_NOT_TRANSACTED));
    const auto waiting = SendHeldBack();
    End();
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Transactions, CardPassesToTheNextWhoAskedForIt)
{
    ConnectBoth();
    Begin(Owner);
    const auto begin = Server.Send(wire::BeginTransaction{Rival.Id});
    RoundTrip();
    EXPECT_THAT(service::Calls(Api::BeginTransaction), IsEmpty());

    End();
    EXPECT_THAT(begin.Wait(), Succeeds());
    std::swap(Owner, Rival);
    const auto waiting = SendHeldBack();
    End();
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Transactions, NestedTransactionLastsUntilItsLastEnd)
{
    ConnectBoth();
    Begin(Owner);
    Begin(Owner);
    const auto waiting = SendHeldBack();

    End();
    ExpectStillHeldBack();
    End();
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Transactions, CardIsTakenWhileTheBeginRunsAndFreeWhenItFails)
{
    ConnectBoth();
    service::Hold hold(Api::BeginTransaction);
    const auto begin = Server.Send(wire::BeginTransaction{Owner.Id});
    ASSERT_TRUE(hold.WaitUntilHeld());
    const auto waiting = SendHeldBack();

    service::Fail(Api::BeginTransaction, SCARD_E_SHARING_VIOLATION);
    hold.Release();
    EXPECT_THAT(begin.Wait(), HasResult(SCARD_E_SHARING_VIOLATION));
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Transactions, GateOpensWhenTheOwnerLosesTheTransaction)
{
    ConnectBoth();
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"disconnect", [&] { Server.Call(wire::Disconnect{Owner.Id}); }},
        {"release of the context", [&] { Server.Call(wire::ReleaseContext{OwnerContext.Id}); }},
        {"failed end",
         [&] {
             service::Fail(Api::EndTransaction, SCARD_W_RESET_CARD);
             Server.Call(wire::EndTransaction{Owner.Id});
         }},
    };
    for (const auto& [name, lose] : cases)
    {
        SCOPED_TRACE(name);
        OwnerContext = OpenContext();
        Owner = OpenCard(OwnerContext);
        Begin(Owner);
        const auto waiting = SendHeldBack();

        service::Hold hold(Api::Transmit);
        lose();
        ASSERT_TRUE(hold.WaitUntilHeld());

        // In some of these cases the service still has the transaction.
        service::ResetCard(kReader);
        hold.Release();
        EXPECT_THAT(waiting.Wait(), HasResult(SCARD_W_RESET_CARD));
        EXPECT_THAT(Server.Call(wire::Reconnect{Rival.Id}), Succeeds());
    }
}

// The service still gives the card to the owner after a failed begin when another begin of the owner succeeds, and
// after a failed nested begin. Four rivals let through would block in it and leave no worker for the owner's end.
TEST_F(Transactions, AFailedBeginTakesAwayOnlyItsOwnCount)
{
    ConnectBoth();
    {
        SCOPED_TRACE("two begins under way, of which the first fails");
        service::Hold hold(Api::BeginTransaction);
        const auto failing = Server.Send(wire::BeginTransaction{Owner.Id});
        ASSERT_TRUE(hold.WaitUntilHeld());
        const auto succeeding = Server.Send(wire::BeginTransaction{Owner.Id});
        ASSERT_TRUE(hold.WaitUntilHeld(2));
        service::Fail(Api::BeginTransaction, SCARD_E_SHARING_VIOLATION);
        hold.ReleaseOne();
        EXPECT_THAT(failing.Wait(), HasResult(SCARD_E_SHARING_VIOLATION));
        ExpectStillHeldBack();
        hold.Release();
        EXPECT_THAT(succeeding.Wait(), Succeeds());
        ExpectRivalsHeldBackUntilTheEnd();
    }
    {
        SCOPED_TRACE("a failed nested begin");
        Begin(Owner);
        service::Fail(Api::BeginTransaction, SCARD_E_UNEXPECTED);
        EXPECT_THAT(Server.Call(wire::BeginTransaction{Owner.Id}), HasResult(SCARD_E_UNEXPECTED));
        ExpectRivalsHeldBackUntilTheEnd();
    }
    {
        SCOPED_TRACE("a failed begin, alone");
        service::Fail(Api::BeginTransaction, SCARD_E_UNEXPECTED);
        EXPECT_THAT(Server.Call(wire::BeginTransaction{Owner.Id}), HasResult(SCARD_E_UNEXPECTED));
        EXPECT_EQ(Server.Call(wire::Transmit{Rival.Id, kCommand}).Data, kAnswer);
    }
}

// Without the concurrent protocol the server sends nothing more until a request is answered, the owner's end included.
// A bystander's disconnect that leaves the card goes to the service, which answers it at once; the owner keeps the
// card.
TEST_F(Transactions, BystandersDisconnectGoesAheadWithoutTheConcurrentProtocol)
{
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.Concurrent = false;
    ConnectBoth(offer);
    const Object bystander = OpenCard(RivalContext);
    Begin(Owner);

    EXPECT_THAT(Server.Call(wire::Disconnect{bystander.Id, SCARD_LEAVE_CARD}), Succeeds());
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::Disconnect, bystander.Local, {SCARD_LEAVE_CARD})));
    const auto waiting = SendHeldBack();
    End();
    EXPECT_EQ(waiting.Wait().Data, kAnswer);
}

// A give-back that the service refuses leaves the object open there and in the model. Its identifier must still reach
// it: for its requests, the owner's end, and another give-back.
TEST_F(Transactions, AGiveBackThatTheServiceRefusesLeavesTheIdentifier)
{
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();

    EXPECT_THAT(Server.Call(wire::Disconnect{Owner.Id, 0x77}), HasResult(SCARD_E_INVALID_VALUE));
    service::Fail(Api::ReleaseContext, SCARD_E_UNEXPECTED);
    EXPECT_THAT(Server.Call(wire::ReleaseContext{OwnerContext.Id}), HasResult(SCARD_E_UNEXPECTED));
    EXPECT_EQ(Server.Call(wire::Transmit{Owner.Id, kCommand}).Data, kAnswer);
    EXPECT_THAT(TakeCalls(), Contains(AllOf(Field(&service::Call::Function, Api::Transmit),
                                            Field(&service::Call::Handle, Owner.Local))));
    ExpectStillHeldBack();
    End();
    EXPECT_EQ(waiting.Wait().Data, kAnswer);

    TakeCalls();
    EXPECT_THAT(Server.Call(wire::Disconnect{Owner.Id}), Succeeds());
    EXPECT_THAT(Server.Call(wire::ReleaseContext{OwnerContext.Id}), Succeeds());
    EXPECT_THAT(Server.Call(wire::Disconnect{Owner.Id}), HasResult(SCARD_E_INVALID_HANDLE));
    EXPECT_THAT(Server.Call(wire::ReleaseContext{OwnerContext.Id}), HasResult(SCARD_E_INVALID_HANDLE));
    EXPECT_THAT(TakeCalls(), ElementsAre(Called(Api::Disconnect, Owner.Local, {SCARD_LEAVE_CARD}),
                                         Called(Api::ReleaseContext, OwnerContext.Local)));
}

// A bystander's disconnect waits at the gate like its other requests, so only one that was under way before the begin
// can end while the owner holds the card. A release of its context does not wait at all.
TEST_F(Transactions, GateStaysShutWhenAHandleWithoutTheTransactionGoes)
{
    ConnectBoth();
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"disconnect under way",
         [&] {
             const Object bystander = OpenCard(RivalContext);
             service::Hold hold(Api::Disconnect);
             const auto disconnect = Server.Send(wire::Disconnect{bystander.Id});
             ASSERT_TRUE(hold.WaitUntilHeld());
             Begin(Owner);
             hold.Release();
             EXPECT_THAT(disconnect.Wait(), Succeeds());
         }},
        {"release of its context",
         [&] {
             const Object context = OpenContext();
             OpenCard(context);
             Begin(Owner);
             EXPECT_THAT(Server.Call(wire::ReleaseContext{context.Id}), Succeeds());
         }},
    };
    for (const auto& [name, beginAndLetABystanderGo] : cases)
    {
        SCOPED_TRACE(name);
        beginAndLetABystanderGo();
        const auto waiting = SendHeldBack();
        End();
        EXPECT_EQ(waiting.Wait().Data, kAnswer);
    }
}

TEST_F(Transactions, GateStaysShutWhenLettingGoFails)
{
    ConnectBoth();
    Begin(Owner);
    SendHeldBack();

    for (const Api function : {Api::Reconnect, Api::Disconnect, Api::ReleaseContext})
    {
        service::Fail(function, SCARD_E_UNEXPECTED);
    }
    EXPECT_THAT(Server.Call(wire::Reconnect{Owner.Id}), HasResult(SCARD_E_UNEXPECTED));
    EXPECT_THAT(Server.Call(wire::Disconnect{Owner.Id}), HasResult(SCARD_E_UNEXPECTED));
    EXPECT_THAT(Server.Call(wire::ReleaseContext{OwnerContext.Id}), HasResult(SCARD_E_UNEXPECTED));
    ExpectStillHeldBack();
}

// An end that fails for any reason but the loss of the transaction leaves the service holding the card. Rivals let
// through would block in it and take the workers that the owner's next end needs.
TEST_F(Transactions, GateStaysShutWhenAnEndFailsAndTheServiceKeepsTheTransaction)
{
    ConnectBoth();
    const std::pair<const char*, std::function<LONG()>> cases[] = {
        {"lost data",
         [&] {
             service::Fail(Api::EndTransaction, SCARD_E_COMM_DATA_LOST);
             return static_cast<LONG>(Server.Call(wire::EndTransaction{Owner.Id}).Result);
         }},
        {"a disposition that the service refuses",
         [&] {
             return static_cast<LONG>(Server.Call(wire::EndTransaction{Owner.Id, SCARD_EJECT_CARD + 1}).Result);
         }},
    };
    for (const auto& [name, failEnd] : cases)
    {
        SCOPED_TRACE(name);
        Begin(Owner);
        EXPECT_NE(failEnd(), SCARD_S_SUCCESS);
        ExpectRivalsHeldBackUntilTheEnd();
    }
}

// An application may reset its card in the middle of its transaction while another waits for the card.
TEST_F(Transactions, ReconnectInsideATransactionKeepsIt)
{
    ConnectBoth();
    const std::pair<DWORD, LONG> cases[] = {{SCARD_LEAVE_CARD, SCARD_S_SUCCESS},
                                            {SCARD_RESET_CARD, SCARD_W_RESET_CARD}};
    for (const auto& [initialization, rivalsHear] : cases)
    {
        SCOPED_TRACE(initialization);
        Begin(Owner);
        EXPECT_THAT(Server.Call(wire::Reconnect{.Card = Owner.Id, .Initialization = initialization}), Succeeds());
        ExpectRivalsHeldBackUntilTheEnd(rivalsHear);
    }
}

// The service may take the end before the begin, and then holds the transaction that the begin gives it. Either may
// start first.
TEST_F(Transactions, FailedEndOfABeginUnderWayLeavesTheTransaction)
{
    ConnectBoth();
    for (const bool endFirst : {false, true})
    {
        SCOPED_TRACE(endFirst ? "the end starts first" : "the begin starts first");
        service::Hold end(Api::EndTransaction);
        std::optional<Pending<wire::EndTransaction::Response>> ended;
        if (endFirst)
        {
            ended = Server.Send(wire::EndTransaction{Owner.Id});
            ASSERT_TRUE(end.WaitUntilHeld());
        }
        service::Hold begin(Api::BeginTransaction);
        const auto begun = Server.Send(wire::BeginTransaction{Owner.Id});
        ASSERT_TRUE(begin.WaitUntilHeld());
        if (!endFirst)
        {
            ended = Server.Send(wire::EndTransaction{Owner.Id});
            ASSERT_TRUE(end.WaitUntilHeld());
        }
        end.Release();
        EXPECT_THAT(ended->Wait(), HasResult(SCARD_E_NOT_TRANSACTED));
        begin.Release();
        EXPECT_THAT(begun.Wait(), Succeeds());
        ExpectRivalsHeldBackUntilTheEnd();
    }
}

// An end that started while the card was held fails once another end has ended that transaction and a new begin is
// under way: the new transaction stays.
TEST_F(Transactions, FailedEndLeavesATransactionBegunAfterItStarted)
{
    ConnectBoth();
    Begin(Owner);
    const service::Filter resetting{Api::EndTransaction,
                                    [](const service::Call& call) { return call.Numbers.at(0) == SCARD_RESET_CARD; }};
    service::Hold early(resetting);
    const auto failing = Server.Send(wire::EndTransaction{Owner.Id, SCARD_RESET_CARD});
    ASSERT_TRUE(early.WaitUntilHeld());
    End();
    service::Hold begin(Api::BeginTransaction);
    const auto begun = Server.Send(wire::BeginTransaction{Owner.Id});
    ASSERT_TRUE(begin.WaitUntilHeld());

    early.Release();
    EXPECT_THAT(failing.Wait(), HasResult(SCARD_E_NOT_TRANSACTED));
    begin.Release();
    EXPECT_THAT(begun.Wait(), Succeeds());
    ExpectRivalsHeldBackUntilTheEnd();
}

// A rival's request takes over the identifier of the owner's end while that runs. The end still counts when it fails.
TEST_F(Transactions, FailedEndWhoseIdentifierWasTakenOverEndsTheTransaction)
{
    ConnectBoth();
    Begin(Owner);
    service::Hold ending(Api::EndTransaction);
    const auto failing = Server.Send(wire::EndTransaction{Owner.Id}, {.Id = 7});
    ASSERT_TRUE(ending.WaitUntilHeld());
    const auto rival = Server.Send(wire::Transmit{Rival.Id, kCommand}, {.Id = 7});
    ExpectStillHeldBack();

    // The reset ends the transaction in the service, and fails the end.
    service::ResetCard(kReader);
    ending.Release();
    EXPECT_THAT(failing.Wait(), HasResult(SCARD_W_RESET_CARD));
    EXPECT_THAT(rival.Wait(), HasResult(SCARD_W_RESET_CARD));
}

// The stop is reported after the service has started again. What was opened since belongs to the running service.
TEST_F(Transactions, StopReportedAfterAQuickRestartLeavesWhatWasBegunSince)
{
    StartWithTwoCards();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::Hold monitor(Api::GetStatusChange, service::Hold::AfterEffect);
    service::Stop();
    ASSERT_TRUE(monitor.WaitUntilHeld());
    service::Start();

    OwnerContext = OpenContext();
    RivalContext = OpenContext();
    Owner = OpenCard(OwnerContext);
    Rival = OpenCard(RivalContext);
    Begin(Owner);
    monitor.Release();
    Server.Next<wire::ResourceManagerStopped>();
    ExpectRivalsHeldBackUntilTheEnd();
}

// When the service runs again by the time the stop is reported, the driver cannot tell when it came back, and keeps a
// transaction that may be alive. A disconnect of the owner, which the service no longer knows, lets go of it.
TEST_F(Transactions, StopReportedAfterAQuickRestartHoldsUntilTheOwnerLetsGo)
{
    ConnectBoth();
    Begin(Owner);
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::Hold monitor(Api::GetStatusChange, service::Hold::AfterEffect);
    service::Stop();
    ASSERT_TRUE(monitor.WaitUntilHeld());
    service::Start();
    monitor.Release();
    Server.Next<wire::ResourceManagerStopped>();

    const auto connect = Server.Send(wire::Connect{OpenContext().Id, kReader});
    Settle();
    EXPECT_FALSE(connect.IsAnswered());
    EXPECT_THAT(Server.Call(wire::Disconnect{Owner.Id}), HasResult(SCARD_E_SERVICE_STOPPED));
    EXPECT_THAT(connect.Wait(), Succeeds());
}

TEST_F(Transactions, ReconnectedHandleStillTakesTheCard)
{
    ConnectBoth();
    EXPECT_THAT(Server.Call(wire::Reconnect{Owner.Id}), Succeeds());
    Begin(Owner);
    const auto waiting = SendHeldBack();

    EXPECT_THAT(Server.Call(wire::ReleaseContext{OwnerContext.Id}), Succeeds());
    EXPECT_THAT(waiting.Wait(), Succeeds());
}

TEST_F(Transactions, RemovedCardIsHeldUntilTheOwnerHearsOfIt)
{
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();

    service::RemoveCard(kReader);
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    ExpectStillHeldBack();
    EXPECT_THAT(Server.Call(wire::EndTransaction{Owner.Id}), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(waiting.Wait(), HasResult(SCARD_W_REMOVED_CARD));
}

// A connect that waited for the card is started when the card goes, and finds the reader empty.
TEST_F(Transactions, PulledCardLeavesTheNextOneFree)
{
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();
    const auto early = Server.Send(wire::Connect{RivalContext.Id, kReader});
    Settle();

    service::RemoveCard(kReader);
    EXPECT_THAT(early.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    service::InsertCard(kReader);
    ExpectTheNextCardFree(waiting);
}

// The monitor misses the empty reader, but the card tells itself apart by its ATR.
TEST_F(Transactions, CardReplacedUnseenLeavesTheNextOneFree)
{
    const Card other{.Atr = {0x3B, 0x02, 0x14, 0x50}};
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorLooksAway([&] {
        service::RemoveCard(kReader);
        service::InsertCard(kReader, other);
    }));
    ExpectTheNextCardFree(waiting);
}

// A card that gave no ATR, such as a mute one, may give one later: the card with an ATR may be the same one, so the
// gate goes on holding the reader until the owner lets go. The service keeps no count of card events here, which would
// tell.
TEST_F(Transactions, CardThatGaveNoAtrIsStillHeldWhenOneComes)
{
    service::CountEvents(false);
    service::PlugReader({kReader}, Card{.Atr = {}});
    service::PlugReader({kOtherReader}, Card{});
    Start();
    OwnerContext = OpenContext();
    RivalContext = OpenContext();
    Owner = OpenCard(OwnerContext);
    Begin(Owner);
    service::StartLog();
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorLooksAway([] {
        service::RemoveCard(kReader);
        service::InsertCard(kReader);
    }));
    const auto withAtr = [](const wire::ReaderRecord& record) { return record.Name == kReader && !record.Atr.empty(); };
    while (std::ranges::none_of(Server.Next<wire::ReadersStatus>().Readers, withAtr))
    {
    }

    const auto connect = Server.Send(wire::Connect{RivalContext.Id, kReader});
    RoundTrip();
    EXPECT_THAT(service::Calls(Api::Connect), IsEmpty());
    EXPECT_THAT(Server.Call(wire::EndTransaction{Owner.Id}), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(connect.Wait(), Succeeds());
}

// The same card is pulled out and put back while the monitor is busy: only the reader's count of card events tells.
TEST_F(Transactions, CardPutBackUnseenLeavesTheNextOneFree)
{
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorLooksAway([] {
        service::RemoveCard(kReader);
        service::InsertCard(kReader);
    }));
    ExpectTheNextCardFree(waiting);
}

// The monitor reported the reader empty, and then looked away while a card came, was connected to and begun on, and
// went, with another in its place or none. It reports the reader as it finds it, and its count of card events tells
// that more happened than it sees.
TEST_F(Transactions, CardThatCameAndWentUnseenAfterTheReaderWasEmptyLeavesTheNextOneFree)
{
    StartWithTwoCards();
    OwnerContext = OpenContext();
    for (const bool another : {true, false})
    {
        SCOPED_TRACE(another ? "another card in its place" : "the reader empty again");
        service::RemoveCard(kReader);
        Collect();
        ASSERT_NO_FATAL_FAILURE(WhileTheMonitorLooksAway([&] {
            service::InsertCard(kReader);
            Owner = OpenCard(OwnerContext);
            Begin(Owner);
            service::RemoveCard(kReader);
            if (another)
            {
                service::InsertCard(kReader);
            }
        }));
        Collect();
        if (!another)
        {
            service::InsertCard(kReader);
            Collect();
        }
        const Object newcomer = OpenCard(OpenContext());
        Begin(newcomer);
        EXPECT_THAT(Server.Call(wire::EndTransaction{newcomer.Id}), Succeeds());
        EXPECT_THAT(Server.Call(wire::EndTransaction{Owner.Id}), HasResult(SCARD_W_REMOVED_CARD));
        service::InsertCard(kOtherReader);
        Collect();
    }
}

// The server connects to a card that took another's place while the monitor looked away: that handle goes with the old
// card's as the monitor reports the change, but the service has it on the new card, with the rival. Whichever of them
// holds the card, the other's requests wait at the gate: four of them let through would wait in the service and leave
// no worker for the owner's end.
TEST_F(Transactions, HandleConnectedToACardThatCameUnseenBeginsAsTheNewCardsOwn)
{
    const auto [unseen, early] = ConnectToACardThatCameUnseen();
    Owner = unseen;
    Rival = OpenCard(RivalContext);
    Begin(Owner);
    ExpectRivalsHeldBackUntilTheEnd();
    EXPECT_THAT(Server.Call(wire::Transmit{early.Id, kCommand}), HasResult(SCARD_W_REMOVED_CARD));
}

TEST_F(Transactions, HandleConnectedToACardThatCameUnseenWaitsForTheNewCardsOwner)
{
    const auto [unseen, early] = ConnectToACardThatCameUnseen();
    Owner = OpenCard(RivalContext);
    Rival = unseen;
    Begin(Owner);
    ExpectRivalsHeldBackUntilTheEnd();
}

// Without the concurrent protocol the server sends nothing more until a request is answered, the owner's end included.
// A handle that stayed on the card that went is answered by the service at once, so holding its request behind the
// transaction of the card in its place would hold up the whole channel.
TEST_F(Transactions, HandleLeftOnACardThatWentIsAnsweredWhileTheNewCardIsHeldWithoutTheConcurrentProtocol)
{
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.Concurrent = false;
    const Object early = ConnectToACardThatCameUnseen(offer).second;
    Owner = OpenCard(RivalContext);
    Begin(Owner);
    const auto transmit = Server.Send(wire::Transmit{early.Id, kCommand});
    EXPECT_TRUE(WaitUntil([&] { return transmit.IsAnswered(); })) << "The request waits for the owner's end";
    End();
    EXPECT_THAT(transmit.Wait(), HasResult(SCARD_W_REMOVED_CARD));
}

// Each of four applications held the card when it was pulled out, and reconnects to the one in its place, or resets it
// as it disconnects, once it hears of the change, while another application holds that card. The service keeps those
// calls waiting behind that transaction, where they would leave no worker for its end.
TEST_F(Transactions, OwnersOfCardsThatWentReachTheCardInTheirPlaceOnlyOnceItIsFree)
{
    StartWithTwoCards();
    for (const bool reconnect : {true, false})
    {
        SCOPED_TRACE(reconnect ? "reconnects" : "disconnects that reset the card");
        std::vector<Object> formerOwners;
        for (int i = 0; i < 4; ++i)
        {
            formerOwners.push_back(OpenCard(OpenContext()));
            Begin(formerOwners.back());
            service::RemoveCard(kReader);
            service::InsertCard(kReader);
            Collect();
        }
        Owner = OpenCard(OpenContext());
        Begin(Owner);
        std::vector<std::function<std::uint32_t()>> results;
        for (const Object& former : formerOwners)
        {
            if (reconnect)
            {
                results.emplace_back(
                    [pending = Server.Send(wire::Reconnect{former.Id})] { return pending.Wait().Result; });
            }
            else
            {
                results.emplace_back([pending = Server.Send(wire::Disconnect{former.Id, SCARD_RESET_CARD})] {
                    return pending.Wait().Result;
                });
            }
        }
        End();
        for (const auto& result : results)
        {
            EXPECT_EQ(result(), SCARD_S_SUCCESS);
        }
    }
}

// The controller's queue refused the report of the pull, and the card was back when the monitor listed again after its
// pause.
TEST_F(Transactions, CardPutBackWhileItsPullWentUnreportedLeavesTheNextOneFree)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    ConnectBoth();
    Begin(Owner);
    const auto waiting = SendHeldBack();
    {
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        posix::HeldTimeouts pauses(1000);
        posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS);
        service::RemoveCard(kReader);
        ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0; }));
        ASSERT_FALSE(posix::CancelFailures());
        service::InsertCard(kReader);
    }
    ExpectTheNextCardFree(waiting);
}

// The server connects to a reader that came back under its name before the monitor reports the one that went. Those
// handles are the new reader's, and they keep their transaction through the report: rivals let through would wait in
// the service, and four of them would leave no worker for the owner's end.
TEST_F(Transactions, HandlesOfAReaderThatCameBackOutliveTheReportOfTheOneThatWent)
{
    StartWithTwoCards();
    OwnerContext = OpenContext();
    RivalContext = OpenContext();
    Collect();
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorListsAfterAnUnplug([this] {
        service::PlugReader({kReader}, Card{});
        Owner = OpenCard(OwnerContext);
        Rival = OpenCard(RivalContext);
    }));
    Collect();
    Begin(Owner);
    const auto waiting = SendHeldBack();
    End();
    EXPECT_EQ(waiting.Wait().Data, kAnswer);
}

// As above, but the owner begins and the rival waits before the report comes, which must let nobody through.
TEST_F(Transactions, RivalOnAReaderThatCameBackWaitsThroughTheReportOfTheOneThatWent)
{
    StartWithTwoCards();
    OwnerContext = OpenContext();
    RivalContext = OpenContext();
    Collect();
    std::optional<Pending<wire::TransmitResponse>> waiting;
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorListsAfterAnUnplug([&] {
        service::PlugReader({kReader}, Card{});
        Owner = OpenCard(OwnerContext);
        Rival = OpenCard(RivalContext);
        Begin(Owner);
        waiting = SendHeldBack();
    }));
    Collect();
    ExpectStillHeldBack();
    End();
    EXPECT_EQ(waiting->Wait().Data, kAnswer);
}

// The monitor wakes for another reader, lists the readers just after the owner's reader went, and looks at their
// states once it is back: the count does not match the list, and the next list has the reader again. The list that
// left it out told that the device went, and the owner's transaction with it.
TEST_F(Transactions, ReaderThatWentBetweenTheListingAndTheLookTakesItsTransactionAlong)
{
    ConnectBoth();
    Begin(Owner);
    Collect();
    {
        service::Hold listing(Api::ListReaders);
        const service::Hold look(
            {Api::GetStatusChange, [](const service::Call& call) { return call.Numbers.at(0) == 0; }});
        service::PlugReader({L"Hub"});
        ASSERT_TRUE(listing.WaitUntilHeld());
        service::UnplugReader(kReader);
        listing.ReleaseOne();
        ASSERT_TRUE(look.WaitUntilHeld());
        service::PlugReader({kReader}, Card{});
    }
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(wire::ReaderRecord{kReader, 0, {}, wire::ReaderChange::Unplugged}));
    Collect();

    const auto connect = Server.Send(wire::Connect{RivalContext.Id, kReader});
    EXPECT_TRUE(ReachesTheService(Api::Connect)) << "held back by a transaction on a device that went";
    Server.Call(wire::EndTransaction{Owner.Id});
    EXPECT_THAT(connect.Wait(), Succeeds());
}

// A listing may answer that there are no readers, which the count contradicts. The next list names the owner's reader
// again, and only the reader that went is reported gone.
TEST_F(Transactions, ListingThatFindsNoReadersAgainstTheCountTakesNoTransactionAlong)
{
    ConnectBoth();
    Begin(Owner);
    Collect();
    service::Fail(Api::ListReaders, SCARD_E_NO_READERS_AVAILABLE);
    service::UnplugReader(kOtherReader);
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(wire::ReaderRecord{kOtherReader, 0, {}, wire::ReaderChange::Unplugged}));
    Collect();
    ExpectRivalsHeldBackUntilTheEnd();
}

// The service stops and starts again between the reader's going and the monitor's report of it, and the reader comes
// back meanwhile. Neither the report of the stop nor that of the reader takes the handles opened since.
TEST_F(Transactions, HandlesOfAReaderThatCameBackAfterARestartOutliveBothReports)
{
    StartWithTwoCards();
    Collect();
    ASSERT_NO_FATAL_FAILURE(WhileTheMonitorListsAfterAnUnplug([this] {
        service::Stop();
        service::Start();
        service::PlugReader({kReader}, Card{});
        OwnerContext = OpenContext();
        RivalContext = OpenContext();
        Owner = OpenCard(OwnerContext);
        Rival = OpenCard(RivalContext);
        Begin(Owner);
    }));
    const auto removal = [](const wire::ReaderRecord& record) {
        return record.Name == kReader && record.Change == wire::ReaderChange::Unplugged;
    };
    while (std::ranges::none_of(Server.Next<wire::ReadersStatus>().Readers, removal))
    {
    }
    Collect();
    ExpectRivalsHeldBackUntilTheEnd();
}

TEST_F(Transactions, UnpluggingTheReaderAnswersAllThatWaited)
{
    ConnectBoth();
    Begin(Owner);
    const auto waiting = {SendHeldBack(), SendHeldBack(), SendHeldBack()};
    const auto connect = Server.Send(wire::Connect{RivalContext.Id, kReader});
    Settle();

    service::UnplugReader(kReader);
    for (const auto& pending : waiting)
    {
        EXPECT_THAT(pending.Wait(), HasResult(SCARD_E_READER_UNAVAILABLE));
    }
    EXPECT_THAT(connect.Wait(), HasResult(SCARD_E_UNKNOWN_READER));
}

} // namespace
