/*
 * Exercises the critical section, event, semaphore and two-handle wait with real threads, and then
 * with system calls that are made to fail. The threads live in inner blocks whose end joins them,
 * so the checks after a block see final values. Failures are compared by the system code that they
 * throw.
 */
#include "base/Sync.h"

#include "tests/base/Helpers.h"

#include <thread>

namespace
{

using standin::posix::Call;

TEST(CriticalSection, IsRecursiveAndAdmitsOneThreadAtATime)
{
    lumo::CriticalSection section;
    int counter = 0;
    const auto count = [&] {
        for (int i = 0; i < 500; ++i)
        {
            // The inner lock would hang if the section were not recursive, and its release must
            // leave the outer one in force. The yield between reading and writing the counter
            // gives a wrongly admitted thread time to make a count get lost, so the total would
            // fall short of 2 * 500.
            const lumo::CriticalSectionLock outer(section);
            const int before = counter;
            {
                const lumo::CriticalSectionLock inner(section);
            }
            std::this_thread::yield();
            counter = before + 1;
        }
    };
    {
        const std::jthread other(count);
        count();
    }
    EXPECT_EQ(counter, 1000);
}

TEST(SyncEvent, AManualOneLetsEveryWaiterPassUntilItIsReset)
{
    lumo::SyncEvent event;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(5));
    {
        const auto wait = [&] { EXPECT_TRUE(WaitPatiently(event)); };
        const std::jthread first(wait);
        const std::jthread second(wait);
        // A single Set has to free both waiters, and the event is still set after they have
        // passed.
        event.Set();
    }
    EXPECT_TRUE(event.Wait(INFINITE));
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(SyncEvent, AnAutomaticOneLetsOneWaitPass)
{
    const lumo::SyncEvent event(/*manualReset=*/false, /*signalled=*/true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(Semaphore, CountsUpToItsMaximumAndNoFurther)
{
    lumo::Semaphore semaphore;
    EXPECT_FALSE(semaphore.Wait(0));

    LONG previous = -1;
    semaphore.Release(2);
    // The default maximum is 65536: 2 + 65535 is refused as a whole, and after one wait 1 + 65535
    // just fits, so that a single further count is too many.
    EXPECT_EQ(ThrownCode([&] { semaphore.Release(65535); }), ERROR_TOO_MANY_POSTS);
    EXPECT_TRUE(semaphore.Wait(0));
    semaphore.Release(65535, &previous);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(ThrownCode([&] { semaphore.Release(); }), ERROR_TOO_MANY_POSTS);
}

TEST(Semaphore, EachCountGoesToExactlyOneWaiter)
{
    constexpr int kEach = 500;
    lumo::Semaphore work;
    lumo::SyncEvent stop;
    std::atomic<int> taken = 0;
    {
        // Waits that run out just as a count arrives must not lose it.
        const auto take = [&] {
            while (!stop.Wait(0))
            {
                // Wait gives a bool, so a timeout adds 0 and a count taken adds 1.
                taken += work.Wait(1);
            }
        };
        const std::jthread first(take);
        const std::jthread second([&] {
            // True means that stop was set and ends the loop; each false has used up one count of
            // work.
            while (!lumo::WaitForEither(stop.GetHandle(), work.GetHandle()))
            {
                ++taken;
            }
        });
        for (int i = 0; i < kEach; ++i)
        {
            work.Release(2);
        }
        // Every count must be taken before stop is set, because both loops look at stop first and
        // would leave the rest behind.
        EXPECT_TRUE(WaitUntil([&] { return taken >= 2 * kEach; }));
        stop.Set();
    }
    EXPECT_EQ(taken, 2 * kEach);
    EXPECT_FALSE(work.Wait(0));
}

TEST(WaitForEither, PrefersTheFirstAndLeavesTheOtherAlone)
{
    lumo::SyncEvent stop(/*manualReset=*/true, /*signalled=*/true);
    const lumo::Semaphore work(1);
    EXPECT_TRUE(lumo::WaitForEither(stop.GetHandle(), work.GetHandle()));

    stop.Reset();
    // The semaphore held a single count, so this result shows that the call before took nothing
    // from it. This call does take it, and the wait below finds none.
    EXPECT_FALSE(lumo::WaitForEither(stop.GetHandle(), work.GetHandle()));
    EXPECT_FALSE(work.Wait(0));
    EXPECT_EQ(ThrownCode([&] { lumo::WaitForEither(stop.GetHandle(), nullptr); }), ERROR_INVALID_HANDLE);
}

TEST(Semaphore, IsNotCreatedWithMoreThanItsMaximum)
{
    EXPECT_EQ(ThrownCode([] { const lumo::Semaphore semaphore(2, 1); }), ERROR_INVALID_PARAMETER);
}

TEST(SyncEvent, AFailureIsTracedAndThrownWithTheSystemsCodeAndLeaksNothing)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    OwnTrace trace(QTF_ERROR, 9);
    const std::size_t handles = standin::posix::CountOpenHandles();

    // The failure is armed for the next call of that kind, so it stands directly before the code
    // that has to meet it.
    FailOnce(Call::CreateEvent, ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(ThrownCode([] { const lumo::SyncEvent event; }), ERROR_NO_SYSTEM_RESOURCES);
    {
        const lumo::SyncEvent event;
        EXPECT_EQ(standin::posix::CountOpenHandles(), handles + 1);
        FailOnce(Call::WaitForSingleObject, ERROR_ACCESS_DENIED);
        EXPECT_EQ(ThrownCode([&] { event.Wait(0); }), ERROR_ACCESS_DENIED);
    }

    // Neither the event that was never created nor the one whose wait failed leaves a handle.
    EXPECT_EQ(standin::posix::CountOpenHandles(), handles);
    EXPECT_THAT(trace.GetTexts(),
                testing::ElementsAre(L"CreateEventW failed: 0x000005AA", L"WaitForSingleObject failed: 0x00000005"));
}

} // namespace
