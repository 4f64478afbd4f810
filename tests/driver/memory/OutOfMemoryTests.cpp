// What the driver does when memory runs out.

#include "base/Trace.h"
#include "base/Win32Error.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestAllocator.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <atomic>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

using OutOfMemory = DriverFixture;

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
