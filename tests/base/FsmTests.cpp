#include "base/GenericTpActiveFsm.h"

#include "tests/base/Helpers.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

namespace
{

using lumo::MakeRef;
using lumo::RefPtr;
using standin::posix::Call;
using testing::Contains;
using testing::ElementsAre;
using Status = lumo::WaitableEvent::Status;

// An event that carries what its handler is to do.
template <class Base>
struct Scripted : Base
{
    explicit Scripted(
        std::function<void()> action = [] {}, std::uint32_t id = 0)
        : Action(std::move(action)), Id(id)
    {
    }

    std::uint32_t GetId() const override { return Id; }
    const wchar_t* GetName() const override { return L"Ping"; }

    std::function<void()> Action;
    std::uint32_t Id;
};

using Plain = Scripted<lumo::Event>;
using Awaited = Scripted<lumo::WaitableEvent>;

// A machine that keeps its log, whether or not anybody is tracing.
template <class Base>
class Logging : public Base
{
public:
    std::vector<std::wstring> TakeLog()
    {
        const std::lock_guard lock(Mutex);
        return std::exchange(Lines, {});
    }

protected:
    using Base::Base;

private:
    void Log(typename Base::LogKind kind, const typename Base::LogLine& line) const override
    {
        if (kind == Base::LogKind::Error || kind == Base::LogKind::Info)
        {
            std::wostringstream text;
            text << line;
            const std::lock_guard lock(Mutex);
            Lines.push_back(text.str());
        }
    }

    mutable std::mutex Mutex;
    mutable std::vector<std::wstring> Lines;
};

class Door : public Logging<lumo::GenericFsm<Door>>
{
public:
    Door() : Logging(*this, L"Door") {}

    // The handlers that ran.
    std::string Feed(std::uint32_t id, bool ignoreExceptions = false)
    {
        Plain event([] {}, id);
        Calls.clear();
        ProcessEvent(event, ignoreExceptions);
        return Calls;
    }

private:
    void DefineStates() override
    {
        State& shut = AddState(L"Shut");
        shut.AddTransitionRange(10, 20, &Door::Knock);
        shut.AddTransitionRange(31, 30, &Door::Knock);
        shut.AddTransition(15, &Door::Push);
        shut.AddTransition(99, &Door::Break);
        AddState(L"Open").SetDefaultTransition(&Door::Close);
    }

    void Knock(lumo::Event&, std::int32_t*) { Calls += "knock"; }

    void Push(lumo::Event&, std::int32_t* state)
    {
        Calls += "push";
        *state = 1;
    }

    void Close(lumo::Event&, std::int32_t* state)
    {
        Calls += "close";
        *state = 0;
    }

    void Break(lumo::Event& event, std::int32_t* state)
    {
        Push(event, state);
        throw lumo::Win32Error(5);
    }

