// What the driver does when memory runs out.

#include "base/Ownership.h"
#include "base/Trace.h"
#include "base/Win32Error.h"
#include "standin/PlatformCall.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestAllocator.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

using OutOfMemory = DriverFixture;

// Set on the thread that delivers a packet: the engine's copy of it passes, and so many after it are refused.
thread_local bool RefusingAfterTheEnginesCopy = false;
thread_local int AllocationsToPass = 0;
thread_local std::size_t AllocationsToRefuse = 0;

bool IsPastTheEnginesCopy() noexcept
{
    if (!RefusingAfterTheEnginesCopy || AllocationsToPass-- > 0 || AllocationsToRefuse == 0)
    {
        return false;
    }
    --AllocationsToRefuse;
    return true;
}

// Delivers the packet with that many of the driver's allocations on this thread refused, the first ones after the
// engine's copy; says how many were.
std::size_t SendShortOfMemory(Server& server, const Bytes& packet, std::size_t refusals)
{
    const RefusedAllocations refused(IsPastTheEnginesCopy);
    RefusingAfterTheEnginesCopy = true;
    AllocationsToPass = 1;
    AllocationsToRefuse = refusals;
    server.SendPacket(packet);
    RefusingAfterTheEnginesCopy = false;
    return refused.Count();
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
            EXPECT_NE(SendShortOfMemory(Server, packets[i], SIZE_MAX), 0U);
        }
        EXPECT_THAT(pending.Wait(), HasResult(SCARD_E_NO_MEMORY));
        EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}, {.Id = 2}).Data, (Bytes{1, 0x90, 0x00}));
        EXPECT_THAT(service::Calls(Api::Transmit), ElementsAre(Field(&service::Call::Data, Bytes{1})));
    }
}

// A request that cannot be copied as it arrives is refused. Its refusal is due an answer even when the state machine
// cannot take it at once: it is handed on again, whether the dispatcher waits for the request (a transmit) or not (a
// status), with nothing else to come that could start the machine. It must then still be a refusal, answered once, and
// never reach the card.
TEST_F(OutOfMemory, ARefusalThatCannotBeHandedOnAtOnceIsAnsweredWhenItCan)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start({.Concurrent = true});
    const std::uint32_t card = Connect();
    // Called at rest, when the next work item that the pool is given is for the refusal: the monitor, too, has to be
    // waiting for a change, or a late report of its own could have the state machine running when the refusal comes.
    const auto refuseOne = [this](const Bytes& packet) {
        EXPECT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        ASSERT_TRUE(WaitUntilAtRest());
        posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(SendShortOfMemory(Server, packet, 1), 1U);
    };
    service::StartLog();

    const auto transmit = Server.Expect<wire::Transmit>(1);
    ASSERT_TRUE(WaitUntilAtRest());
    refuseOne(Server.Encode(wire::Transmit{card, {1}}, {.Id = 1}).front());
    EXPECT_THAT(transmit.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_FALSE(posix::CancelFailures());

    const auto status = Server.Expect<wire::Status>(2);
    ASSERT_TRUE(WaitUntilAtRest());
    refuseOne(Server.Encode(wire::Status{card}, {.Id = 2}).front());
    EXPECT_THAT(status.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_FALSE(posix::CancelFailures());

    EXPECT_EQ(Server.Call(wire::Transmit{card, {2}}, {.Id = 3}).Data, (Bytes{2, 0x90, 0x00}));
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());
    EXPECT_THAT(service::Calls(Api::Transmit), ElementsAre(Field(&service::Call::Data, Bytes{2})));
}

// The blocks that the driver asks for on the thread that delivers a packet, besides the engine's own copy of the
// packet, which is the only one of at least a kibibyte when the packet is no smaller.
constexpr std::size_t kKibibyte = 1024;
thread_local bool Delivering = false;
thread_local std::size_t LargeBlocks = 0;
thread_local std::size_t SmallBlocks = 0;

bool CountsBlocks(std::size_t size) noexcept
{
    if (Delivering)
    {
        ++(size >= kKibibyte ? LargeBlocks : SmallBlocks);
    }
    return false;
}

