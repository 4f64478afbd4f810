#pragma once

#include "base/Sync.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

struct Medians
{
    double First;
    double Second;
};

// The median duration of each action, in microseconds. They take turns in blocks of that many runs, so that a change
// in the machine's load falls on both alike.
Medians MeasureSideBySide(const std::function<void()>& first, const std::function<void()>& second, std::size_t blocks,
                          std::size_t runsPerBlock);

std::size_t ResidentKibibytes();

// The C runtime's heap, in bytes: what its blocks in use hold, and the free space that it keeps for later blocks.
struct HeapUse
{
    std::size_t InUse;
    std::size_t Free;
};

HeapUse MeasureHeap();

// Passes a token from the caller through four threads and back: the least that any design with as many hand-overs
// could cost.
class SemaphoreRelay
{
public:
    SemaphoreRelay();
    ~SemaphoreRelay();

    void RoundTrip();

private:
    static constexpr std::size_t kThreads = 4;

    // Thread i waits on semaphore i and releases the next; the caller waits on the last.
    std::array<lumo::Semaphore, kThreads + 1> Tokens;
    std::array<std::thread, kThreads> Threads;
    std::atomic<bool> Ending{false};
};
