#pragma once

#include "standin/card/service/Service.h"
#include "standin/engine/Server.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/WaitUntil.h"

#include <gmock/gmock.h>

// For tests of the loaded library. Each test starts with a running service that has no readers, no registry
// values and a library that was never used. At its end nothing may be left open, and the driver may have broken no rule
// of the engine or the channel.
class DriverFixture : public testing::Test
{
protected:
    static inline const std::wstring kReader = L"Nimo Test Reader 0";
    static inline const std::wstring kOtherReader = L"Nimo Test Reader 1";

    void SetUp() override;
    void TearDown() override;

    // Opens with Engine.Options, polls if the writes are classic, and waits until the driver knows the readers.
    void Open();

    // Opens and binds. The status of the readers that follows the commit is left for Server.Next.
    standin::wire::Capabilities Start(const standin::wire::Capabilities& offer = standin::wire::PcscCapabilities());

    // Plugs kReader in with the card, starts and connects.
    std::uint32_t StartWithCard(const standin::wire::Capabilities& offer = standin::wire::PcscCapabilities(),
                                standin::Card card = {});

    // These return the identifier and throw on a failure. The first Connect establishes a context of its own.
    std::uint32_t EstablishContext();
    std::uint32_t Connect(const std::wstring& reader = kReader);
    std::uint32_t Connect(std::uint32_t context, const std::wstring& reader = kReader);

    // Establishes and releases a context. By then the driver has handled every packet sent before, and sent whatever
    // that caused at once.
    void RoundTrip();

    // Closes and frees the library, waits until it is gone and checks what it left behind. A test may then open again.
    void Unload();

    // Waits until the driver is at rest: no pool callback is unfinished but those of the calls that the test holds,
    // and every other busy thread, such as the monitor's, waits in the service. The state machine then has no work
    // item, and the next callback that the pool is given is its next one. Only for our own Win32 layer.
    [[nodiscard]] static bool WaitUntilAtRest(std::size_t heldCalls = 0, WaitSite where = WaitSite::Here());

    ScopedSettings Registry;
    standin::Engine Engine;
    standin::Server Server{Engine};

private:
    std::size_t KernelHandlesAtStart = 0;
};
