/*
 * Runs small bodies on lumo::Thread and as work items of lumo::ThreadPool, and checks when they
 * start, how they end and what outlives them. Events hold an item at a known point while the test
 * looks at it, and a weak pointer tells when the item has been destroyed. The last tests queue
 * items from the probe library, whose code must stay loaded until its callbacks have returned.
 */
#include "base/Thread.h"

#include "base/ThreadPool.h"
#include "tests/base/Helpers.h"

#include <functional>
#include <optional>

namespace
{

using lumo::MakeRef;
using standin::posix::Call;

// The base creates the system thread in its constructor, before Body exists. That works because
// the thread stays suspended until it is started.
class TestThread : public lumo::Thread
{
public:
    explicit TestThread(std::function<void()> body) : Body(std::move(body)) {}

private:
    void Run() override { Body(); }

    std::function<void()> Body;
};

// Its owner's weak pointer expires when the item has been destroyed.
class TestItem : public lumo::WorkItem
{
public:
    TestItem(std::weak_ptr<int>& alive, std::function<void()> body) : Body(std::move(body)) { alive = Life; }

    void Execute() override { Body(); }

private:
    // Declared before Body and so destroyed after it: once the weak pointer has expired, the body
    // and its captures are gone too.
    std::shared_ptr<int> Life = std::make_shared<int>();
    std::function<void()> Body;
};

TEST(Thread, RunsOnlyOnceItIsResumedAsOftenAsItWasSuspended)
{
    // A new thread is suspended once. Suspend returns 1 and makes it 2, Resume returns 2 and
    // leaves 1, so the thread still waits; Start returns 1 and lets it run.
    DWORD runsOn = 0;
    TestThread thread([&] { runsOn = GetCurrentThreadId(); });
    EXPECT_EQ(thread.Suspend(), 1U);
    EXPECT_EQ(thread.Resume(), 2U);
    EXPECT_FALSE(thread.Wait(0));

    EXPECT_EQ(thread.Start(), 1U);
    thread.Join();
    EXPECT_NE(runsOn, 0U);
    EXPECT_NE(runsOn, GetCurrentThreadId());
}

TEST(Thread, AnExceptionEndsOnlyTheThread)
{
    std::optional<OwnTrace> trace;
    // Where traces cannot be captured, the test still checks that the thread ends and the process
    // goes on.
    if (TraceCapture::kAvailable)
    {
        trace.emplace(QTF_ERROR, 9);
    }

    TestThread thread([] { throw std::runtime_error("out of order"); });
    thread.Start();
    EXPECT_TRUE(WaitPatiently(thread));
    EXPECT_TRUE(!trace || trace->Contains(L"out of order"));
}

TEST(Thread, OneThatWasNeverStartedEndsWithItsObjectAndDoesNotRun)
{
    bool ran = false;
    {
        const TestThread thread([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(Thread, OneThatCannotBeCreatedOrStartedThrowsAndIsNotLeftBehind)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ThrownCode([] { const TestThread thread([] {}); }), ERROR_NOT_ENOUGH_MEMORY);

    {
        TestThread thread([] { ADD_FAILURE() << "It ran"; });
        FailOnce(Call::ResumeThread, ERROR_ACCESS_DENIED);
        EXPECT_EQ(ThrownCode([&] { thread.Start(); }), ERROR_ACCESS_DENIED);

        // The destructor lets the thread go, which is one more call; a second would fail.
        FailOnce(Call::ResumeThread, ERROR_ACCESS_DENIED, /*after=*/1);
    }
    TestThread next([] {});
    // The armed failure lets one call pass. Had the destructor made two calls, the failure would
    // be used up, and had it made none, this Start would be the call that passes. So it made
    // exactly one.
    EXPECT_EQ(ThrownCode([&] { next.Start(); }), ERROR_ACCESS_DENIED);
}

TEST(ThreadPool, KeepsAnItemUntilItHasRunEvenIfItThrows)
{
    lumo::SyncEvent running;
    lumo::SyncEvent proceed;
    std::weak_ptr<int> alive;
    lumo::ThreadPool().QueueWorkItem(MakeRef<TestItem>(alive, [&] {
        running.Set();
        // Waiting with a limit lets the item end even if the test never sets the event.
        proceed.Wait(kPatienceMs);
        throw lumo::Win32Error(5);
    }));

    EXPECT_TRUE(WaitPatiently(running));
    EXPECT_FALSE(alive.expired());
    proceed.Set();
    EXPECT_TRUE(WaitUntil([&] { return alive.expired(); }));
}

TEST(ThreadPool, ItemsThatBlockDoNotHoldUpOthers)
{
    lumo::Semaphore running;
    lumo::SyncEvent proceed;
    // Sized in advance, so the references handed to the items stay valid.
    std::vector<std::weak_ptr<int>> items(12);
    for (std::weak_ptr<int>& alive : items)
    {
        lumo::ThreadPool().QueueWorkItem(MakeRef<TestItem>(alive, [&] {
            running.Release();
            proceed.Wait(INFINITE);
        }));
        // Each item must start while all those before it are still blocked, so by the end twelve
        // run at once.
        EXPECT_TRUE(WaitPatiently(running));
    }

    proceed.Set();
    // The items refer to the local events, so all of them must be gone before this function
    // returns.
    for (const std::weak_ptr<int>& alive : items)
    {
        EXPECT_TRUE(WaitUntil([&] { return alive.expired(); }));
    }
}

TEST(ThreadPool, KeepsNothingOfAnItemThatTheSystemRefused)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    std::weak_ptr<int> alive;
    FailOnce(Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ThrownCode([&] { lumo::ThreadPool().QueueWorkItem(MakeRef<TestItem>(alive, [] {})); }),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(alive.expired());

    Probe probe;
    FailOnce(Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(probe->QueueBlockingItem(nullptr, nullptr), std::exception);
    // If the refused item had kept a hold on the library, this would not unload it.
    probe.Free();
    EXPECT_FALSE(Probe::IsLoaded());
}

TEST(ThreadPool, AFreedLibraryIsUnloadedOnlyWhenItsLastCallbackHasReturned)
{
    // An automatic event: each wait uses up one Set, so the loop goes on only when its own item
    // has started.
    const lumo::SyncEvent running(/*manualReset=*/false);
    lumo::SyncEvent proceed;
    const lumo::SyncEvent unloading;
    Probe probe;
    probe->SetEventOnUnload(unloading.GetHandle());
    for (int i = 0; i < 2; ++i)
    {
        probe->QueueBlockingItem(running.GetHandle(), proceed.GetHandle());
        EXPECT_TRUE(WaitPatiently(running));
    }

    probe.Free();
    EXPECT_TRUE(Probe::IsLoaded());
    EXPECT_FALSE(unloading.Wait(0));

    // One Set frees both callbacks, since this event stays set.
    proceed.Set();
    EXPECT_TRUE(WaitPatiently(unloading));
    // The unload event is set while the library is still being unloaded, so its absence has to be
    // awaited.
    EXPECT_TRUE(WaitUntil([] { return !Probe::IsLoaded(); }));
}

} // namespace
