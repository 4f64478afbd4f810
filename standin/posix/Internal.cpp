#include "standin/posix/Internal.h"

#include <array>
#include <atomic>

// ThreadSanitizer's annotations; null in any other program.
extern "C"
{
[[gnu::weak, gnu::visibility("default")]] void AnnotateIgnoreSyncBegin(const char* file, int line);
[[gnu::weak, gnu::visibility("default")]] void AnnotateIgnoreSyncEnd(const char* file, int line);
[[gnu::weak, gnu::visibility("default")]] void AnnotateIgnoreWritesBegin(const char* file, int line); // Reads too.
[[gnu::weak, gnu::visibility("default")]] void AnnotateIgnoreWritesEnd(const char* file, int line);
}

namespace standin::posix
{
namespace
{

struct PlannedFailure
{
    std::atomic<unsigned> Countdown{0}; // The call that takes it to zero fails.
    std::atomic<DWORD> Error{0};
};

std::array<PlannedFailure, static_cast<std::size_t>(Call::Count)> PlannedFailures;

} // namespace

void FailOnce(Call call, DWORD error, unsigned after)
{
    PlannedFailure& failure = PlannedFailures.at(static_cast<std::size_t>(call));
    failure.Error = error;
    failure.Countdown = after + 1;
}

bool CancelFailures()
{
    bool any = false;
    for (PlannedFailure& failure : PlannedFailures)
    {
        any |= failure.Countdown.exchange(0) != 0;
    }
    return any;
}

bool FailsNow(Call call)
{
    PlannedFailure& failure = PlannedFailures[static_cast<std::size_t>(call)];
    unsigned left = failure.Countdown.load(std::memory_order_relaxed);
    while (left != 0 && !failure.Countdown.compare_exchange_weak(left, left - 1))
    {
    }
    return left == 1 && Fail(failure.Error, true);
}

QuietLock::QuietLock(std::mutex& mutex) : Mutex(mutex)
{
    if (AnnotateIgnoreSyncBegin)
    {
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    Mutex.lock();
}

QuietLock::~QuietLock()
{
    Mutex.unlock();
    if (AnnotateIgnoreSyncEnd)
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
    }
}

} // namespace standin::posix