// Once the budget is spent, a request that comes costs the driver nothing but the small record of its refusal: it is
// neither copied nor looked at first, whether it comes whole, as the first piece of a split one, or as a later piece.
TEST_F(OutOfMemory, ARequestBeyondTheBudgetCostsOnlyItsRefusal)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start();
    const std::uint32_t owner = Connect();
    const std::uint32_t rival = Connect();
    ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());

    // A transmit under way when the budget fills, and controls that wait behind the transaction until it is full. The
    // room that they leave is less than one of them, and so less than any of the packets below.
    constexpr std::size_t kLarge = 200'000;
    const wire::Packets transmit = Server.Encode(wire::Transmit{rival, Pattern(kLarge)}, {1, 0xFFFF});
    const auto transmitted = Server.Expect<wire::Transmit>(1);
    Server.SendPacket(transmit.front());
    constexpr std::size_t kApduSize = 60'000;
    constexpr std::size_t kFlood = 64 * 1024 * 1024 / kApduSize * 9 / 8;
    std::vector<Pending<wire::ControlResponse>> flood;
    for (std::size_t i = 0; i < kFlood; ++i)
    {
        flood.push_back(Server.Send(wire::Control{rival, 1, Pattern(kApduSize)}, {.PacketLimit = 0xFFFF}));
    }
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return flood.back().IsAnswered(); }, CountProgress));
    ASSERT_THAT(flood.back().Wait(), HasResult(SCARD_E_NO_MEMORY));

    // The record of a refusal is two small blocks: the packet and its bytes. Only the first packet of a request that is
    // refused at arrival gets one; that of a request under way was made with its first piece.
    struct Case
    {
        const char* Name;
        wire::Packets Packets;
        std::size_t First;
        std::size_t RefusedAt;
    };
    const Case cases[] = {
        {"a whole request", Server.Encode(wire::Control{rival, 1, Pattern(kApduSize)}, {2, 0xFFFF}), 0, 0},
        {"the pieces of a split request", Server.Encode(wire::Control{rival, 1, Pattern(kLarge)}, {3, 0xFFFF}), 0, 0},
        {"the later pieces of one under way", transmit, 1, SIZE_MAX},
    };
    const auto wholeRefused = Server.Expect<wire::Control>(2);
    const auto splitRefused = Server.Expect<wire::Control>(3);
    const RefusedAllocations watched(CountsBlocks);
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.Name);
        for (std::size_t i = each.First; i < each.Packets.size(); ++i)
        {
            ASSERT_GE(each.Packets[i].size(), kKibibyte);
            LargeBlocks = SmallBlocks = 0;
            Delivering = true;
            Server.SendPacket(each.Packets[i]);
            Delivering = false;
            EXPECT_EQ(LargeBlocks, 1U) << "packet " << i;
            EXPECT_EQ(SmallBlocks, i == each.RefusedAt ? 2U : 0U) << "packet " << i;
        }
    }
    EXPECT_THAT(wholeRefused.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(splitRefused.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(transmitted.Wait(), HasResult(SCARD_E_NO_MEMORY));
}

std::atomic<int> PoolAllocationsToPass{0};
std::atomic<int> PoolAllocationsToRefuse{0};
std::atomic<bool> Written{false}; // By the driver: what the engine does with it is not the driver's.

// Refuses so many of the driver's allocations on the pool after letting so many pass, until the driver writes. Those of
// the platform's calls there are not the driver's.
bool IsRefusedOnThePool() noexcept
{
    return posix::IsPoolThread() && !PlatformCall::IsUnderway() && !Written &&
           PoolAllocationsToPass.fetch_sub(1) <= 0 && PoolAllocationsToRefuse.fetch_sub(1) > 0;
}

// Under either protocol. Without the concurrent one the server pairs answers with requests by their order, so a request
// that goes unanswered, or is answered twice, gives the next one the wrong answer.
class ShortOfMemory : public OutOfMemory, public WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        OutOfMemory::SetUp();
        service::PlugReader({kReader}, Card{});
        Start({.Concurrent = GetParam()});
        CardId = Connect();
    }

    // A transmit with its own data, which its answer echoes.
    void ExpectServed()
    {
        ++Served;
        EXPECT_EQ(Server.Call(wire::Transmit{CardId, {Served}}).Data, (Bytes{Served, 0x90, 0x00}));
    }

    // From now on the refusals end once the driver has written its answer.
    void NoteWrites()
    {
        Engine.SetWritePolicy([](WriteStep) {
            Written = true;
            return host::kSuccess;
        });
    }

    // Sends the request, holds its call once it took effect, and lets it return while the pool refuses so many
    // allocations after letting so many pass. The request has its answer by then, unless the test has failed.
    template <class Request>
    Pending<typename Request::Response> ReturnShortOfMemory(service::Api call, const Request& request, int passed,
                                                            int refusals)
    {
        service::Hold hold(call, service::Hold::AfterEffect);
        auto pending = Server.Send(request);
        EXPECT_TRUE(hold.WaitUntilHeld());
        EXPECT_TRUE(WaitUntilAtRest(1));
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = refusals;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        hold.Release();
        EXPECT_TRUE(WaitUntil([&] { return pending.IsAnswered(); })) << "The request was never answered";
        return pending;
    }

    std::uint32_t CardId = 0;
    std::uint8_t Served = 0;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ShortOfMemory, Values(true, false),
                         [](const auto& test) { return test.param ? "Concurrent" : "Sequential"; });

// A request that cannot be copied as it comes is refused from a small record. When that cannot be made either, one made
// in advance takes its place: the request, whole or the first piece of a split one, is answered once and never reaches
// the card, and the next one is served.
TEST_P(ShortOfMemory, ARequestIsRefusedOnceEvenWhenItsRefusalCannotBeMade)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::StartLog();
    std::uint32_t id = 1;
    for (const std::size_t size : {std::size_t{1}, std::size_t{300}})
    {
        for (const std::size_t refusals : {std::size_t{1}, std::size_t{2}, std::size_t{2}})
        {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << refusals << " allocations refused");
            // The word exists only under the concurrent protocol.
            const std::optional<std::uint32_t> word = GetParam() ? std::optional(id++) : std::nullopt;
            const wire::Packets packets = Server.Encode(wire::Transmit{CardId, Pattern(size)}, {word, 64});
            const auto refused = Server.Expect<wire::Transmit>(word);
            EXPECT_EQ(SendShortOfMemory(Server, packets.front(), refusals), refusals);
            for (std::size_t i = 1; i < packets.size(); ++i)
            {
                Server.SendPacket(packets[i]);
            }
            EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));
            ExpectServed();
        }
    }
    EXPECT_THAT(service::Calls(Api::Transmit), SizeIs(Served));
}

// With no memory at all as requests arrive one after the other, the first is refused from the record made in advance,
// and nothing makes that record again while no packet comes with memory. Each later one is owed its refusal, which the
// dispatcher writes as soon as it can: every one is answered once, and the next request is served.
TEST_P(ShortOfMemory, RequestsThatFindNoMemoryAtAllOneAfterAnotherAreEachAnswered)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::StartLog();
    for (std::uint32_t id = 1; id <= 3; ++id)
    {
        SCOPED_TRACE(id);
        const std::optional<std::uint32_t> word = GetParam() ? std::optional(id) : std::nullopt;
        const auto refused = Server.Expect<wire::Transmit>(word);
        EXPECT_NE(SendShortOfMemory(Server, Server.Encode(wire::Transmit{CardId, {0xEE}}, {word}).front(), SIZE_MAX),
                  0U);
        ASSERT_TRUE(WaitUntil([&] { return refused.IsAnswered(); })) << "The request was dropped unanswered";
        EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));
    }
    ExpectServed();
    EXPECT_THAT(service::Calls(Api::Transmit), SizeIs(1));
}

// An owed refusal keeps its place among the packets that wait for the dispatcher: it is answered after those that came
// before it and before those that came after, for without the concurrent protocol the server pairs answers with
// requests by their order alone. The others name no card, so that each is answered as soon as it is handled.
TEST_P(ShortOfMemory, AnOwedRefusalIsAnsweredInItsTurn)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    constexpr std::uint32_t kUnknownCard = 0xDEAD;
    std::uint32_t id = 1;
    const auto nextWord = [&] { return GetParam() ? std::optional(id++) : std::nullopt; };

    // The answer to the query holds the state machine in its write, and so the dispatcher at the first transmit.
    std::promise<void> resume;
    Engine.SetWritePolicy([resumed = resume.get_future().share()](WriteStep) {
        resumed.wait();
        return host::kSuccess;
    });
    Server.Post(wire::QueryRunning{});
    const auto first = Server.Send(wire::Transmit{kUnknownCard, {1}}, {nextWord()});
    const auto before = Server.Send(wire::Transmit{kUnknownCard, {2}}, {nextWord()});
    // The first of these takes the spare record, and the second is owed.
    std::vector<Pending<wire::TransmitResponse>> refused;
    for (int i = 0; i < 2; ++i)
    {
        const std::optional<std::uint32_t> word = nextWord();
        refused.push_back(Server.Expect<wire::Transmit>(word));
        EXPECT_NE(SendShortOfMemory(Server, Server.Encode(wire::Transmit{CardId, {0xEE}}, {word}).front(), SIZE_MAX),
                  0U);
    }
    const auto after = Server.Send(wire::Transmit{kUnknownCard, {3}}, {nextWord()});
    resume.set_value();

    for (const auto* unknown : {&first, &before, &after})
    {
        EXPECT_THAT(unknown->Wait(), HasResult(SCARD_E_INVALID_HANDLE));
    }
    for (const auto& each : refused)
    {
        EXPECT_THAT(each.Wait(), HasResult(SCARD_E_NO_MEMORY));
    }
    Engine.SetWritePolicy(nullptr);
    ExpectServed();
}

