/*
 * Makes threads that may start suspended and can be waited for through a handle. CreateThread
 * starts two: one executes Run, which waits for the suspend count to reach 0 and calls the
 * routine, and the other executes SignalAfter, which joins the first and then signals the object.
 * Both share ownership of the Thread, so it outlives a handle that is closed early.
 */
#include "standin/posix/Waitable.h"

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

using namespace standin::posix;

namespace
{

constexpr DWORD kNoSuspendCount = 0xFFFFFFFF;

thread_local DWORD CurrentThreadId = 0;

class Thread;
// Null on the threads that CreateThread did not make.
thread_local Thread* CurrentThread = nullptr;

DWORD NewThreadId()
{
    static std::atomic<DWORD> next{4};
    // Ids go 4, 8, 12 and so on; 0 in CurrentThreadId means that none has been given yet. Relaxed
    // order is enough, as the ids only have to differ.
    return next.fetch_add(4, std::memory_order_relaxed);
}

// Signalled once it has ended altogether, as on Windows: its routine's library may then be unloaded, and other
// libraries have freed what they kept for the thread. Only a join tells that moment, so a second thread waits for it.
class Thread : public Waitable
{
public:
    explicit Thread(bool suspended) : SuspendCount(suspended ? 1 : 0) {}

    // The thread's own work is the platform's, all but the routine.
    void Run(LPTHREAD_START_ROUTINE routine, void* parameter)
    {
        const PlatformCall platform;
        CurrentThreadId = Id;
        CurrentThread = this;
        IsCountedThread = true;
        std::unique_lock lock(Mutex);
        // Testing the count makes a resume that came before this wait take effect, and sends the
        // thread back to waiting after a spurious wake.
        Resumed.wait(lock, [this] { return SuspendCount == 0; });
        // The routine must run without the lock, which Suspend and Resume also take.
        lock.unlock();
        const CallerCode caller;
        routine(parameter);
    }

    void SignalAfter(std::thread running)
    {
        running.join();
        const std::lock_guard lock(Mutex);
        Ended = true;
        ReleaseWaiters();
        // Comes last, so that the thread counts as busy until its waiters have been released.
        RemoveBusyThread();
    }

    DWORD Suspend()
    {
        const std::lock_guard lock(Mutex);
        // Works only while the thread is still held back before its routine. One created suspended
        // has a count of 1: this returns 1 and leaves 2, after which two calls of Resume return 2
        // and 1 and let it go.
        return SuspendCount == 0 ? Fail(ERROR_NOT_SUPPORTED, kNoSuspendCount) : SuspendCount++;
    }

    DWORD Resume()
    {
        const std::lock_guard lock(Mutex);
        // May precede the decrement because the lock is held until the return, so the woken thread
        // sees the new count.
        Resumed.notify_one();
        return SuspendCount == 0 ? 0 : SuspendCount--;
    }

    const DWORD Id = NewThreadId();

private:
    bool IsSignalled() const override { return Ended; }

    std::condition_variable Resumed;
    DWORD SuspendCount;
    bool Ended = false;
};

} // namespace

bool standin::posix::IsCreatedThread()
{
    return CurrentThread != nullptr;
}

bool standin::posix::IsCurrentThreadAwaited()
{
    return CurrentThread && CurrentThread->IsAwaited();
}

DWORD GetCurrentThreadId()
{
    if (CurrentThreadId == 0)
    {
        CurrentThreadId = NewThreadId();
    }
    return CurrentThreadId;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES* /*security*/, SIZE_T /*stackSize*/, LPTHREAD_START_ROUTINE routine,
                    void* parameter, DWORD flags, DWORD* id)
{
    const PlatformCall platform;
    if (!routine || (flags & ~CREATE_SUSPENDED) != 0)
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    if (FailsNow(Call::CreateThread))
    {
        return nullptr;
    }

    const auto thread = std::make_shared<Thread>(flags == CREATE_SUSPENDED);
    // Written before the thread starts, so that the routine can already rely on it.
    if (id)
    {
        *id = thread->Id;
    }
    // Counted before the start, since a short routine could otherwise be taken off the count
    // before it was added.
    AddBusyThread();
    try
    {
        std::thread(&Thread::SignalAfter, thread, std::thread(&Thread::Run, thread, routine, parameter)).detach();
    }
    catch (const std::system_error&)
    {
        RemoveBusyThread();
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return OpenHandle(thread);
}

DWORD SuspendThread(HANDLE handle)
{
    const PlatformCall platform;
    const auto thread = FindObject<Thread>(handle);
    return thread ? thread->Suspend() : Fail(ERROR_INVALID_HANDLE, kNoSuspendCount);
}

DWORD ResumeThread(HANDLE handle)
{
    const PlatformCall platform;
    const auto thread = FindObject<Thread>(handle);
    if (!thread)
    {
        return Fail(ERROR_INVALID_HANDLE, kNoSuspendCount);
    }
    return FailsNow(Call::ResumeThread) ? kNoSuspendCount : thread->Resume();
}
