#pragma once

#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"

namespace standin::service
{

void PrintTo(const Call& call, std::ostream* out);

} // namespace standin::service

// Matches a logged call by its function, handle and arguments.
testing::Matcher<standin::service::Call> Called(standin::service::Api function, std::uint64_t handle,
                                                const std::vector<DWORD>& numbers = {}, const std::wstring& text = {},
                                                const Bytes& data = {});

// For tests of what the driver does with the smart-card service, whose log is on.
class PcscFixture : public DriverFixture
{
protected:
    static inline const Bytes kCommand = {0x00, 0xA4, 0x04, 0x00};
    static inline const Bytes kAnswer = {0x00, 0xA4, 0x04, 0x00, 0x90, 0x00};

    // A context or card handle, as the server knows it and as the service does.
    struct Object
    {
        std::uint32_t Id = 0;
        std::uint64_t Local = 0;
    };

    // Tells the server's contexts from the reader monitor's, which has the user's scope.
    static standin::service::Filter SystemContexts();

    // The calls since the last time, without the reader monitor's waits.
    static std::vector<standin::service::Call> TakeCalls();

    void SetUp() override;

    // Plugs both readers in, each with a card, and starts.
    void StartWithTwoCards(const standin::wire::Capabilities& offer = standin::wire::PcscCapabilities());

    // These three leave the log empty.
    Object OpenContext();
    Object OpenCard(const Object& context, const std::wstring& reader = kReader);
    void Begin(const Object& card);

    // Returns when the driver has dealt with every packet sent so far. Unlike RoundTrip it needs no worker.
    void Settle();

    void ExpectFourWorkers();
};

// Starts each test with two cards, a context, and a handle on the card in kReader.
class ConnectedFixture : public PcscFixture
{
protected:
    void SetUp() override;

    Object Context;
    Object Handle;
};