// Memory that runs out as any piece of a split request arrives, for one allocation or several in a row, ends the
// request as refused: it is answered once, never reaches the card, and the pieces after the lost one continue nothing.
// Under the sequential protocol an answer too many or too few would go to the next request.
TEST_P(ShortOfMemory, ASplitRequestShortOfMemoryAtAnyPieceIsRefusedOnce)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::StartLog();
    std::uint32_t id = 1;
    for (std::size_t lost = 0; lost < 4; ++lost)
    {
        for (const std::size_t refusals : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX})
        {
            SCOPED_TRACE(testing::Message() << "piece " << lost << ", " << refusals << " allocations refused");
            const std::optional<std::uint32_t> word = GetParam() ? std::optional(id++) : std::nullopt;
            const wire::Packets packets = Server.Encode(wire::Transmit{CardId, Pattern(150)}, {word, 64});
            ASSERT_EQ(packets.size(), 4U);
            const auto refused = Server.Expect<wire::Transmit>(word);
            for (std::size_t i = 0; i < packets.size(); ++i)
            {
                if (i == lost)
                {
                    EXPECT_NE(SendShortOfMemory(Server, packets[i], refusals), 0U);
                    continue;
                }
                Server.SendPacket(packets[i]);
            }
            EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));
            ExpectServed();
        }
    }
    EXPECT_THAT(service::Calls(Api::Transmit), SizeIs(Served));
}

// The end of a call needs no memory: when none is left as it returns, the request is answered all the same, once,
// and its worker takes the next. The machine may not be able to start for the answer at once.
TEST_P(ShortOfMemory, ACallThatReturnsWithoutMemoryIsAnswered)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    for (const int refusals : {1, 2, 5})
    {
        SCOPED_TRACE(refusals);
        service::Hold hold(Api::Transmit, service::Hold::AfterEffect);
        const auto transmitted = Server.Send(wire::Transmit{CardId, {0xAA}});
        ASSERT_TRUE(hold.WaitUntilHeld());
        ASSERT_TRUE(WaitUntilAtRest(1));
        PoolAllocationsToPass = 0;
        PoolAllocationsToRefuse = refusals;
        Written = false;
        {
            const RefusedAllocations refused(IsRefusedOnThePool);
            hold.Release();
            EXPECT_EQ(transmitted.Wait().Data, (Bytes{0xAA, 0x90, 0x00}));
            EXPECT_EQ(refused.Count(), static_cast<std::size_t>(refusals));
        }
        ExpectServed();
    }
}

// A connect whose handle the model cannot record is answered SCARD_E_NO_MEMORY, and the handle is closed: the server
// would never give it back. Whichever allocation fails on the way to the answer, the connect is answered once and the
// next request is served.
TEST_P(ShortOfMemory, AConnectThatCannotBeRecordedIsRefusedAndClosed)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    const std::uint32_t context = EstablishContext();
    NoteWrites();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40; ++passed)
    {
        SCOPED_TRACE(passed);
        service::StartLog();
        const wire::ConnectResponse answer =
            ReturnShortOfMemory(Api::Connect, wire::Connect{context, kReader}, passed, 1).Wait();
        if (answer.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::Disconnect{answer.Card}), Succeeds());
        }
        else
        {
            EXPECT_EQ(answer.Result, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
            refusedOnce = true;
        }
        ExpectServed();
        const auto opened = service::Calls(Api::Connect);
        ASSERT_THAT(opened, SizeIs(1));
        EXPECT_THAT(service::Calls(Api::Disconnect), ElementsAre(Field(&service::Call::Handle, opened[0].Opened)))
            << "The handle was left open";
    }
    EXPECT_TRUE(refusedOnce);
}

// The answer to a connect cannot be written in advance, for it hands out an identifier, even as a refusal. When memory
// runs out for the response of a connect that the service refused, and again for the refusal that takes its place,
// the connect is still answered once, and the next request is served.
TEST_P(ShortOfMemory, AConnectIsAnsweredWhenNeitherItsResponseNorItsRefusalCanBeWritten)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    const std::uint32_t context = EstablishContext();
    NoteWrites();
    for (int passed = 0; passed < 20; ++passed)
    {
        SCOPED_TRACE(passed);
        // Opening nothing, it leaves nothing for the driver to close on the way.
        service::Fail(Api::Connect, SCARD_E_SHARING_VIOLATION);
        const auto connected = ReturnShortOfMemory(Api::Connect, wire::Connect{context, kReader}, passed, 2);
        EXPECT_THAT(connected.Wait().Result, AnyOf(static_cast<std::uint32_t>(SCARD_E_SHARING_VIOLATION),
                                                   static_cast<std::uint32_t>(SCARD_E_NO_MEMORY)));
        ExpectServed();
    }
}

// A response that cannot be written is refused with the answer written when the request came, which carries the
// request's word under the concurrent protocol. Whichever allocation fails on the way to the answer, the transmit is
// answered once and the next request is served.
TEST_P(ShortOfMemory, ATransmitWhoseAnswerCannotBeWrittenIsRefused)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    NoteWrites();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40; ++passed)
    {
        SCOPED_TRACE(passed);
        const wire::TransmitResponse answer =
            ReturnShortOfMemory(Api::Transmit, wire::Transmit{CardId, {0xAA}}, passed, 1).Wait();
        if (answer.Result == SCARD_S_SUCCESS)
        {
            EXPECT_EQ(answer.Data, (Bytes{0xAA, 0x90, 0x00}));
        }
        else
        {
            EXPECT_EQ(answer.Result, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
            refusedOnce = true;
        }
        ExpectServed();
    }
    EXPECT_TRUE(refusedOnce);
}

