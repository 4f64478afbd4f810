#pragma once

#include "standin/Patience.h"

#include <chrono>
#include <string>
#include <thread>

// Where a test waits, for the account of patience. Clang 14 has no std::source_location with libstdc++ 12.
struct WaitSite
{
    static WaitSite Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) { return {file, line}; }

    std::string Describe() const { return std::string("the wait at ") + File + ":" + std::to_string(Line); }

    const char* File;
    int Line;
};

// Polls, for what comes only after much work, such as a flood of packets, and so takes the longer the busier the
// machine is. The patience starts again whenever the progress, a count that changes while that work goes on, has
// changed.
// False when the patience ran out.
template <class Predicate, class Progress>
[[nodiscard]] bool WaitUntilWhileProgressing(Predicate holds, Progress progress, WaitSite where = WaitSite::Here())
{
    auto deadline = standin::Patience::Deadline();
    auto reached = progress();
    while (!holds())
    {
        if (const auto now = progress(); now != reached)
        {
            reached = now;
            deadline = standin::Patience::Deadline();
        }
        else if (std::chrono::steady_clock::now() > deadline)
        {
            standin::Patience::Spend(where.Describe());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls, for the few things that signal nothing, such as a library being unloaded. False when the patience ran out.
template <class Predicate>
[[nodiscard]] bool WaitUntil(Predicate holds, WaitSite where = WaitSite::Here())
{
    return WaitUntilWhileProgressing(
        holds, [] { return 0; }, where);
}
