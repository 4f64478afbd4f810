// What the driver does when memory runs out.

#include "base/Trace.h"
#include "base/Win32Error.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestAllocator.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <atomic>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

using OutOfMemory = DriverFixture;

// Set on the thread that delivers a packet: the engine's copy of it passes, and all after it are refused.
thread_local bool RefusingAfterTheEnginesCopy = false;
thread_local int AllocationsToPass = 0;

bool IsPastTheEnginesCopy() noexcept
{
    if (!RefusingAfterTheEnginesCopy)
    {
        return false;
    }
    return AllocationsToPass-- <= 0;
}

// A piece that cannot be copied as it arrives is lost on its way in. Its request must not reach the card with a hole
// in it: it is refused once, and the pieces after the lost one are dropped.
TEST_F(OutOfMemory, WhenAPieceArrivesItsRequestIsRefused)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start({.Concurrent = true});
    const std::uint32_t card = Connect();
    const wire::Packets packets = Server.Encode(wire::Transmit{card, Pattern(600)}, {1, 200});
    ASSERT_GE(packets.size(), 4U);
    for (const std::size_t lost : {std::size_t{1}, packets.size() - 1})
    {
        SCOPED_TRACE(lost);
        service::StartLog();
        const auto pending = Server.Expect<wire::Transmit>(1);
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            if (i != lost)
            {
                Server.SendPacket(packets[i]);
                continue;
            }
            const RefusedAllocations refused(IsPastTheEnginesCopy);
            RefusingAfterTheEnginesCopy = true;
            AllocationsToPass = 1;
            Server.SendPacket(packets[i]);
            RefusingAfterTheEnginesCopy = false;
            EXPECT_NE(refused.Count(), 0U);
        }
        EXPECT_THAT(pending.Wait(), HasResult(SCARD_E_NO_MEMORY));
        EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}, {.Id = 2}).Data, (Bytes{1, 0x90, 0x00}));
        EXPECT_THAT(service::Calls(Api::Transmit), ElementsAre(Field(&service::Call::Data, Bytes{1})));
    }
}

std::atomic<bool> OneToRefuse{false};

// The state machine's handlers run on the pool. Nothing else does while no request is under way.
bool IsFirstOnThePool() noexcept
{
    return posix::IsPoolThread() && OneToRefuse.exchange(false);
}

// A handler that needs memory to report the stop would throw out of the monitor's loop, and nothing would watch the
// service again once it is back. A report that could not be posted is made again while the service is still stopped.
TEST_F(OutOfMemory, WhileTheMonitorHandlesAStopLeavesItWatching)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start();
    Server.Next<wire::ReadersStatus>();
    Server.Post(wire::QueryRunning{});
    Server.Next<wire::ResourceManagerRunning>();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    {
        // The failed pass gives its context back once its handler is done. Posting the report takes memory too, so it
        // fails in this pass.
        const service::Hold endOfPass(Api::ReleaseContext);
        const RefusedAllocations refused(IsHandling<lumo::Win32Error>);
        service::Stop();
        ASSERT_TRUE(endOfPass.WaitUntilHeld()) << "The monitor has ended";
        EXPECT_NE(refused.Count(), 0U);
    }

    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
    service::Start();
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerRunning>());
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, ElementsAre(Field(&wire::ReaderRecord::Name, kReader)));
}

// A bind request that came before the monitor's first report waits for it. If its response cannot be made then, the
// request must still be there for the next report.
TEST_F(OutOfMemory, AnEarlyBindRequestOutlastsAResponseThatCannotBeMade)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader});
    service::Hold monitor(Api::AccessStartedEvent);
    Engine.Open();
    const auto bind = Server.Send(wire::BindRequest{wire::PcscCapabilities()});
    {
        // The dispatcher reads a packet only once the state machine has handled the bind request before it.
        TraceCapture errors(QTF_ERROR);
        Server.SendPacket({});
        ASSERT_TRUE(WaitUntil([&] { return !errors.GetRecords().empty(); }));
    }

    // A running service is reported twice: the first report cannot make the response, and the second makes it.
    OneToRefuse = true;
    const RefusedAllocations refused(IsFirstOnThePool);
    monitor.Release();
    const wire::Capabilities accepted = bind.Wait();
    EXPECT_EQ(refused.Count(), 1U);

    Server.Post(wire::BindCommit{accepted});
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, ElementsAre(Field(&wire::ReaderRecord::Name, kReader)));
}

} // namespace
