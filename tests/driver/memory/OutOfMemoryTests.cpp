// What the driver does when memory runs out.

#include "base/Win32Error.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/TestAllocator.h"

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

using OutOfMemory = DriverFixture;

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

} // namespace
