#pragma once

#include <chrono>
#include <thread>

// How long a test waits for what is bound to happen. Only a failing test takes that long.
inline constexpr std::chrono::milliseconds kTestDeadline{30'000};

// Polls, for the few things that signal nothing, such as a library being unloaded. False when the deadline passed.
template <class Predicate>
[[nodiscard]] bool WaitUntil(Predicate holds)
{
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (!holds())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
