#include "base/Trace.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/Rendezvous.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <array>
#include <atomic>
#include <future>
#include <memory>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

class Dispatching : public DriverFixture
{
protected:
    // Nothing but the round trip may have reached the service since the log began. The fixture sees to it that nothing
    // else was answered.
    void ExpectAllDropped()
    {
        RoundTrip();
        std::vector<Api> calls;
        for (const service::Call& call : service::Calls())
        {
            calls.push_back(call.Function);
        }
        std::erase(calls, Api::GetStatusChange);
        EXPECT_THAT(calls, ElementsAre(Api::EstablishContext, Api::ReleaseContext));
    }

    // Has it write an answer, and keeps it in that write until the promise is kept.
    std::promise<void> StallStateMachine()
    {
        std::promise<void> resume;
        Engine.SetWritePolicy([resumed = resume.get_future().share()](WriteStep) {
            resumed.wait();
            return host::kSuccess;
        });
        Server.Post(wire::QueryRunning{});
        return resume;
    }
};

// Takes the channel away from the stand-in server and its codec.
class LiteralBytes : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        Engine.SetReceiver([this](ByteSpan packet) {
            const std::lock_guard lock(Lock);
            Received[packet[2]].emplace_back(packet.begin(), packet.end());
            Arrived.notify_all();
        });
        service::PlugReader({L"AB"}, Card{.Atr = {0x3B}});
        Open();
    }

    // The answer is the next packet with its command: the status of the readers comes whenever it changes.
    void ExpectAnswer(const char* request, const char* answer)
    {
        Server.SendPacket(FromHex(request));
        const Bytes expected = FromHex(answer);
        std::unique_lock lock(Lock);
        std::deque<Bytes>& packets = Received[expected[2]];
        ASSERT_TRUE(WaitPatiently(
            Arrived, lock, [&] { return !packets.empty(); }, "an answer to a literal request"))
            << request;
        EXPECT_EQ(wire::ToHex(packets.front()), wire::ToHex(expected)) << request;
        packets.pop_front();
    }

private:
    std::mutex Lock;
    std::condition_variable Arrived;
    std::map<std::uint8_t, std::deque<Bytes>> Received;
};

TEST_F(LiteralBytes, ASessionWithShortHeaders)
{
    ExpectAnswer("0800 00 00  0800 00 00",
                 "2400 80 00  0800 03 00  0800 01 00 01000000  0C00 02 00 02000000 00000000  0800 03 00 03000000");
    ExpectAnswer("0800 01 00  0800 00 00",
                 "2200 82 00  0800 01 00  1A00 1000 0600 1600 01 00 0000 22000100 410042000000 3B 000000");
    ExpectAnswer("0400 03 00", "0400 83 00");

    // The flag for the execution-context word means nothing here.
    ExpectAnswer("0800 05 08  00000000", "0C00 85 00  00000000 010001CD");
    ExpectAnswer("0C00 13 00  010001CD 0000 0000", "1400 93 00  00000000 0C00 0800 4100420000000000");
    ExpectAnswer("0C00 13 04  010001CD 0000 0000", "0C00 93 04  00000000 0000 0800");
    ExpectAnswer("1800 15 00  010001CD 1400 0400 02000000 03000000 41004200", "1000 95 00  00000000 010001EA 02000000");
    ExpectAnswer("2400 1C 00  010001EA 1800 0800 2000 0400 0000 0000 02010000 0200000008000000 00A40400",
                 "1A00 9C 00  00000000 0000 0000 1400 0600 06000000 00A404009000");
    ExpectAnswer("0C00 17 00  010001EA 00000000", "0800 97 00  00000000");
}

