#pragma once

#include "tests/support/DriverFixture.h"

namespace standin::service
{

void PrintTo(const Call& call, std::ostream* out);

} // namespace standin::service

// Result codes are signed in one header and unsigned in the next; on the channel they are unsigned.
template <class Code>
auto HasResult(Code code)
{
    return ::testing::ResultOf(
        "result", [](const auto& response) { return response.Result; }, static_cast<std::uint32_t>(code));
}

inline auto Succeeds()
{
    return HasResult(SCARD_S_SUCCESS);
}

// Matches a logged call by its function, handle and arguments.
::testing::Matcher<standin::service::Call> Called(standin::service::Api function, std::uint64_t handle,
                                                  const std::vector<DWORD>& numbers = {}, const std::wstring& text = {},
                                                  const Bytes& data = {});

// For tests of what the driver does with the smart-card service, whose log is on.
class PcscFixture : public DriverFixture
{
protected:
    static inline const std::wstring kOtherReader = L"Nimo Test Reader 1";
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
