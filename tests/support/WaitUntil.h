#pragma once

#include "standin/Patience.h"

#include <chrono>
#include <thread>

// Polls, for the few things that signal nothing, such as a library being unloaded. False when the patience ran out.
template <class Predicate>
[[nodiscard]] bool WaitUntil(Predicate holds)
{
    const auto deadline = standin::Patience::Deadline();
    while (!holds())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            standin::Patience::Spend();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