TEST_F(LiteralBytes, ASessionWithExecutionContexts)
{
    ExpectAnswer("1000 00 00  0800 01 00  0800 06 00 00000000",
                 "2C00 80 00  0800 04 00  0800 01 00 01000000  0C00 02 00 02000000 00000000  0800 03 00 03000000"
                 "0800 06 00 00000000");
    ExpectAnswer("1000 01 00  0800 01 00  0800 06 00 00000000",
                 "2200 82 00  0800 01 00  1A00 1000 0600 1600 01 00 0000 22000100 410042000000 3B 000000");
    ExpectAnswer("0400 03 00", "0400 83 00");

    ExpectAnswer("0C00 05 08 FFFFFFFF  00000000", "1000 85 08 FFFFFFFF  00000000 010001CD");
    ExpectAnswer("1C00 15 08 07000000  010001CD 1800 0400 02000000 03000000 41004200",
                 "1400 95 08 07000000  00000000 010001EA 02000000");
    ExpectAnswer("1000 1E 0C 07000000  010001EA 03030900", "1000 9E 0C 07000000  00000000 0000 0100");

    // A continuation packet has no such word.
    Server.SendPacket(FromHex("1C00 1D 0A 78563412  010001EA 01000000 1800 0600 10000000 01020304"));
    ExpectAnswer("0600 1D 00 0506", "1A00 9D 08 78563412  00000000 1400 0600 06000000 060504030201");
}

TEST_F(Dispatching, DropsWhatItCannotReadAndServesTheNextRequest)
{
    StartWithCard();
    service::StartLog();
    for (const char* packet : {
             "",
             "0300 05",
             "0400 05 08",                                          // A header alone.
             "0B00 05 08 01000000  000000",                         // One byte short.
             "0C00 05 00 01000000  00000000",                       // No flag for the execution context.
             "1000 13 08 01000000  020001EA 0F00 0100",             // A reference into the fixed fields.
             "0700 00 00  0800 00",                                 // A short bind request...
             "0800 00 00  0800 01 00",                              // ...one that lacks its record...
             "1400 00 00  0800 01 00  0C00 06 00 0000000000000000", // ...and one whose record is too long.
             "0600 F1 00 0102",                                     // Continuations of nothing.
             "0600 F2 00 0102",
             "0600 F4 00 0102",
         })
    {
        Server.SendPacket(FromHex(packet));
    }
    for (const int command : {2, 7, 17, 20, 27, 35, 36, 44, 0x80, 0x85, 240, 250, 255})
    {
        Bytes packet = FromHex("0C00 00 08 01000000  00000000");
        packet[2] = static_cast<std::uint8_t>(command);
        Server.SendPacket(packet);
    }
    ExpectAllDropped();
}

// A request that names no context or card of this binding is answered at once and reaches no call: an identifier that
// was never handed out, one of the other kind, and one that was given back, also by a second release or disconnect, or
// with the context that the card was connected in. Without the concurrent protocol the server pairs answers with
// requests by their order, so each must get its own.
class NamingNothing : public Dispatching, public WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(Protocols, NamingNothing, Values(true, false),
                         [](const auto& test) { return test.param ? "Concurrent" : "Sequential"; });

