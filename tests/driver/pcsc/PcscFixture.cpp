/*
 * Drives the emulated smart-card service and the test server for the tests of the driver. Each
 * helper that opens something sends a request through the server, then reads from the service's
 * log the handle that the request produced there, which pairs the two names of one object. The log
 * is shared state: the helpers empty it as they finish, so a test finds in it only what its own
 * later requests caused.
 */
#include "tests/driver/pcsc/PcscFixture.h"

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

// What the newest call of that function has opened.
std::uint64_t TakeOpened(Api function)
{
    // The log must hold a call of this function, because back() on an empty list is undefined.
    const std::uint64_t opened = service::Calls(function).back().Opened;
    service::StartLog();
    return opened;
}

} // namespace

void service::PrintTo(const Call& call, std::ostream* out)
{
    *out << "function " << static_cast<int>(call.Function) << " on " << call.Handle << " with "
         << PrintToString(std::tie(call.Numbers, call.Text, call.Data));
}

Matcher<service::Call> Called(Api function, std::uint64_t handle, const std::vector<DWORD>& numbers,
                              const std::wstring& text, const Bytes& data)
{
    using service::Call;
    return AllOf(Field("function", &Call::Function, function), Field("handle", &Call::Handle, handle),
                 Field("numbers", &Call::Numbers, numbers), Field("text", &Call::Text, text),
                 Field("data", &Call::Data, data));
}

service::Filter PcscFixture::SystemContexts()
{
    return {Api::EstablishContext, [](const service::Call& call) { return call.Numbers[0] == SCARD_SCOPE_SYSTEM; }};
}

std::vector<service::Call> PcscFixture::TakeCalls()
{
    std::vector<service::Call> calls = service::Calls();
    service::StartLog();
    // The monitor waits on its own thread, so its calls would turn up at unpredictable places in
    // an exact comparison.
    std::erase_if(calls, [](const service::Call& call) { return call.Function == Api::GetStatusChange; });
    return calls;
}

void PcscFixture::SetUp()
{
    DriverFixture::SetUp();
    service::StartLog();
}

void PcscFixture::StartWithTwoCards(const wire::Capabilities& offer)
{
    service::PlugReader({kReader}, Card{});
    service::PlugReader({kOtherReader}, Card{});
    Start(offer);
    service::StartLog();
}

PcscFixture::Object PcscFixture::OpenContext()
{
    // The request has to be answered before the log is read, hence two statements.
    const std::uint32_t id = EstablishContext();
    return {id, TakeOpened(Api::EstablishContext)};
}

PcscFixture::Object PcscFixture::OpenCard(const Object& context, const std::wstring& reader)
{
    const std::uint32_t id = Connect(context.Id, reader);
    return {id, TakeOpened(Api::Connect)};
}

void PcscFixture::Begin(const Object& card)
{
    EXPECT_THAT(Server.Call(wire::BeginTransaction{card.Id}), Succeeds());
    service::StartLog();
}

void PcscFixture::Settle()
{
    // The reply to this query follows the handling of the packets posted before it.
    Server.Post(wire::QueryRunning{});
    Server.Next<wire::ResourceManagerRunning>();
    Server.Post(wire::CancelQueryRunning{});
}

void PcscFixture::ExpectFourWorkers()
{
    const wire::IsValidContext request{EstablishContext()};
    // Each held call occupies one worker, so with three workers the count would stop at 3 and the
    // wait would fail.
    service::Hold hold(Api::IsValidContext);
    const auto running = {Server.Send(request), Server.Send(request), Server.Send(request), Server.Send(request)};
    EXPECT_TRUE(hold.WaitUntilHeld(4)) << "A worker has been lost";
    // Without the release no request could be answered, and the waits below would hang.
    hold.Release();
    for (const auto& pending : running)
    {
        EXPECT_THAT(pending.Wait(), Succeeds());
    }
}

void ConnectedFixture::SetUp()
{
    PcscFixture::SetUp();
    StartWithTwoCards();
    Context = OpenContext();
    Handle = OpenCard(Context);
}
