#include "tests/support/DriverFixture.h"

#include "tests/support/DebugOutput.h"
#include "tests/support/PosixLayer.h"

#include <stdexcept>

using namespace standin;
using testing::Contains;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace
{

std::size_t CountKernelHandles()
{
    // Only our own Win32 layer can tell the driver's handles from the system's.
    return kHasPosixLayer ? posix::CountOpenHandles() : 0;
}

template <class Response>
Response Succeeded(Response response, const char* request)
{
    if (response.Result != 0)
    {
        throw std::runtime_error(
            (testing::Message() << request << " failed: " << std::hex << response.Result).GetString());
    }
    return response;
}

} // namespace

void DriverFixture::SetUp()
{
    ASSERT_FALSE(Engine.IsMapped()) << "An earlier test has left the library behind";
    service::Reset();
    KernelHandlesAtStart = CountKernelHandles();
    TakeDebugOutput();
}

void DriverFixture::TearDown()
{
    Unload();
}

void DriverFixture::Open()
{
    Engine.Open();
    if (Engine.Options.Writes != WriteOffer::Queued)
    {
        Engine.StartPolling();
    }
    if (!service::WaitUntilBlocked(service::Api::GetStatusChange))
    {
        throw std::runtime_error("The driver does not watch the readers");
    }
}

wire::Capabilities DriverFixture::Start(const wire::Capabilities& offer)
{
    Open();
    return Server.Bind(offer);
}

std::uint32_t DriverFixture::StartWithCard(const wire::Capabilities& offer, Card card)
{
    service::PlugReader({kReader}, std::move(card));
    Start(offer);
    return Connect();
}

std::uint32_t DriverFixture::EstablishContext()
{
    return Succeeded(Server.Call(wire::EstablishContext{}), "EstablishContext").Context;
}

std::uint32_t DriverFixture::Connect(const std::wstring& reader)
{
    return Connect(EstablishContext(), reader);
}

std::uint32_t DriverFixture::Connect(std::uint32_t context, const std::wstring& reader)
{
    return Succeeded(Server.Call(wire::Connect{context, reader}), "Connect").Card;
}

void DriverFixture::RoundTrip()
{
    Succeeded(Server.Call(wire::ReleaseContext{EstablishContext()}), "ReleaseContext");
}

void DriverFixture::Unload()
{
    Engine.Free();
    EXPECT_NO_THROW(Engine.WaitUntilUnmapped());
    Server.Reset();

    EXPECT_EQ(service::CountOpen(), service::OpenCounts{});
    EXPECT_THAT(Engine.TakeFaults(), IsEmpty());
    EXPECT_THAT(Server.TakeFaults(), IsEmpty());
    EXPECT_EQ(CountKernelHandles(), KernelHandlesAtStart) << "Kernel handles have leaked";

    // The library tells a debugger if a charge of the request budget outlived its request. The test framework writes
    // there too.
    EXPECT_THAT(TakeDebugOutput(), Not(Contains(StartsWith(L"Nimo:"))));
}

bool DriverFixture::WaitUntilAtRest(std::size_t heldCalls, WaitSite where)
{
    return WaitUntil(
        [heldCalls] {
            return posix::CountUnfinishedCallbacks() == heldCalls &&
                   posix::CountBusyThreads() == service::CountBlocked() + heldCalls;
        },
        where);
}