// A begin that the service granted, but whose answer cannot be recorded or written, is refused: the server will never
// end it, so the driver ends it in the service and takes it off the gate. Whichever allocation fails, the card is not
// left held, and the next request is served.
TEST_P(ShortOfMemory, ABeginWhoseAnswerCannotBeGivenLeavesTheCardFree)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    NoteWrites();
    const service::OpenCounts free = service::CountOpen();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40; ++passed)
    {
        SCOPED_TRACE(passed);
        const wire::ResultResponse answer =
            ReturnShortOfMemory(Api::BeginTransaction, wire::BeginTransaction{CardId}, passed, 1).Wait();
        if (answer.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::EndTransaction{CardId}), Succeeds());
        }
        else
        {
            EXPECT_EQ(answer.Result, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
            refusedOnce = true;
        }
        EXPECT_TRUE(service::WaitUntilOpen(free)) << service::CountOpen();
        ExpectServed();
    }
    EXPECT_TRUE(refusedOnce);
}

// A begin whose answer cannot be given is ended by the driver, but not once the server has given its handle back
// meanwhile: the disconnect ended the transaction, and the value may be somebody else's by then.
TEST_P(ShortOfMemory, ABeginWhoseAnswerCannotBeGivenIsNotEndedOnAHandleGivenBackMeanwhile)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    if (!GetParam())
    {
        GTEST_SKIP() << "Without the concurrent protocol the server sends nothing while its begin is under way";
    }
    const std::uint32_t context = EstablishContext();
    NoteWrites();
    const service::OpenCounts free = service::CountOpen();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40; ++passed)
    {
        SCOPED_TRACE(passed);
        service::StartLog();
        const std::uint32_t card = Connect(context);
        const std::uint64_t local = service::Calls(Api::Connect).at(0).Opened;
        service::Hold hold(Api::BeginTransaction, service::Hold::AfterEffect);
        const auto begun = Server.Send(wire::BeginTransaction{card});
        ASSERT_TRUE(hold.WaitUntilHeld());
        EXPECT_THAT(Server.Call(wire::Disconnect{card, SCARD_LEAVE_CARD}), Succeeds());
        ASSERT_TRUE(WaitUntilAtRest(1));
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = 1;
        Written = false;
        {
            const RefusedAllocations refused(IsRefusedOnThePool);
            hold.Release();
            ASSERT_TRUE(WaitUntil([&] { return begun.IsAnswered(); })) << "The begin was never answered";
        }
        refusedOnce = refusedOnce || begun.Wait().Result != SCARD_S_SUCCESS;
        EXPECT_TRUE(service::WaitUntilOpen(free)) << service::CountOpen();
        EXPECT_THAT(service::Calls({Api::EndTransaction, [local](const auto& call) { return call.Handle == local; }}),
                    IsEmpty())
            << "A value that was given back reached the service again";
        ExpectServed();
    }
    EXPECT_TRUE(refusedOnce);
}

// A nested begin whose answer cannot be given takes away its own count alone, in the service and at the gate: the
// owner's transaction from before goes on, and one end of it frees the card for a rival.
TEST_P(ShortOfMemory, ANestedBeginWhoseAnswerCannotBeGivenLeavesTheOuterTransaction)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    const std::uint32_t rival = Connect();
    NoteWrites();
    const service::OpenCounts free = service::CountOpen();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40; ++passed)
    {
        SCOPED_TRACE(passed);
        ASSERT_THAT(Server.Call(wire::BeginTransaction{CardId}), Succeeds());
        const wire::ResultResponse nested =
            ReturnShortOfMemory(Api::BeginTransaction, wire::BeginTransaction{CardId}, passed, 1).Wait();
        if (nested.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::EndTransaction{CardId}), Succeeds());
        }
        else
        {
            EXPECT_EQ(nested.Result, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
            refusedOnce = true;
        }
        EXPECT_EQ(service::CountOpen().Transactions, free.Transactions + 1) << "The outer transaction is not held";
        EXPECT_THAT(Server.Call(wire::EndTransaction{CardId}), Succeeds());
        EXPECT_TRUE(service::WaitUntilOpen(free)) << service::CountOpen();
        ++Served;
        const auto served = Server.Send(wire::Transmit{rival, {Served}});
        ASSERT_TRUE(WaitUntil([&] { return served.IsAnswered(); }))
            << "The rival waits behind a count of a begin that the server was never granted";
        EXPECT_EQ(served.Wait().Data, (Bytes{Served, 0x90, 0x00}));
    }
    EXPECT_TRUE(refusedOnce);
}

// As above, when the service will not let go of the transaction as the driver ends it. The card then stays held on
// record for as long as the service holds it: a rival waits at the gate, where it takes no worker, and not in the
// service, and the owner's disconnect frees it.
TEST_P(ShortOfMemory, ABeginWhoseAnswerCannotBeGivenAndThatTheServiceKeepsHoldsTheCardAtTheGate)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    NoteWrites();
    const service::OpenCounts free = service::CountOpen();
    bool refusedOnce = false;
    for (int passed = 0; passed < 40 && !refusedOnce; ++passed)
    {
        SCOPED_TRACE(passed);
        const std::uint32_t context = EstablishContext();
        const std::uint32_t owner = Connect(context);
        const lumo::ScopeExit release([&] { Server.Call(wire::ReleaseContext{context}); });
        service::Fail(Api::EndTransaction, SCARD_E_COMM_DATA_LOST, 4);
        const wire::ResultResponse answer =
            ReturnShortOfMemory(Api::BeginTransaction, wire::BeginTransaction{owner}, passed, 1).Wait();
        service::ForgetFailures();
        if (answer.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::EndTransaction{owner}), Succeeds());
            EXPECT_THAT(Server.Call(wire::Disconnect{owner}), Succeeds());
            continue;
        }
        EXPECT_EQ(answer.Result, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
        refusedOnce = true;
        if (!GetParam())
        {
            // Without the concurrent protocol the server would send nothing more while the rival waits.
            EXPECT_THAT(Server.Call(wire::Disconnect{owner}), Succeeds());
            break;
        }
        service::StartLog();
        ++Served;
        const auto rival = Server.Send(wire::Transmit{CardId, {Served}});
        ASSERT_TRUE(WaitUntilAtRest());
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty()) << "The rival went to the service, which holds the card";
        EXPECT_THAT(Server.Call(wire::Disconnect{owner}), Succeeds());
        EXPECT_EQ(rival.Wait().Data, (Bytes{Served, 0x90, 0x00}));
    }
    EXPECT_TRUE(refusedOnce);
    EXPECT_TRUE(service::WaitUntilOpen(free)) << service::CountOpen();
    ExpectServed();
}

