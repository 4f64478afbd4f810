// What the server hears of readers and of the resource manager.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/PosixLayer.h"

#include <functional>

using namespace standin;
using namespace testing;
using service::Api;
using wire::ReaderChange;

namespace
{

// States as the service reports them: the count of card events, the state proper, and "changed".
wire::ReaderRecord Empty(const std::wstring& name, std::uint32_t events, ReaderChange change = ReaderChange::None)
{
    return {name, events << 16 | 0x12, {}, change};
}

wire::ReaderRecord Present(const std::wstring& name, std::uint32_t events, ReaderChange change = ReaderChange::None)
{
    return {name, events << 16 | 0x22, Card{}.Atr, change};
}

wire::ReaderRecord Removal(const std::wstring& name)
{
    return {name, 0, {}, ReaderChange::Unplugged};
}

const service::Filter kMonitorContext{Api::EstablishContext,
                                      [](const service::Call& call) { return call.Numbers[0] == SCARD_SCOPE_USER; }};

class Notifications : public PcscFixture
{
protected:
    std::vector<wire::ReaderRecord> NextReaders() { return Server.Next<wire::ReadersStatus>().Readers; }

    // All of that kind that the driver has to say about what has happened so far.
    template <class Notification>
    std::vector<Notification> Collect()
    {
        EXPECT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        RoundTrip();
        return Server.TakeAll<Notification>();
    }

    // The service is back before the driver looks for it, which makes the monitor report the start twice.
    static void RestartService()
    {
        const service::Hold hold(Api::AccessStartedEvent);
        service::Stop();
        EXPECT_TRUE(hold.WaitUntilHeld());
        service::Start();
    }
};

TEST_F(Notifications, CommitIsFollowedByAllReadersInTheOrderOfTheirNames)
{
    service::PlugReader({L"b"}, Card{});
    service::PlugReader({L"Gone"});
    Open();
    const wire::Capabilities accepted = Server.Call(wire::BindRequest{wire::PcscCapabilities()});

    for (const wchar_t* name : {L"ab", L"a", L"C"})
    {
        service::PlugReader({name});
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    }
    service::UnplugReader(L"Gone");
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    Server.Post(wire::BindCommit{accepted});

    EXPECT_THAT(NextReaders(), ElementsAre(Empty(L"C", 0), Empty(L"a", 0), Empty(L"ab", 0), Present(L"b", 1)));
    EXPECT_THAT(Collect<wire::ReadersStatus>(), IsEmpty());
}

TEST_F(Notifications, WithoutReadersNothingIsSaidUntilTheFirstComes)
{
    Start();
    EXPECT_THAT(Collect<wire::ReadersStatus>(), IsEmpty());

    service::PlugReader({kReader}, Card{});
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1, ReaderChange::Plugged)));

    service::UnplugReader(kReader);
    EXPECT_THAT(NextReaders(), ElementsAre(wire::ReaderRecord{kReader, 0, {}, ReaderChange::Unplugged}));
    EXPECT_THAT(NextReaders(), IsEmpty());
}

TEST_F(Notifications, CardEventsNameTheReadersWhoseStateDiffers)
{
    StartWithTwoCards();
    NextReaders();

    // The first reader differs as well, once: it is no longer marked as changed.
    service::RemoveCard(kOtherReader);
    EXPECT_THAT(NextReaders(), ElementsAre(wire::ReaderRecord{kReader, 0x10020, Card{}.Atr}, Empty(kOtherReader, 2)));
    service::InsertCard(kOtherReader);
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kOtherReader, 3)));
    EXPECT_THAT(Collect<wire::ReadersStatus>(), IsEmpty());
}

TEST_F(Notifications, ReadersComeAndGo)
{
    service::PlugReader({kOtherReader});
    Start();
    NextReaders();

    service::PlugReader({kReader}, Card{});
    EXPECT_THAT(NextReaders(), ElementsAre(Empty(kOtherReader, 0), Present(kReader, 1, ReaderChange::Plugged)));
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));

    // The mark is for the first report only.
    Server.Bind();
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1), Empty(kOtherReader, 0)));

    service::UnplugReader(kOtherReader);
    EXPECT_THAT(NextReaders(), ElementsAre(wire::ReaderRecord{kOtherReader, 0, {}, ReaderChange::Unplugged}));
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1)));
}

