#include "tools/bench/Measuring.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <psapi.h>

// msvcrt.dll exports it, but MinGW's headers do not declare it.
extern "C" __declspec(dllimport) intptr_t __cdecl _get_heap_handle();
#else
#include <fstream>
#include <malloc.h>
#include <unistd.h>
#endif

namespace
{

void Sample(const std::function<void()>& action, std::size_t runs, std::vector<double>& samples)
{
    using Clock = std::chrono::steady_clock;
    for (std::size_t i = 0; i < runs; ++i)
    {
        const Clock::time_point start = Clock::now();
        action();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

double MedianOf(std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

Medians MeasureSideBySide(const std::function<void()>& first, const std::function<void()>& second, std::size_t blocks,
                          std::size_t runsPerBlock)
{
    std::vector<double> firstSamples;
    std::vector<double> secondSamples;
    for (std::size_t block = 0; block < blocks; ++block)
    {
        Sample(first, runsPerBlock, firstSamples);
        Sample(second, runsPerBlock, secondSamples);
    }
    return {MedianOf(firstSamples), MedianOf(secondSamples)};
}

std::size_t ResidentKibibytes()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
    {
        return counters.WorkingSetSize / 1024;
    }
#else
    std::size_t totalPages = 0;
    if (std::size_t residentPages = 0; std::ifstream("/proc/self/statm") >> totalPages >> residentPages)
    {
        return residentPages * sysconf(_SC_PAGESIZE) / 1024;
    }
#endif
    throw std::runtime_error("The size of the process cannot be read");
}

HeapUse MeasureHeap()
{
    HeapUse use{};
#ifdef _WIN32
    const auto heap = reinterpret_cast<HANDLE>(_get_heap_handle());
    if (!HeapLock(heap))
    {
        throw std::runtime_error("The heap cannot be locked");
    }
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry))
    {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
        {
            use.InUse += entry.cbData;
        }
        else if ((entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)) == 0)
        {
            use.Free += entry.cbData;
        }
    }
    HeapUnlock(heap);
#else
    const struct mallinfo2 info = mallinfo2();
    use.InUse = info.uordblks + info.hblkhd;
    use.Free = info.fordblks;
#endif
    return use;
}

SemaphoreRelay::SemaphoreRelay()
{
    for (std::size_t i = 0; i < kThreads; ++i)
    {
        Threads[i] = std::thread([this, i] {
            for (bool ending = false; !ending;)
            {
                Tokens[i].Wait(INFINITE);
                ending = Ending;
                Tokens[i + 1].Release();
            }
        });
    }
}

SemaphoreRelay::~SemaphoreRelay()
{
    Ending = true;
    RoundTrip();
    for (std::thread& thread : Threads)
    {
        thread.join();
    }
}

void SemaphoreRelay::RoundTrip()
{
    Tokens.front().Release();
    Tokens.back().Wait(INFINITE);
}