// A give-back that the service has carried out is over, however short of memory the driver is as its call returns, and
// the server is told so. Taken as failed, it would leave the object on record, and with it the owner's transaction,
// which holds every other handle of the card at the gate for good; told of a failure, the server would take the object
// for open still, and give it back again. Whichever allocation fails, the answer is the service's success, the rival
// is served next, and once the server has given back what is still its own, nothing is open in the service but the
// rival's.
TEST_P(ShortOfMemory, AGiveBackThatTookEffectIsAnsweredSoWhateverMemoryIsLeft)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    SKIP_WITHOUT_TRACE_CAPTURE();
    NoteWrites();
    const service::OpenCounts rivalsOnly = service::CountOpen();
    enum class GiveBack
    {
        Disconnect,
        ReleaseContext,
        EndTransaction,
    };
    for (const GiveBack giveBack : {GiveBack::Disconnect, GiveBack::ReleaseContext, GiveBack::EndTransaction})
    {
        bool writingFailed = false;
        for (int passed = 0; passed < 6; ++passed)
        {
            constexpr const char* kNames[] = {"Disconnect", "ReleaseContext", "EndTransaction"};
            SCOPED_TRACE(testing::Message()
                         << kNames[static_cast<int>(giveBack)] << ", " << passed << " allocations passed");
            const std::uint32_t context = EstablishContext();
            const std::uint32_t owner = Connect(context);
            ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());
            TraceCapture errors(QTF_ERROR);
            const auto giveBackShortOfMemory = [&](Api call, const auto& request) {
                return ReturnShortOfMemory(call, request, passed, 1).Wait().Result;
            };
            std::uint32_t result = 0;
            switch (giveBack)
            {
            case GiveBack::Disconnect:
                result = giveBackShortOfMemory(Api::Disconnect, wire::Disconnect{owner, SCARD_LEAVE_CARD});
                break;
            case GiveBack::ReleaseContext:
                result = giveBackShortOfMemory(Api::ReleaseContext, wire::ReleaseContext{context});
                break;
            case GiveBack::EndTransaction:
                result = giveBackShortOfMemory(Api::EndTransaction, wire::EndTransaction{owner, SCARD_LEAVE_CARD});
                break;
            }
            EXPECT_EQ(result, static_cast<std::uint32_t>(SCARD_S_SUCCESS));
            writingFailed = writingFailed || errors.Contains(L"Writing Msg");

            ++Served;
            const auto served = Server.Send(wire::Transmit{CardId, {Served}});
            ASSERT_TRUE(WaitUntil([&] { return served.IsAnswered(); }))
                << "The rival waits behind a transaction that the service ended";
            EXPECT_EQ(served.Wait().Data, (Bytes{Served, 0x90, 0x00}));

            // What the server still holds.
            if (giveBack == GiveBack::EndTransaction)
            {
                EXPECT_THAT(Server.Call(wire::Disconnect{owner, SCARD_LEAVE_CARD}), Succeeds());
            }
            if (giveBack != GiveBack::ReleaseContext)
            {
                EXPECT_THAT(Server.Call(wire::ReleaseContext{context}), Succeeds());
            }
            EXPECT_TRUE(service::WaitUntilOpen(rivalsOnly)) << service::CountOpen();
        }
        EXPECT_TRUE(writingFailed) << "No pass ran out of memory as the answer was written";
    }
}

// A request that runs out of memory as the state machine takes it on, or hands it to a worker, is refused from what was
// made with it before it was posted. Whichever allocation fails, it is answered once, and the next request is served.
// The refusal of a connect cannot be written in advance, for it hands out an identifier: it is written once memory
// allows. A begin needs the record of its transaction as it goes to its worker.
TEST_P(ShortOfMemory, ARequestThatRunsOutOfMemoryOnItsWayToAWorkerIsAnswered)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    const std::uint32_t context = EstablishContext();
    NoteWrites();
    const auto shortOfMemory = [](int passed, auto send) {
        EXPECT_TRUE(WaitUntilAtRest());
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = 1;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        auto pending = send();
        EXPECT_TRUE(WaitUntil([&] { return pending.IsAnswered(); })) << "The request was never answered";
        return pending.Wait();
    };
    std::set<std::uint32_t> transmitted;
    std::set<std::uint32_t> connected;
    std::set<std::uint32_t> begun;
    for (int passed = 0; passed < 20; ++passed)
    {
        SCOPED_TRACE(passed);
        const wire::TransmitResponse transmit = shortOfMemory(passed, [&] {
            return Server.Send(wire::Transmit{CardId, {0xBB}});
        });
        EXPECT_EQ(transmit.Data, transmit.Result == 0 ? (Bytes{0xBB, 0x90, 0x00}) : Bytes());
        transmitted.insert(transmit.Result);
        ExpectServed();

        const wire::ConnectResponse connect = shortOfMemory(passed, [&] {
            return Server.Send(wire::Connect{context, kReader});
        });
        if (connect.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::Disconnect{connect.Card}), Succeeds());
        }
        connected.insert(connect.Result);
        ExpectServed();

        const wire::ResultResponse begin =
            shortOfMemory(passed, [&] { return Server.Send(wire::BeginTransaction{CardId}); });
        if (begin.Result == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::EndTransaction{CardId}), Succeeds());
        }
        begun.insert(begin.Result);
        ExpectServed();
    }
    const auto bothOutcomes = ElementsAre(SCARD_S_SUCCESS, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
    EXPECT_THAT(transmitted, bothOutcomes);
    EXPECT_THAT(connected, bothOutcomes);
    EXPECT_THAT(begun, bothOutcomes);
}

// A stop of the service answers the requests that wait behind a transaction from what was made with each, so that
// running out of memory as the stop is handled loses none of them.
TEST_P(ShortOfMemory, ARequestThatWaitsWhenTheServiceStopsIsAnswered)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    const std::uint32_t rival = Connect();
    ASSERT_THAT(Server.Call(wire::BeginTransaction{CardId}), Succeeds());
    const auto waiting = Server.Send(wire::Transmit{rival, {0xCC}});
    ASSERT_TRUE(WaitUntilAtRest());
    ASSERT_FALSE(waiting.IsAnswered());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::StartLog();

    NoteWrites();
    PoolAllocationsToPass = 0;
    PoolAllocationsToRefuse = 1;
    Written = false;
    const RefusedAllocations refused(IsRefusedOnThePool);
    service::Stop();
    EXPECT_TRUE(WaitUntil([&] { return waiting.IsAnswered(); })) << "The request was never answered";
    EXPECT_THAT(waiting.Wait().Result,
                AnyOf(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE), static_cast<std::uint32_t>(SCARD_E_NO_MEMORY)));
    EXPECT_EQ(refused.Count(), 1U);
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
}