TEST_F(Notifications, WithoutPlugAndPlayThereAreNoMarksAndNoRemovals)
{
    service::PlugReader({kOtherReader});
    Start({});
    NextReaders();

    service::PlugReader({kReader});
    EXPECT_THAT(NextReaders(), ElementsAre(Empty(kOtherReader, 0), Empty(kReader, 0)));
    service::UnplugReader(kOtherReader);
    EXPECT_THAT(NextReaders(), ElementsAre(Empty(kReader, 0)));
}

TEST_F(Notifications, OpenQueryIsAnsweredAtOnceAndAfterEveryStart)
{
    StartWithTwoCards();
    NextReaders();
    Server.Post(wire::QueryRunning{});
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), SizeIs(1));

    RestartService();
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), SizeIs(2));
    EXPECT_THAT(Collect<wire::ResourceManagerStopped>(), SizeIs(1));

    // The readers were not forgotten meanwhile, so they are not new.
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1), Present(kOtherReader, 1)));
}

TEST_F(Notifications, CancelledQueryIsNotAnsweredButAStopIsStillReported)
{
    StartWithTwoCards();
    Server.Post(wire::QueryRunning{});
    Server.Post(wire::CancelQueryRunning{});
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), SizeIs(1));

    RestartService();
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), IsEmpty());
    EXPECT_THAT(Collect<wire::ResourceManagerStopped>(), SizeIs(1));
}

TEST_F(Notifications, NewBindingKnowsNeitherTheQueryNorTheWishToHearOfStops)
{
    StartWithTwoCards();
    Server.Post(wire::QueryRunning{});
    Server.Next<wire::ResourceManagerRunning>();

    const wire::Capabilities accepted = Server.Call(wire::BindRequest{});
    Server.Post(wire::QueryRunning{});
    Server.Post(wire::BindCommit{accepted});
    RestartService();
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), IsEmpty());
    EXPECT_THAT(Collect<wire::ResourceManagerStopped>(), IsEmpty());
}

TEST_F(Notifications, QueryWaitsForAServiceThatStoppedRightAfterTheOpen)
{
    service::PlugReader({kReader});
    {
        const service::Hold hold(Api::AccessStartedEvent);
        Engine.Open();
        service::Stop();
    }
    Server.Bind();
    Server.Post(wire::QueryRunning{});
    EXPECT_THAT(Server.Call(wire::EstablishContext{}), HasResult(SCARD_E_NO_SERVICE));
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerRunning>(), IsEmpty());

    service::Start();
    EXPECT_THAT(Collect<wire::ResourceManagerRunning>(), SizeIs(1));
    EXPECT_THAT(NextReaders(), ElementsAre(Empty(kReader, 0, ReaderChange::Plugged)));
}

// Each pass of the monitor lists the readers afresh. One that went between two passes goes from the server's list too,
// and so does one that came back under its name while the monitor could not list: the service no longer knew it.
TEST_F(Notifications, ReaderThatGoesBetweenTwoPassesIsReportedGone)
{
    const auto betweenPasses = [](const std::function<void()>& meanwhile) {
        service::Fail(Api::ListReaders, SCARD_E_UNEXPECTED);
        const service::Hold nextPass(kMonitorContext);
        service::PlugReader({L"Hub"});
        EXPECT_TRUE(nextPass.WaitUntilHeld());
        meanwhile();
    };
    const struct
    {
        const char* Name;
        std::function<void()> Go;
        std::vector<wire::ReaderRecord> Then;
    } cases[] = {
        {"a listing failed",
         [&] { betweenPasses([] { service::UnplugReader(kOtherReader); }); },
         {Present(kReader, 1), Empty(L"Hub", 0, ReaderChange::Plugged)}},
        {"the service restarted",
         [&] {
             service::Stop();
             Server.Next<wire::ResourceManagerStopped>();
             service::UnplugReader(kOtherReader);
             service::Start();
         },
         {Present(kReader, 1)}},
        {"it came back while the listing failed",
         [&] {
             service::Fail(Api::ListReaders, SCARD_E_UNEXPECTED);
             const service::Hold nextPass(kMonitorContext);
             service::UnplugReader(kOtherReader);
             EXPECT_TRUE(nextPass.WaitUntilHeld());
             service::PlugReader({kOtherReader}, Card{});
         },
         {Present(kReader, 1), Present(kOtherReader, 1, ReaderChange::Plugged)}},
    };
    for (const auto& [name, go, then] : cases)
    {
        SCOPED_TRACE(name);
        service::Reset();
        StartWithTwoCards();
        NextReaders();
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));

        go();
        EXPECT_THAT(NextReaders(), ElementsAre(Removal(kOtherReader)));
        EXPECT_THAT(NextReaders(), ElementsAreArray(then));
        const wire::Capabilities accepted = Server.Call(wire::BindRequest{wire::PcscCapabilities()});
        EXPECT_EQ(accepted.ReaderCount, static_cast<std::uint16_t>(then.size()));
        Unload();
    }
}

