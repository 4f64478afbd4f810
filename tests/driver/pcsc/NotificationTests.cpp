// What the server hears of readers and of the resource manager.

#include "tests/driver/pcsc/PcscFixture.h"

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

} // namespace