// The notice of a stop written in advance serves every stop. Were it used up by one, and written again only as the
// service comes back, a restart that finds no memory on the pool would leave the next stop short of memory unreported,
// and the server would go on sending requests to a service that has gone.
TEST_P(ShortOfMemory, AStopIsReportedAfterARestartThatFoundNoMemory)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    if (!GetParam())
    {
        GTEST_SKIP() << "The protocol makes no difference";
    }
    Server.Next<wire::ReadersStatus>();
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Server.Bind(offer);
    Server.Next<wire::ReadersStatus>();
    ASSERT_TRUE(WaitUntilAtRest());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    const auto shortOfMemory = [](int passed, int refusals, auto moment) {
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = refusals;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        moment();
        EXPECT_NE(refused.Count(), 0U);
    };
    for (int stop = 0; stop < 2; ++stop)
    {
        SCOPED_TRACE(stop);
        shortOfMemory(0, 1, [&] {
            service::Stop();
            EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
        });
        shortOfMemory(0, 1 << 30, [&] {
            service::Start();
            ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
            ASSERT_TRUE(WaitUntilAtRest());
        });
    }
}

// A stop needs no memory to be reported, nor to forget the handles opened before it: one whose transaction stayed on
// record would hold back every connect to its reader once the service is back.
TEST_F(OutOfMemory, AStopIsReportedAndForgetsItsHandlesWithoutMemory)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Start(offer);
    const std::uint32_t owner = Connect();
    ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());
    ASSERT_TRUE(WaitUntilAtRest());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    for (const int passed : {0, 1})
    {
        SCOPED_TRACE(passed);
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = 1;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        service::Stop();
        EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
        EXPECT_EQ(refused.Count(), 1U);
        service::Start();
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    }

    const std::uint32_t context = EstablishContext();
    EXPECT_THAT(Server.Call(wire::Connect{context, kReader}), Succeeds())
        << "A handle of the stopped service holds the reader";
}

// The monitor's report of a stop finds no work item that can run it, and nothing else comes that would start one: the
// service is away, and the server waits to hear of it. The report still reaches the server, and, with the service
// back, the handle of the stopped service holds nothing.
TEST_F(OutOfMemory, AStopReportedWhenNoWorkItemCanStartReachesTheServer)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    service::PlugReader({kReader}, Card{});
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Start(offer);
    const std::uint32_t owner = Connect();
    ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    service::Stop();
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
    EXPECT_FALSE(posix::CancelFailures());

    service::Start();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    EXPECT_THAT(Server.Call(wire::Connect{EstablishContext(), kReader}), Succeeds())
        << "A handle of the stopped service holds the reader";
}

// The notice kept for a stop without memory is used up by the first such stop. The service may come back while the
// server binds again, before the commit; a second stop without memory must still be reported.
TEST_F(OutOfMemory, ASecondStopWithoutMemoryIsReportedAfterTheServiceCameBackDuringABind)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Start(offer);
    Engine.SetWritePolicy([](WriteStep) {
        Written = true;
        return host::kSuccess;
    });
    // Every allocation of the driver on the pool fails until it writes: only a notice written in advance gets out.
    const auto stopWithoutMemory = [] {
        EXPECT_TRUE(WaitUntilAtRest());
        EXPECT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        PoolAllocationsToPass = 0;
        PoolAllocationsToRefuse = 1000;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        service::Stop();
        EXPECT_TRUE(WaitUntil([] { return Written.load(); })) << "The stop was not reported";
    };

    stopWithoutMemory();
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());

    const wire::Capabilities accepted = Server.Call(wire::BindRequest{offer});
    service::Start();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    ASSERT_TRUE(WaitUntilAtRest());
    Server.Post(wire::BindCommit{accepted});
    RoundTrip();

    stopWithoutMemory();
    EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
}

// The notice written in advance for a stop without memory has not left yet, for the engine is busy, when the service
// comes back and stops again without memory. That stop is reported too.
TEST_F(OutOfMemory, AStopWithoutMemoryIsReportedWhileTheNoticeOfTheLastOneWaitsForTheEngine)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Start(offer);
    static std::atomic<bool> busy{false};
    Engine.SetWritePolicy([](WriteStep) {
        Written = true;
        return busy ? host::kEngineBusy : host::kSuccess;
    });
    busy = true;
    for (int stop = 0; stop < 2; ++stop)
    {
        SCOPED_TRACE(stop);
        // The monitor waits once it has reported the service, and the machine is at rest once it has taken that in.
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        ASSERT_TRUE(WaitUntilAtRest());
        {
            PoolAllocationsToPass = 0;
            PoolAllocationsToRefuse = 1000;
            Written = false;
            const RefusedAllocations refused(IsRefusedOnThePool);
            service::Stop();
            EXPECT_TRUE(WaitUntil([] { return Written.load(); })) << "The stop was not reported";
        }
        service::Start();
    }
    busy = false;
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), SizeIs(2));
}

// A stop and a restart before the first binding are nobody's news: nothing is sent for them, and the notice written in
// advance is still there for the first stop of the binding that follows, when writing one fails.
TEST_F(OutOfMemory, AStopBeforeTheBindingLeavesTheNoticeForTheFirstStopAfterIt)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Open();
    for (int stop = 0; stop < 2; ++stop)
    {
        service::Stop();
        ASSERT_TRUE(WaitUntilAtRest());
        service::Start();
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        ASSERT_TRUE(WaitUntilAtRest());
    }
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.ResourceManagerStatus = true;
    Server.Bind(offer);
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers, ElementsAre(Field(&wire::ReaderRecord::Name, kReader)));
    ASSERT_TRUE(WaitUntilAtRest());
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), IsEmpty());
    {
        PoolAllocationsToPass = 0;
        PoolAllocationsToRefuse = 1;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        service::Stop();
        EXPECT_NO_THROW(Server.Next<wire::ResourceManagerStopped>());
        EXPECT_EQ(refused.Count(), 1U);
    }
    service::Start();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerStopped>(), IsEmpty()) << "A stop was reported twice";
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