// The service reported the reader unknown when it woke the monitor, so the reader that is listed next is another.
TEST_F(Notifications, ReaderBackUnderItsNameIsReportedGoneFirst)
{
    StartWithTwoCards();
    const Object context = OpenContext();
    Begin(OpenCard(context));
    Collect<wire::ReadersStatus>();
    {
        const service::Hold listing(Api::ListReaders);
        service::UnplugReader(kReader);
        ASSERT_TRUE(listing.WaitUntilHeld());
        service::PlugReader({kReader}, Card{});
    }
    EXPECT_THAT(NextReaders(), ElementsAre(Removal(kReader)));
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kOtherReader, 1), Present(kReader, 1, ReaderChange::Plugged)));

    // The old card's handle, and with it the transaction, went with the reader.
    EXPECT_THAT(Server.Call(wire::Connect{context.Id, kReader}), Succeeds());
}

// A removal that cannot be queued is told by the complete status that follows, which leaves the reader out. But a
// reader that is listed again under that name is not reported before its removal: it waits for the next list.
TEST_F(Notifications, RemovalThatCouldNotBeQueuedIsStillReported)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    StartWithTwoCards();
    NextReaders();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS);
    service::UnplugReader(kOtherReader);
    EXPECT_THAT(NextReaders(), ElementsAre(Removal(kOtherReader)));
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1)));
    ASSERT_FALSE(posix::CancelFailures());

    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    posix::HeldTimeouts pauses(1000);
    {
        const service::Hold listing(Api::ListReaders);
        service::UnplugReader(kReader);
        ASSERT_TRUE(listing.WaitUntilHeld());
        posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS);
        service::PlugReader({kReader}, Card{});
    }
    ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0; }));
    ASSERT_FALSE(posix::CancelFailures());
    EXPECT_THAT(Server.TakeAll<wire::ReadersStatus>(), IsEmpty());
    pauses.RunOut();
    EXPECT_THAT(NextReaders(), ElementsAre(Removal(kReader)));
    EXPECT_THAT(NextReaders(), ElementsAre(Present(kReader, 1, ReaderChange::Plugged)));
}

// A status that cannot be queued is not taken as told: after the pause the monitor lists again and reports it all.
TEST_F(Notifications, StatusThatCouldNotBeQueuedIsReportedAfterThePause)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    service::PlugReader({kReader}, Card{});
    Start();
    NextReaders();
    const struct
    {
        const char* Name;
        std::function<void()> Change;
        unsigned PostsBefore; // A new reader is announced before the status.
        std::vector<wire::ReaderRecord> Then;
    } cases[] = {
        {"a card was pulled", [] { service::RemoveCard(kReader); }, 0, {Empty(kReader, 2)}},
        {"a reader came",
         [] { service::PlugReader({kOtherReader}); },
         1,
         {Empty(kReader, 2), Empty(kOtherReader, 0, ReaderChange::Plugged)}},
    };
    posix::HeldTimeouts pauses(1000);
    for (const auto& [name, change, postsBefore, then] : cases)
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS, postsBefore);
        change();
        ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0; }));
        ASSERT_FALSE(posix::CancelFailures());
        EXPECT_THAT(Server.TakeAll<wire::ReadersStatus>(), IsEmpty());
        pauses.RunOut();
        EXPECT_THAT(NextReaders(), ElementsAreArray(then));
    }
}

} // namespace
