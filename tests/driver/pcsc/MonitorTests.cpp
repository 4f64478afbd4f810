// The reader monitor's own dealings with the service.

#include "tests/driver/pcsc/PcscFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/WaitUntil.h"

#include <functional>
#include <thread>

using namespace standin;
using namespace testing;
using service::Api;
using service::Hold;

namespace
{

service::Filter WithFirstNumber(Api function, DWORD number)
{
    return {function, [=](const service::Call& call) { return call.Numbers[0] == number; }};
}

const service::Filter kOwnContext = WithFirstNumber(Api::EstablishContext, SCARD_SCOPE_USER);
const service::Filter kFirstLook = WithFirstNumber(Api::GetStatusChange, 0);
const service::Filter kWait = WithFirstNumber(Api::GetStatusChange, INFINITE);

class Monitor : public PcscFixture
{
protected:
    void SetUp() override
    {
        PcscFixture::SetUp();
        service::PlugReader({kReader}, Card{});
    }
};

TEST_F(Monitor, WatchesTheReadersAndThePseudoReaderInAContextOfItsOwn)
{
    Open();
    Unload();

    std::vector<service::Call> calls = service::Calls();
    const std::uint64_t probe = calls.at(0).Opened;
    const std::uint64_t own = service::Calls(kOwnContext).at(0).Opened;

    // A cancel is repeated until the thread has ended, so there may be more than one.
    EXPECT_THAT(calls, Contains(Called(Api::Cancel, own)));
    std::erase_if(calls, [](const service::Call& call) { return call.Function == Api::Cancel; });
    EXPECT_THAT(calls,
                ElementsAre(Called(Api::EstablishContext, 0, {SCARD_SCOPE_SYSTEM}), Called(Api::ReleaseContext, probe),
                            Called(Api::AccessStartedEvent, 0), Called(Api::ReleaseStartedEvent, 0),
                            Called(Api::EstablishContext, 0, {SCARD_SCOPE_USER}),
                            Called(Api::ListReaders, own, {SCARD_AUTOALLOCATE}), Called(Api::FreeMemory, own),
                            Called(Api::GetStatusChange, own, {0, 2}), Called(Api::GetStatusChange, own, {INFINITE, 2}),
                            Called(Api::ReleaseContext, own)));
}

TEST_F(Monitor, StartsOverAfterAFailureAndKeepsNothingOpen)
{
    Start();
    Server.Next<wire::ReadersStatus>();
    for (const service::Filter& step : {service::Filter(Api::ListReaders), kOwnContext, kFirstLook})
    {
        service::Fail(step, SCARD_E_UNEXPECTED);
    }

    service::PlugReader({kOtherReader});
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, SizeIs(2));
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    EXPECT_EQ(service::CountOpen(), service::OpenCounts{.Contexts = 1});
    EXPECT_THAT(service::Calls(kOwnContext), SizeIs(4));
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), IsEmpty());
}

TEST_F(Monitor, FindsAReaderThatComesJustAfterTheListWasMade)
{
    const auto plugInTheGap = [&](Hold& gap, const std::wstring& reader) {
        ASSERT_TRUE(gap.WaitUntilHeld());
        service::PlugReader({reader});
        gap.Release();
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    };

    Hold firstList(kFirstLook);
    Engine.Open();
    plugInTheGap(firstList, kOtherReader);
    EXPECT_EQ(Server.Bind().ReaderCount, 2);

    Hold laterList(kFirstLook);
    service::PlugReader({L"Contact"});
    plugInTheGap(laterList, L"Contactless");
    EXPECT_EQ(Server.Bind().ReaderCount, 4);
}

TEST_F(Monitor, FindsAReaderThatTakesThePlaceOfAnother)
{
    Hold hold(kWait);
    Engine.Open();
    ASSERT_TRUE(hold.WaitUntilHeld());
    Server.Bind();
    Server.Next<wire::ReadersStatus>();
    service::UnplugReader(kReader);
    service::PlugReader({kOtherReader});
    hold.Release();

    ASSERT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(Field(&wire::ReaderRecord::Change, wire::ReaderChange::Unplugged)));
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(Field(&wire::ReaderRecord::Name, kOtherReader)));
}

// The relistings are few, as a service may count readers that it does not list. The monitor takes only what it listed
// as known, and lists again after a pause.
TEST_F(Monitor, ListsAgainAfterAPauseWhileReadersKeepComingOrGoing)
{
    constexpr int kLooks = 5;
    const auto hub = [](int number) { return L"Hub " + std::to_wstring(number); };
    const struct
    {
        const char* Name;
        std::function<void(int)> Change;
        bool StartWithHubs;
        std::size_t Finally;
    } cases[] = {
        {"coming", [&](int look) { service::PlugReader({hub(look)}); }, false, kLooks + 1},
        {"going", [&](int look) { service::UnplugReader(hub(look)); }, true, 1},
    };
    for (const auto& [name, change, startWithHubs, finally] : cases)
    {
        SCOPED_TRACE(name);
        service::Reset();
        service::PlugReader({kReader});
        for (int look = 1; startWithHubs && look <= kLooks; ++look)
        {
            service::PlugReader({hub(look)});
        }

        Hold looks(kFirstLook);
        Engine.Open();
        for (int look = 1; look <= kLooks; ++look)
        {
            ASSERT_TRUE(looks.WaitUntilHeld(static_cast<std::size_t>(look)));
            change(look);
            looks.ReleaseOne();
        }
        looks.Release();

        // A reader that the service did not know at the look is not reported.
        const auto unknown = [](std::uint32_t state) { return (state & SCARD_STATE_UNKNOWN) != 0; };
        Server.Bind();
        for (std::vector<wire::ReaderRecord> readers; readers.size() != finally;)
        {
            readers = Server.Next<wire::ReadersStatus>().Readers;
            ASSERT_THAT(readers, Not(Contains(Field(&wire::ReaderRecord::State, Truly(unknown)))));
        }
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        Unload();
    }
}