// Apart from the test's own, the monitor's is the one thread outside the pool that wakes while the driver is idle.
std::atomic<std::thread::id> TestThread;

bool IsFirstOffThePool() noexcept
{
    return !posix::IsPoolThread() && std::this_thread::get_id() != TestThread.load() && OneToRefuse.exchange(false);
}

// The monitor cannot take in the list that it asked for after the service reported a reader unknown, and the pass ends.
// The reader that came back under the same name meanwhile is another one, and the next pass still reports the removal.
TEST_F(OutOfMemory, APassThatEndsForWantOfMemoryLosesNoRemoval)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    service::PlugReader({kOtherReader}, Card{});
    Start();
    Server.Next<wire::ReadersStatus>();
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::StartLog();

    TestThread = std::this_thread::get_id();
    const RefusedAllocations refused(IsFirstOffThePool);
    {
        const service::Hold listed(Api::ListReaders, service::Hold::AfterEffect);
        {
            const service::Hold listing(Api::ListReaders);
            service::UnplugReader(kOtherReader);
            ASSERT_TRUE(listing.WaitUntilHeld());
            service::PlugReader({kOtherReader}, Card{});
        }
        ASSERT_TRUE(listed.WaitUntilHeld());
        OneToRefuse = true;
    }
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(wire::ReaderRecord{kOtherReader, 0, {}, wire::ReaderChange::Unplugged}));
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                Contains(AllOf(Field(&wire::ReaderRecord::Name, kOtherReader),
                               Field(&wire::ReaderRecord::Change, wire::ReaderChange::Plugged))));
    EXPECT_EQ(refused.Count(), 1U);
    const service::Filter monitorContexts{
        Api::EstablishContext, [](const service::Call& call) { return call.Numbers[0] == SCARD_SCOPE_USER; }};
    EXPECT_THAT(service::Calls(monitorContexts), SizeIs(1)) << "The pass did not end";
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

// A stop answers every request that waits at the gate, a connect whose refusal cannot be written in advance among them,
// however many allocations fail as it is handled: each is answered once, and none reaches the service.
TEST_F(OutOfMemory, TheRequestsThatWaitWhenTheServiceStopsShortOfMemoryAreAnsweredOnce)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start({.Concurrent = true});
    Engine.SetWritePolicy([](WriteStep) {
        Written = true;
        return host::kSuccess;
    });
    for (int passed = 0; passed < 4; ++passed)
    {
        SCOPED_TRACE(passed);
        const std::uint32_t context = EstablishContext();
        const std::uint32_t owner = Connect(context);
        const std::uint32_t rival = Connect(context);
        ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());
        const auto transmit = Server.Send(wire::Transmit{rival, {0xCC}});
        const auto connect = Server.Send(wire::Connect{context, kReader});
        ASSERT_TRUE(WaitUntilAtRest());
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        service::StartLog();
        {
            PoolAllocationsToPass = passed;
            PoolAllocationsToRefuse = 3;
            Written = false;
            const RefusedAllocations refused(IsRefusedOnThePool);
            service::Stop();
            EXPECT_TRUE(WaitUntil([&] { return transmit.IsAnswered() && connect.IsAnswered(); }))
                << "A request was never answered";
        }
        const auto stopped =
            AnyOf(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE), static_cast<std::uint32_t>(SCARD_E_NO_MEMORY));
        EXPECT_THAT(transmit.Wait().Result, stopped);
        EXPECT_THAT(connect.Wait().Result, stopped);
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
        EXPECT_THAT(service::Calls(Api::Connect), IsEmpty());
        service::Start();
        ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        // The service forgot the context as it stopped.
        Server.Call(wire::ReleaseContext{context});
    }
}

// An end lets through a begin and a transmit of two other handles that waited at the gate behind it, in either order.
// Whatever allocation fails as they are handed on, the begin is granted or refused without a call, the transmit runs
// once the card is free, and no transaction is left in the service.
TEST_F(OutOfMemory, ABeginRefusedAtTheGateLetsTheNextOneThrough)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start({.Concurrent = true});
    const std::uint32_t context = EstablishContext();
    const std::uint32_t owner = Connect(context);
    const std::uint32_t next = Connect(context);
    const std::uint32_t rival = Connect(context);
    const service::OpenCounts free = service::CountOpen();
    std::set<std::uint32_t> begun;
    for (int passed = 0; passed < 16; ++passed)
    {
        SCOPED_TRACE(passed);
        ASSERT_THAT(Server.Call(wire::BeginTransaction{owner}), Succeeds());
        const auto begin = Server.Send(wire::BeginTransaction{next});
        const auto transmit = Server.Send(wire::Transmit{rival, {0xDD}});
        service::Hold hold(Api::EndTransaction, service::Hold::AfterEffect);
        const auto end = Server.Send(wire::EndTransaction{owner, SCARD_LEAVE_CARD});
        ASSERT_TRUE(hold.WaitUntilHeld());
        ASSERT_TRUE(WaitUntilAtRest(1));
        {
            PoolAllocationsToPass = passed;
            PoolAllocationsToRefuse = 1;
            Written = false;
            const RefusedAllocations refused(IsRefusedOnThePool);
            hold.Release();
            EXPECT_TRUE(WaitUntil([&] { return end.IsAnswered() && begin.IsAnswered(); }));
        }
        const std::uint32_t granted = begin.Wait().Result;
        begun.insert(granted);
        if (granted == SCARD_S_SUCCESS)
        {
            EXPECT_THAT(Server.Call(wire::EndTransaction{next, SCARD_LEAVE_CARD}), Succeeds());
        }
        EXPECT_TRUE(WaitUntil([&] { return transmit.IsAnswered(); })) << "The transmit waits for good";
        const wire::TransmitResponse transmitted = transmit.Wait();
        EXPECT_THAT(transmitted.Result, AnyOf(0U, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY)));
        EXPECT_EQ(transmitted.Data, transmitted.Result == 0 ? (Bytes{0xDD, 0x90, 0x00}) : Bytes());
        EXPECT_TRUE(service::WaitUntilOpen(free)) << service::CountOpen();
    }
    EXPECT_THAT(begun, ElementsAre(SCARD_S_SUCCESS, static_cast<std::uint32_t>(SCARD_E_NO_MEMORY)));
}

