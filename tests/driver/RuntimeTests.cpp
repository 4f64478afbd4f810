// What the runtime that is linked into the Windows library takes from its host.

#include "tests/support/DriverFixture.h"

namespace
{

// The system hands out the lowest slot that is free.
DWORD FirstFreeTlsSlot()
{
    const DWORD slot = TlsAlloc();
    TlsFree(slot);
    return slot;
}

using Runtime = DriverFixture;

TEST_F(Runtime, LeavesNoThreadLocalSlotBehind)
{
    const auto session = [this] {
        StartWithCard();
        Unload();
        standin::service::Reset();
    };

    // The first session lets the libraries that stay loaded take theirs.
    session();
    const DWORD before = FirstFreeTlsSlot();
    session();
    session();
    EXPECT_EQ(FirstFreeTlsSlot(), before);
}

} // namespace
