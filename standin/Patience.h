#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace standin
{

// How long a stand-in or a test waits for what is bound to happen. Only a failure takes that long.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Once one wait has run out of patience, something is broken, and waiting the whole time again at each later step
// would only run the program into its time limit. So from then on every wait checks its condition and gives up at
// once, and the failures that follow say so (tests/support/TestMain.cpp).
//
// The account is the program's, whichever library waits: each library has its own copy of this code, so it is kept in
// the process's environment. The name of the variable holds the process's identifier, so a child that inherits it
// does not take it for its own.
class Patience
{
public:
    static std::chrono::steady_clock::time_point Deadline()
    {
        return std::chrono::steady_clock::now() + (IsSpent() ? std::chrono::milliseconds(0) : kPatience);
    }

    static bool IsSpent() { return GetEnvironmentVariableA(VariableName().c_str(), nullptr, 0) != 0; }

    // Notes which wait ran out, such as "the answer to command 5", unless an earlier one did.
    static void Spend(std::string_view step)
    {
        if (!IsSpent())
        {
            const std::string text(step.empty() ? "a wait" : step);
            SetEnvironmentVariableA(VariableName().c_str(), text.c_str());
        }
    }

    // The wait that ran out first, or nothing while none has.
    static std::string FirstSpent()
    {
        const std::string name = VariableName();
        std::string step(GetEnvironmentVariableA(name.c_str(), nullptr, 0), '\0');
        step.resize(step.empty() ? 0
                                 : GetEnvironmentVariableA(name.c_str(), step.data(), static_cast<DWORD>(step.size())));
        return step;
    }

private:
    static std::string VariableName() { return "NIMO_TEST_PATIENCE_SPENT_" + std::to_string(GetCurrentProcessId()); }
};

// False when the condition still does not hold at the deadline.
template <class Condition>
[[nodiscard]] bool WaitPatiently(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Condition holds,
                                 std::string_view step)
{
    if (changed.wait_until(lock, Patience::Deadline(), holds))
    {
        return true;
    }
    Patience::Spend(step);
    return false;
}

} // namespace standin