// A connect whose answer waits for memory is retried by the state machine until memory comes back. Should the binding
// end or the library close first, the wait ends with it: nothing is sent to the new binding, the close does not hang,
// and the card that the connect opened is closed.
TEST_F(OutOfMemory, AnAnswerThatWaitsForMemoryEndsWithItsBindingOrTheLibrary)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    for (const bool rebind : {true, false})
    {
        SCOPED_TRACE(rebind ? "rebind" : "close");
        Start({.Concurrent = true});
        Server.Next<wire::ReadersStatus>();
        const std::uint32_t context = EstablishContext();
        service::StartLog();
        service::Hold hold(Api::Connect, service::Hold::AfterEffect);
        const auto connect = Server.Send(wire::Connect{context, kReader});
        ASSERT_TRUE(hold.WaitUntilHeld());
        ASSERT_TRUE(WaitUntilAtRest(1));
        std::optional<Pending<wire::Capabilities>> bind;
        {
            PoolAllocationsToPass = 0;
            PoolAllocationsToRefuse = 1 << 30;
            Written = false;
            const RefusedAllocations refused(IsRefusedOnThePool);
            hold.Release();
            // The machine tries again every little while, and is refused each time.
            const std::size_t atFirstTry = 8;
            ASSERT_TRUE(WaitUntil([&] { return refused.Count() >= 4 * atFirstTry; }));
            EXPECT_FALSE(connect.IsAnswered());
            if (rebind)
            {
                // The bind is handled on the pool as well: memory comes back as the request is sent, and the answer may
                // go to the old binding first, or to nobody.
                bind.emplace(Server.Send(wire::BindRequest{wire::PcscCapabilities()}));
                PoolAllocationsToRefuse = 0;
            }
            else
            {
                Engine.Free();
                EXPECT_NO_THROW(Engine.WaitUntilUnmapped());
            }
        }
        if (rebind)
        {
            Server.Post(wire::BindCommit{bind->Wait()});
            Server.Next<wire::ReadersStatus>();
            RoundTrip();
        }
        const auto opened = service::Calls(Api::Connect);
        ASSERT_THAT(opened, SizeIs(1));
        EXPECT_TRUE(service::WaitUntilReturned(
            {Api::Disconnect, [&](const service::Call& call) { return call.Handle == opened[0].Opened; }}))
            << "The card that the connect opened was left open";
        Unload();
    }
}

} // namespace

// What a server makes of the readers statuses that it is sent: the readers that it knows. A reader reported plugged
// that it knows already, or unplugged that it does not know, would be misread.
class ServersReaders
{
public:
    explicit ServersReaders(const wire::ReadersStatus& first)
    {
        for (const wire::ReaderRecord& reader : first.Readers)
        {
            Known.insert(reader.Name);
        }
    }

    // True once the server knows exactly these readers.
    bool Knows(Server& server, const std::set<std::wstring>& readers)
    {
        return WaitUntil([&] {
            for (const wire::ReadersStatus& status : server.TakeAll<wire::ReadersStatus>())
            {
                for (const wire::ReaderRecord& reader : status.Readers)
                {
                    Absorb(reader);
                }
            }
            return Known == readers;
        });
    }

private:
    void Absorb(const wire::ReaderRecord& reader)
    {
        News.push_back(reader.Change);
        if (reader.Change == wire::ReaderChange::Unplugged)
        {
            EXPECT_EQ(Known.erase(reader.Name), 1U) << "The removal of a reader that the server does not know";
            return;
        }
        const bool isNew = Known.insert(reader.Name).second;
        EXPECT_EQ(reader.Change == wire::ReaderChange::Plugged, isNew) << "A reader's news misread";
    }

    std::set<std::wstring> Known;

public:
    std::vector<wire::ReaderChange> News; // Of every record, in order.
};

class ReaderNews : public OutOfMemory
{
protected:
    // Refuses one allocation on the pool, after letting so many pass, while the monitor reports the step and the
    // controller takes it in; false when none was refused, as the controller needs no more.
    template <class Step>
    static bool ReportedShortOfMemory(int passed, const Step& step)
    {
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = 1;
        Written = false;
        const RefusedAllocations refused(IsRefusedOnThePool);
        const std::size_t listings = service::Calls(Api::ListReaders).size();
        step();
        EXPECT_TRUE(WaitUntil([&] { return service::Calls(Api::ListReaders).size() > listings; }));
        EXPECT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
        EXPECT_TRUE(WaitUntilAtRest());
        return refused.Count() != 0;
    }
};

// Whichever allocation of the state machine fails as a reader comes or goes, the controller may have taken in part of
// the report, or not told the server: on a quiet desk, the monitor reports all readers again after its pause, and the
// server ends up knowing the service's readers, each told once.
TEST_F(ReaderNews, ThatCannotBeTakenInOrToldIsMadeAgain)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    Start();
    ServersReaders server(Server.Next<wire::ReadersStatus>());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::StartLog();

    bool refused = true;
    for (int passed = 0; refused; ++passed)
    {
        SCOPED_TRACE(passed);
        refused = ReportedShortOfMemory(passed, [] { service::PlugReader({kOtherReader}, Card{}); });
        EXPECT_TRUE(server.Knows(Server, {kReader, kOtherReader})) << "The server was not told of the new reader";
        refused = ReportedShortOfMemory(passed, [] { service::UnplugReader(kOtherReader); }) || refused;
        EXPECT_TRUE(server.Knows(Server, {kReader})) << "The server was not told that the reader went";
    }
}

// A reader that comes back under its name while the monitor lists the readers is another device. Whichever allocation
// fails as its news is taken in, the server hears that it went, then that it came.
TEST_F(ReaderNews, OfAReaderBackBeforeItsRemovalWasToldSaysFirstThatItWent)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    service::PlugReader({kReader}, Card{});
    service::PlugReader({kOtherReader}, Card{});
    Start();
    ServersReaders server(Server.Next<wire::ReadersStatus>());
    ASSERT_TRUE(service::WaitUntilBlocked(Api::GetStatusChange));
    service::StartLog();

    bool refused = true;
    for (int passed = 0; refused; ++passed)
    {
        SCOPED_TRACE(passed);
        server.News.clear();
        refused = ReportedShortOfMemory(passed, [] {
            const service::Hold listing(Api::ListReaders);
            service::UnplugReader(kOtherReader);
            EXPECT_TRUE(listing.WaitUntilHeld());
            service::PlugReader({kOtherReader}, Card{});
        });
        EXPECT_TRUE(WaitUntil([&] {
            return server.Knows(Server, {kReader, kOtherReader}) && !server.News.empty() &&
                   server.News.back() == wire::ReaderChange::Plugged;
        }));
        EXPECT_THAT(server.News, Contains(wire::ReaderChange::Unplugged)) << "The server never heard that it went";
    }
}