    std::string Calls;
};

TEST(Fsm, ChoosesTheHandlerByStateAndIdentifier)
{
    const std::pair<std::uint32_t, const char*> steps[] = {
        {9, ""},  {10, "knock"}, {14, "knock"}, {16, "knock"}, {20, "knock"}, {21, ""},
        {30, ""}, {31, ""},      {15, "push"},  {10, "close"}, {10, "knock"},
    };
    Door door;
    for (const auto& [id, handler] : steps)
    {
        EXPECT_EQ(door.Feed(id), handler) << id;
    }
}

TEST(Fsm, LogsEachStep)
{
    Door door;
    EXPECT_EQ(door.GetStateName(1), L"Open");
    for (const std::uint32_t id : {1, 15, 1})
    {
        door.Feed(id);
    }
    EXPECT_THAT(door.TakeLog(),
                ElementsAre(L"Door: evt: Ping curr: Shut ignoring unexpected event", L"Door: evt: Ping curr: Shut",
                            L"Door: evt: Ping curr: Shut --> next: Open",
                            L"Door: evt: Ping curr: Open calling default transition function",
                            L"Door: evt: Ping curr: Open --> next: Shut called default transition function"));
}

TEST(Fsm, AHandlersExceptionIsLoggedAndPassedOnAndItsMoveStands)
{
    Door door;
    EXPECT_EQ(ThrownCode([&] { door.Feed(99); }), 5U);
    EXPECT_EQ(door.TakeLog().back(), L"Door: evt: Ping curr: Shut failed with exception: Win32 error: 0x00000005");
    EXPECT_EQ(door.Feed(1), "close");

    EXPECT_EQ(door.Feed(99, /*ignoreExceptions=*/true), "push");
}

TEST(Fsm, AnOverlongLogLineIsCut)
{
    Door door;
    door.LogError("%s", std::string(4095, 'a').c_str());
    door.LogError("%s", std::string(4096, 'a').c_str());
    door.LogError("%S and more", std::wstring(100'000, L'a').c_str());

    const std::wstring longest = L"Door: " + std::wstring(4095, L'a');
    EXPECT_THAT(door.TakeLog(), ElementsAre(longest, longest, longest));
}

struct Runner : lumo::Object
{
    struct Machine : Logging<lumo::GenericTpActiveFsm<Runner>>
    {
        explicit Machine(Runner& owner) : Logging(owner, L"Run") {}

        void DefineStates() override
        {
            if (std::exchange(FailToDefine, false))
            {
                AddState(L"Unfinished");
                throw std::bad_alloc();
            }
            AddState(L"Ready").SetDefaultTransition(&Runner::OnEvent);
        }

        bool FailToDefine = false;
    };

    void OnEvent(lumo::Event& event, std::int32_t* /*state*/)
    {
        const auto* plain = dynamic_cast<Plain*>(&event);
        (plain ? plain->Action : static_cast<Awaited&>(event).Action)();
    }

    std::shared_ptr<int> Life = std::make_shared<int>();
    Machine Fsm{*this};
};

class ActiveFsm : public testing::Test
{
protected:
    void TearDown() override
    {
        Proceed.Set();
        if (Owner)
        {
            Fsm.StopActivity();
        }
        Owner = nullptr;
        EXPECT_TRUE(WaitUntil([this] { return Alive.expired(); }));
    }

    RefPtr<Awaited> Post(std::function<void()> action = [] {})
    {
        auto event = MakeRef<Awaited>(std::move(action));
        event->ExpectWaiter();
        Fsm.PostQueuedEvent(event);
        return event;
    }

    void PostNumber(int number, bool highPriority = false)
    {
        Fsm.PostQueuedEvent(MakeRef<Plain>([this, number] { Numbers.push_back(number); }), highPriority);
    }

    static Status Outcome(const RefPtr<Awaited>& event)
    {
        EXPECT_TRUE(WaitPatiently(*event));
        return event->GetStatus();
    }

    // Returns once a handler runs, which goes on until Proceed is set.
    RefPtr<Awaited> Occupy()
    {
        RefPtr<Awaited> event = Post([this] {
            Busy.Set();
            Proceed.Wait(INFINITE);
        });
        EXPECT_TRUE(WaitPatiently(Busy));
        return event;
    }

    RefPtr<Runner> Owner = MakeRef<Runner>();
    Runner::Machine& Fsm = Owner->Fsm;
    std::weak_ptr<int> Alive = Owner->Life;
    lumo::SyncEvent Busy;
    lumo::SyncEvent Proceed;
    std::vector<int> Numbers; // Written by handlers, with no lock.
};

TEST_F(ActiveFsm, TakesHighPriorityFirstAndOtherwiseKeepsTheOrder)
{
    Occupy();
    PostNumber(1);
    PostNumber(2);
    PostNumber(3, /*highPriority=*/true);
    PostNumber(4);
    PostNumber(5, /*highPriority=*/true);
    const auto last = Post();
    EXPECT_EQ(last->GetStatus(), Status::Pending);

    Proceed.Set();
    EXPECT_EQ(Outcome(last), Status::Processed);
    EXPECT_THAT(Numbers, ElementsAre(3, 5, 1, 2, 4));
}

TEST_F(ActiveFsm, HandlesTheEventsOfManyThreadsOneAtATime)
{
    constexpr int kEach = 1000;
    {
        std::vector<std::jthread> posters(4);
        int first = 0;
        for (std::jthread& poster : posters)
        {
            poster = std::jthread([this, first] {
                for (int i = 0; i < kEach; ++i)
                {
                    PostNumber(first + i);
                    // Lets the machine run dry now and then, so that posts meet a work item that is ending.
                    EXPECT_TRUE(i % 10 != 9 || Outcome(Post()) == Status::Processed);
                }
            });
            first += kEach;
        }
    }

    std::ranges::stable_sort(Numbers, {}, [](int number) { return number / kEach; });
    std::vector<int> expected(4 * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(Numbers, expected);
}

TEST_F(ActiveFsm, WhatAHandlerPostsComesAfterItOnAPoolThread)
{
    const DWORD poster = GetCurrentThreadId();
    Outcome(Post([&] {
        EXPECT_NE(GetCurrentThreadId(), poster);
        PostNumber(2, /*highPriority=*/true);
        Numbers.push_back(1);
    }));
    Outcome(Post());
    EXPECT_THAT(Numbers, ElementsAre(1, 2));
}

TEST_F(ActiveFsm, AnExceptionFailsItsEventAlone)
{
    const auto failing = Post([] { throw lumo::Win32Error(0x80100003); });
    EXPECT_EQ(Outcome(Post()), Status::Processed);

    ASSERT_EQ(Outcome(failing), Status::Failed);
    EXPECT_EQ(ThrownCode([&] { std::rethrow_exception(failing->GetException()); }), 0x80100003);
    EXPECT_THAT(Fsm.TakeLog(),
                Contains(L"Run: ActiveWorkItem::Execute: failed with exception: Win32 error: 0x80100003"));
}

TEST_F(ActiveFsm, StopWaitsForTheRunningHandlerAndDiscardsTheRest)
{
    const auto running = Occupy();
    const auto queued = Post([this] { Numbers.push_back(1); });
    std::jthread stopper([&] {
        Fsm.StopActivity();
        EXPECT_EQ(running->GetStatus(), Status::Processed);
    });

    // From the moment of the request on, a post is discarded at once.
    EXPECT_TRUE(WaitUntil([this] { return Post()->GetStatus() == Status::Discarded; }));
    Proceed.Set();
    stopper.join();

    EXPECT_EQ(Outcome(queued), Status::Discarded);
    EXPECT_EQ(Outcome(Post()), Status::Discarded);
    EXPECT_TRUE(Numbers.empty());
}

TEST_F(ActiveFsm, RefusesAnEventThatBypassesTheQueue)
{
    Plain event([this] { Numbers.push_back(1); });
    Fsm.ProcessEvent(event, /*ignoreExceptions=*/false);
    EXPECT_TRUE(Numbers.empty());
    EXPECT_THAT(Fsm.TakeLog(),
                ElementsAre(L"Run: ProcessEvent: should not be used directly from a TpActiveFsm heir => do nothing"));
}

TEST_F(ActiveFsm, TheOwnerLivesAsLongAsTheMachineRuns)
{
    Occupy();
    const auto last = Post();
    Owner = nullptr;
    EXPECT_FALSE(Alive.expired());

    Proceed.Set();
    EXPECT_EQ(Outcome(last), Status::Processed);
}

TEST_F(ActiveFsm, AnEventBeyondTheCountersMaximumIsDiscardedAndStopStillReturns)
{
    Occupy();
    const auto filler = MakeRef<Plain>();
    for (int i = 0; i < 65535; ++i)
    {
        Fsm.PostQueuedEvent(filler);
    }
    const auto lastCounted = Post();
    Fsm.TakeLog();

    EXPECT_EQ(Outcome(Post()), Status::Discarded);
    EXPECT_EQ(lastCounted->GetStatus(), Status::Pending);
    EXPECT_THAT(Fsm.TakeLog(), ElementsAre(L"Run: PostQueuedEvent: cannot queue evt: Ping: Win32 error: 0x0000012A"));

    Proceed.Set();
    Fsm.StopActivity();
    EXPECT_TRUE(lastCounted->Wait(0));
}

TEST_F(ActiveFsm, WhenTheStatesCannotBeDefinedThePosterTriesAgain)
{
    Fsm.FailToDefine = true;
    PostNumber(1);
    EXPECT_EQ(Outcome(Post()), Status::Processed);
    EXPECT_THAT(Numbers, ElementsAre(1));
    const std::vector<std::wstring> log = Fsm.TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), L"Run: PostQueuedEvent: failed with exception: std::bad_alloc");
}

// No later post may come to start a work item for the event, so its poster tries again after a pause.
TEST_F(ActiveFsm, WhenThePoolRefusesThePosterTriesAgainAfterAPause)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    standin::posix::HeldTimeouts pauses(20);
    std::thread poster([this] { PostNumber(1); });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Count() == 1; }));
    EXPECT_EQ(Fsm.CountQueuedEvents(), 1U);
    EXPECT_THAT(Fsm.TakeLog(), ElementsAre(L"Run: PostQueuedEvent: failed with exception: Win32 error: 0x00000008"));

    pauses.RunOut();
    poster.join();
    EXPECT_TRUE(WaitUntil([this] { return Fsm.CountQueuedEvents() == 0; }));
    EXPECT_EQ(Outcome(Post()), Status::Processed);
    EXPECT_THAT(Numbers, ElementsAre(1));
}