TEST_P(NamingNothing, IsAnsweredWithoutACall)
{
    service::PlugReader({kReader}, Card{});
    wire::Capabilities offer = wire::PcscCapabilities();
    offer.Concurrent = GetParam();
    Start(offer);
    const std::uint32_t context = EstablishContext();
    const std::uint32_t card = Connect(context);
    const std::uint32_t goneCard = Connect(context);
    const std::uint32_t goneContext = EstablishContext();
    const std::uint32_t cardOfGoneContext = Connect(goneContext);
    ASSERT_THAT(Server.Call(wire::Disconnect{goneCard}), Succeeds());
    ASSERT_THAT(Server.Call(wire::ReleaseContext{goneContext}), Succeeds());
    constexpr std::uint32_t kNeverHandedOut = 0x00C0FFEE;

    service::StartLog();
    for (const std::uint32_t unknownCard : {kNeverHandedOut, goneCard, cardOfGoneContext, context})
    {
        SCOPED_TRACE(unknownCard);
        EXPECT_THAT(Server.Call(wire::Transmit{unknownCard, {1}}), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(Server.Call(wire::Transmit{unknownCard, Pattern(300)}, {.PacketLimit = 64}),
                    HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(Server.Call(wire::BeginTransaction{unknownCard}), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(Server.Call(wire::Disconnect{unknownCard}), HasResult(SCARD_E_INVALID_HANDLE));
    }
    for (const std::uint32_t unknownContext : {kNeverHandedOut, goneContext, card})
    {
        SCOPED_TRACE(unknownContext);
        EXPECT_THAT(Server.Call(wire::Connect{unknownContext, kReader}), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(Server.Call(wire::ListReaders{unknownContext}), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(Server.Call(wire::ReleaseContext{unknownContext}), HasResult(SCARD_E_INVALID_HANDLE));
    }
    EXPECT_THAT(service::Calls(), Each(Field(&service::Call::Function, Api::GetStatusChange)));

    EXPECT_EQ(Server.Call(wire::Transmit{card, {2}}).Data, (Bytes{2, 0x90, 0x00}));
    EXPECT_THAT(Server.Call(wire::ReleaseContext{context}), Succeeds());
}

TEST_F(Dispatching, IgnoresOtherChannels)
{
    Start();
    service::StartLog();
    const Bytes request = Server.Encode(wire::EstablishContext{}).front();
    Engine.Deliver(request, Engine.Options.Channel + 1);
    Engine.Deliver(request, Engine.Options.Channel + 0x100);
    ExpectAllDropped();
}

TEST_F(Dispatching, DropsCryptoRequestsWithoutRedirection)
{
    Start();
    service::StartLog();
    Server.Post(wire::VerifyPin{});
    Server.Post(wire::SignHash{.Hash = Bytes(200)}, {.PacketLimit = 64});
    ExpectAllDropped();
}

TEST_F(Dispatching, GoesByTheSizeThatArrivedNotByTheLengthField)
{
    Start({});
    for (const char* packet : {"0400 05 00  00000000", "FFFF 05 00  00000000"})
    {
        const auto pending = Server.Expect<wire::EstablishContext>();
        Server.SendPacket(FromHex(packet));
        EXPECT_EQ(pending.Wait().Result, 0U);
    }
}

TEST_F(Dispatching, ServesNothingBeforeTheCommit)
{
    Open();
    service::StartLog();
    const auto sendWhatNeedsABinding = [this] {
        Server.Post(wire::EstablishContext{});
        Server.Post(wire::QueryRunning{});
    };
    sendWhatNeedsABinding();
    Server.Post(wire::BindCommit{});
    sendWhatNeedsABinding();
    Server.Call(wire::BindRequest{});
    sendWhatNeedsABinding();
    Server.Post(wire::BindCommit{});
    ExpectAllDropped();

    // A new bind request ends the binding.
    Server.Call(wire::BindRequest{});
    service::StartLog();
    sendWhatNeedsABinding();
    Server.Post(wire::BindCommit{});
    ExpectAllDropped();
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerRunning>(), IsEmpty());
}

// The dispatcher waits until a transmit has been handled; one that never gets a work item must not keep it waiting. It
// is refused, for the server waits for its answer, and never reaches the card.
TEST_F(Dispatching, ATransmitThatTheStateMachineCannotScheduleIsRefusedAndHoldsUpNothing)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::uint32_t card = StartWithCard();
    service::StartLog();

    // At rest, the next work item that the pool is given is for the transmit.
    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    const auto refused = Server.Send(wire::Transmit{card, {1}});

    EXPECT_EQ(Server.Call(wire::Status{card}).Result, 0U);
    EXPECT_FALSE(posix::CancelFailures());
    EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
    EXPECT_EQ(Server.Call(wire::Transmit{card, {2}}).Result, 0U);
}

// A request that the dispatcher does not wait for must not wait unseen in the queue when it gets no work item either,
// for a later post may never come: it is refused all the same, and never reaches the card.
TEST_F(Dispatching, ARequestThatTheStateMachineCannotScheduleIsRefusedWithNothingElseToCome)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::uint32_t card = StartWithCard();
    service::StartLog();

    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    const auto refused = Server.Send(wire::Status{card});
    EXPECT_TRUE(WaitUntil([&] { return refused.IsAnswered(); })) << "The request waits in the queue";
    EXPECT_FALSE(posix::CancelFailures());
    EXPECT_THAT(refused.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(service::Calls(Api::Status), IsEmpty());
}

// Without its bind request or commit the session would stay unbound, so one that the state machine cannot take at once
// is tried again until it does.
TEST_F(Dispatching, ABindRequestOrCommitThatCannotBePostedAtOnceIsTriedAgain)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    service::PlugReader({kReader}, Card{});
    Open();

    // At rest, the next work item that the pool is given is for the bind message.
    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    const wire::Capabilities accepted = Server.Call(wire::BindRequest{wire::PcscCapabilities()});
    EXPECT_FALSE(posix::CancelFailures());

    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    Server.Post(wire::BindCommit{accepted});
    EXPECT_EQ(Server.Next<wire::ReadersStatus>().Readers.size(), 1U);
    EXPECT_FALSE(posix::CancelFailures());
    EXPECT_THAT(Server.Call(wire::Transmit{Connect(), {1}}).Data, ElementsAre(1, 0x90, 0x00));
}

// Were the end of a call dropped, or left in the queue for a later post that may never come, the request would go
// unanswered and its worker stay busy for good: without the concurrent protocol the server sends nothing more. It is
// posted again after a pause.
TEST_F(Dispatching, AResponseThatTheStateMachineCannotScheduleIsPostedAgain)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    TraceCapture errors(QTF_ERROR);
    const std::uint32_t card = StartWithCard();
    service::Hold call(Api::Status);
    const auto held = Server.Send(wire::Status{card});
    ASSERT_TRUE(call.WaitUntilHeld());

    // At rest but for the held call, the next work item that the pool is given is for the response.
    ASSERT_TRUE(WaitUntilAtRest(/*heldCalls=*/1));
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    call.Release();
    EXPECT_THAT(held.Wait(), Succeeds());
    EXPECT_TRUE(errors.Contains(L"PostQueuedEvent: failed with exception"));
    EXPECT_FALSE(posix::CancelFailures());
    EXPECT_THAT(Server.Call(wire::Status{card}), Succeeds());
}

// The close must tell the dispatcher to take no further packet before it stops anything else.
TEST_F(Dispatching, ClosingDropsWhatIsStillQueued)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    TraceCapture traces;
    Start(wire::CryptoCapabilities(3, wire::kClearPin));
    EstablishContext();
    RoundTrip();

    // The dispatcher answers a crypto request that names no reader itself, and cannot take the next packet before
    // that answer is written: either it writes it, or it waits to flush while another thread writes it. So the
    // write is held until the close has begun.
    struct Held
    {
        std::atomic<bool> First = true;
        std::atomic<bool> Writing = false;
        Rendezvous Closing{2};
    };
    const auto held = std::make_shared<Held>();
    Engine.SetWritePolicy([held](WriteStep) {
        if (held->First.exchange(false))
        {
            held->Writing = true;
            EXPECT_TRUE(held->Closing.ArriveAndWait());
        }
        return host::kSuccess;
    });
    const auto inHand = Server.Send(wire::VerifyPin{});
    const auto queued = Server.Send(wire::VerifyPin{});
    ASSERT_TRUE(WaitUntil([&] { return held->Writing.load(); }));

    // The close is held where it gives back the context, after the state machine has stopped: by then the dispatcher
    // has either stopped or taken the next packet.
    service::Hold release(Api::ReleaseContext);
    auto closed = std::async(std::launch::async, [this] { return Engine.Close(); });
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains(L"StopActivity: entry"); }));
    EXPECT_TRUE(held->Closing.ArriveAndWait());
    EXPECT_TRUE(release.WaitUntilHeld());
    EXPECT_TRUE(WaitUntil([&] { return queued.IsAnswered() || traces.Contains(L"The dispatcher stops"); }));
    release.Release();

    EXPECT_EQ(closed.get(), host::kSuccess);
    EXPECT_TRUE(inHand.IsAnswered());
    EXPECT_FALSE(queued.IsAnswered());
}

