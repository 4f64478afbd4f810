#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace standin
{

// How long a stand-in or a test waits for what is bound to happen. Only a failure takes that long.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Once one wait has run out of patience, something is broken, and waiting the whole time again at each later step
// would only run the program into its time limit. So from then on every wait checks its condition and gives up at
// once. Each library keeps its own account, so a program spends its patience at most once per library.
class Patience
{
public:
    static std::chrono::steady_clock::time_point Deadline()
    {
        return std::chrono::steady_clock::now() + (IsSpent() ? std::chrono::milliseconds(0) : kPatience);
    }

    static bool IsSpent() { return Spent().load(std::memory_order_relaxed); }

    static void Spend() { Spent().store(true, std::memory_order_relaxed); }

private:
    static std::atomic<bool>& Spent()
    {
        static std::atomic<bool> spent{false};
        return spent;
    }
};

// False when the condition still does not hold at the deadline.
template <class Condition>
[[nodiscard]] bool WaitPatiently(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Condition holds)
{
    if (changed.wait_until(lock, Patience::Deadline(), holds))
    {
        return true;
    }
    Patience::Spend();
    return false;
}

} // namespace standin