// A later report would make the gate forget the transactions of a service that is back already. The workers would then
// all block behind such a transaction, and none would be left to end it.
TEST_F(Monitor, ReportsAStopBeforeItDoesAnythingElse)
{
    Start();
    RoundTrip();
    const Hold hold(Api::ReleaseContext);
    service::Stop();
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
}

// A report that the controller's queue cannot take counts as not made, and the next pass makes it.
TEST_F(Monitor, ReportsAStopAgainThatCouldNotBeQueued)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    Start();
    RoundTrip();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    posix::HeldTimeouts pauses(1000);

    // The monitor's post is the only one while nothing else happens. It is refused at the end of the pass in which the
    // service stops, and again in the next pass, which waits for the service to come back.
    posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS);
    service::Stop();
    for (const bool again : {true, false})
    {
        ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0; }));
        ASSERT_FALSE(posix::CancelFailures());
        EXPECT_THAT(Server.Call(wire::EstablishContext{}), HasResult(SCARD_E_NO_SERVICE));
        EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), IsEmpty());
        if (again)
        {
            posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS);
        }
        pauses.RunOut();
    }
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
}

// A cancel reaches only a wait in progress. Here the first one always comes too early.
TEST_F(Monitor, StopsWhenTheCancelComesBeforeTheWait)
{
    for (const service::Filter& step : {service::Filter(Api::ListReaders), kFirstLook, kWait})
    {
        service::StartLog();
        Hold hold(step);
        Engine.Open();
        ASSERT_TRUE(hold.WaitUntilHeld());

        const std::jthread releaser([&] {
            EXPECT_TRUE(service::WaitUntilReturned(Api::Cancel));
            hold.Release();
        });
        Unload();
    }
}

// There is nothing to cancel yet, so nothing tells when the stop has been asked for: the two race.
TEST_F(Monitor, StopsBeforeItHasAContext)
{
    for (const service::Filter& step : {service::Filter(Api::AccessStartedEvent), kOwnContext})
    {
        for (const Hold::Moment moment : {Hold::BeforeEffect, Hold::AfterEffect})
        {
            Hold hold(step, moment);
            Engine.Open();
            ASSERT_TRUE(hold.WaitUntilHeld());

            const std::jthread releaser([&] { hold.Release(); });
            Unload();
        }
    }
}

TEST_F(Monitor, StopsWhileTheServiceIsAway)
{
    Start();
    RoundTrip();
    service::Stop();
    Server.Next<wire::ResourceManagerStopped>();
    ASSERT_TRUE(service::WaitUntilOpen({.StartedEvents = 1}));
    Unload();
}

// Without a reader there is nothing to hurry for, and a service whose wait returns at once must not make it spin.
TEST_F(Monitor, RestsASecondAfterEachWakeUpWhileThereIsNoReader)
{
    SKIP_WITHOUT_POSIX_LAYER("Only our own Win32 layer lets a test hold a pause");
    constexpr std::size_t kWakeUps = 3;
    service::UnplugReader(kReader);
    service::Fail(kWait, SCARD_S_SUCCESS, kWakeUps);
    posix::HeldTimeouts pauses(1000);
    Engine.Open();

    for (std::size_t wakeUps = 1; wakeUps <= kWakeUps; ++wakeUps)
    {
        // One that does not rest goes through the quick returns and blocks in the service.
        ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0 || service::CountBlocked() != 0; }));
        ASSERT_EQ(pauses.Count(), 1U) << "after wake-up " << wakeUps;
        EXPECT_THAT(service::Calls(kWait), SizeIs(wakeUps));
        pauses.RunOut();
    }
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    EXPECT_THAT(service::Calls(kWait), SizeIs(kWakeUps + 1));
    EXPECT_EQ(pauses.Count(), 0U);
}

// With a reader, each wake-up may be news of a card, which the server would otherwise hear of a second late.
TEST_F(Monitor, DoesNotRestWhileThereIsAReader)
{
    SKIP_WITHOUT_POSIX_LAYER("Only our own Win32 layer lets a test hold a pause");
    constexpr std::size_t kWakeUps = 3;
    service::Fail(kWait, SCARD_S_SUCCESS, kWakeUps);
    posix::HeldTimeouts pauses(1000);
    Engine.Open();

    // One that rests is caught in its first pause; one that does not goes through the quick returns and blocks.
    ASSERT_TRUE(WaitUntil([&] { return pauses.Count() != 0 || service::CountBlocked() != 0; }));
    EXPECT_EQ(pauses.Count(), 0U);
    EXPECT_THAT(service::Calls(kWait), SizeIs(kWakeUps + 1));
}

TEST_F(Monitor, StopsInItsPauses)
{
    service::Fail(kWait, SCARD_E_UNEXPECTED, service::kAlways);
    Engine.Open();
    ASSERT_TRUE(service::WaitUntilReturned(kWait));
    Unload();

    service::Reset();
    service::PlugReader({kReader});
    Start();
    Server.Next<wire::ReadersStatus>();
    service::UnplugReader(kReader);
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, SizeIs(1));
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, IsEmpty());
    Unload();
}

} // namespace