// Stopping the state machine releases a dispatcher that waits for it; it must not take the next packet then.
TEST_F(Dispatching, ClosingDispatchesNothingThatWaitedBehindTheStateMachine)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    TraceCapture traces;
    const std::uint32_t card = StartWithCard(wire::CryptoCapabilities(3, wire::kClearPin));

    // The dispatcher waits for a transmit behind the stalled state machine. Behind it a crypto request that names no
    // reader, which the dispatcher would answer itself.
    std::promise<void> resume = StallStateMachine();
    Server.Send(wire::Transmit{card, {1}});
    const auto queued = Server.Send(wire::VerifyPin{});

    // The close stops the state machine first, and is then held while it gives back the card.
    service::Hold disconnect(Api::Disconnect);
    auto closed = std::async(std::launch::async, [this] { return Engine.Close(); });
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains(L"StopActivity: entry"); }));
    resume.set_value();
    ASSERT_TRUE(disconnect.WaitUntilHeld());
    EXPECT_TRUE(WaitUntil([&] { return queued.IsAnswered() || traces.Contains(L"The dispatcher stops"); }));
    disconnect.Release();

    EXPECT_EQ(closed.get(), host::kSuccess);
    EXPECT_FALSE(queued.IsAnswered());
}

// Without the budget, the packets beyond the queue's count would wait unseen, each delaying the dispatcher by one.
TEST_F(Dispatching, PacketsBeyondTheBudgetAreRefusedAndDelayNoOther)
{
    constexpr int kQueueLimit = 65536;
    const std::uint32_t card = StartWithCard();

    // The dispatcher stalls behind the state machine, in a transmit.
    std::promise<void> resume = StallStateMachine();
    Server.Send(wire::Transmit{card, {1}});

    const auto sendRunts = [this] {
        for (int i = 0; i < kQueueLimit / 2; ++i)
        {
            Server.SendPacket({});
        }
    };
    sendRunts();
    const auto halfway = Server.Send(wire::Status{card});
    sendRunts();
    const auto last = Server.Send(wire::Status{card});
    resume.set_value();

    EXPECT_THAT(halfway.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(last.Wait(), HasResult(SCARD_E_NO_MEMORY));
    EXPECT_THAT(Server.Call(wire::Status{card}), Succeeds());
}

// The dispatcher counts the packets that wait for it with a semaphore, which can count 65,536 at once. A session lasts
// far longer than that, twice over here: each of these requests is answered, by the dispatcher itself, since no card
// is there. A batch is well within the budget.
TEST_F(Dispatching, KeepsUpOverALongSession)
{
    constexpr std::size_t kRequests = 140'000;
    constexpr std::size_t kBatch = 10'000;
    Start(wire::CryptoCapabilities(3, wire::kClearPin));
    for (std::size_t sent = 0; sent < kRequests; sent += kBatch)
    {
        SCOPED_TRACE(sent);
        std::vector<Pending<wire::ResultResponse>> batch;
        batch.reserve(kBatch);
        for (std::size_t i = 0; i < kBatch; ++i)
        {
            batch.push_back(Server.Send(wire::VerifyPin{}));
        }
        for (const auto& pending : batch)
        {
            ASSERT_THAT(pending.Wait(), HasResult(SCARD_E_UNKNOWN_READER));
        }
    }
}

TEST_F(Dispatching, AFloodOfRequestsLeavesRoomForTheResponsesOfRunningCalls)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    constexpr int kEventLimit = 65536;
    TraceCapture errors(QTF_ERROR);
    const std::uint32_t card = StartWithCard();
    service::StartLog();
    service::Hold calls(Api::Status);
    const std::array running = {Server.Send(wire::Status{card}), Server.Send(wire::Status{card}),
                                Server.Send(wire::Status{card}), Server.Send(wire::Status{card})};
    ASSERT_TRUE(calls.WaitUntilHeld(running.size()));

    // As many requests arrive as the state machine can queue.
    std::promise<void> resume = StallStateMachine();
    const Bytes cancel = Server.Encode(wire::CancelQueryRunning{}).front();
    for (const std::uint8_t marker : Bytes{250, 251})
    {
        for (int i = 0; i < kEventLimit / 2; ++i)
        {
            Server.SendPacket(cancel);
        }
        // The trace of an unknown command shows how far the dispatcher has got. Beyond the budget the marker may be
        // dropped whole until the refusals before it have been dealt with. The dispatcher is the only thread that
        // waits for a kernel object meanwhile, once for each packet, and on a busy machine it needs a while.
        EXPECT_TRUE(WaitUntilWhileProgressing(
            [&] {
                Server.SendPacket({4, 0, marker, 0});
                return errors.Contains(L"unknown command " + std::to_wstring(marker));
            },
            CountProgress));
    }
    calls.Release();
    EXPECT_TRUE(service::WaitUntilReturned(Api::Status, running.size()));
    resume.set_value();

    for (const auto& call : running)
    {
        EXPECT_EQ(call.Wait().Result, 0U);
    }
}

} // namespace