TEST_F(ActiveFsm, WhenThePoolRefusesAnAwaitedEventFailsAtOnceAndIsNeverHandled)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    const auto refused = Post([this] { Numbers.push_back(1); });
    ASSERT_TRUE(refused->Wait(0));
    ASSERT_EQ(refused->GetStatus(), Status::Failed);
    EXPECT_EQ(ThrownCode([&] { std::rethrow_exception(refused->GetException()); }), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THAT(Fsm.TakeLog(), ElementsAre(L"Run: PostQueuedEvent: failed with exception: Win32 error: 0x00000008",
                                           L"Run: PostQueuedEvent: evt: Ping failed: no work item can run it"));

    PostNumber(2);
    EXPECT_EQ(Outcome(Post()), Status::Processed);
    EXPECT_THAT(Numbers, ElementsAre(2));
}

// A stop ends the poster's pause, and discards the event.
TEST_F(ActiveFsm, WhenThePoolRefusesStopStillReturnsAndSoDoesThePoster)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    const standin::posix::HeldTimeouts pauses(20);
    std::thread poster([this] { PostNumber(1); });
    ASSERT_TRUE(WaitUntil([&] { return pauses.Count() == 1; }));
    Fsm.StopActivity();
    poster.join();
    EXPECT_EQ(Fsm.CountQueuedEvents(), 0U);
    EXPECT_TRUE(Numbers.empty());
}

TEST_F(ActiveFsm, WhenTheCounterCannotBeReadTheNextPostTriesAgain)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::WaitForSingleObject, ERROR_ACCESS_DENIED);
    PostNumber(1);
    std::vector<std::wstring> log;
    ASSERT_TRUE(WaitUntil([&] { return !(log = Fsm.TakeLog()).empty(); }));
    EXPECT_THAT(log, ElementsAre(L"Run: ActiveWorkItem::Execute: failed with exception: Win32 error: 0x00000005"));

    EXPECT_EQ(Outcome(Post()), Status::Processed);
    EXPECT_THAT(Numbers, ElementsAre(1));
}

TEST_F(ActiveFsm, StopThrowsWhenItCannotWaitButStillTakesEffect)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    FailOnce(Call::WaitForSingleObject, ERROR_ACCESS_DENIED);
    EXPECT_EQ(ThrownCode([this] { Fsm.StopActivity(); }), ERROR_ACCESS_DENIED);
    EXPECT_THAT(Fsm.TakeLog(), ElementsAre(L"Run: StopActivity:WaitForSingleObject: failed with last error: 5"));
    EXPECT_EQ(Outcome(Post()), Status::Discarded);
}

} // namespace
