/*
 * Provides events, semaphores and critical sections. The first two are Waitable objects behind
 * handles: a change takes the object's mutex, updates the state and then calls ReleaseWaiters,
 * while IsSignalled and OnWaitSatisfied say when a wait may end and what it uses up. Critical
 * sections have no handle; each wraps a recursive pthread mutex, and an error from it ends the
 * process.
 */
#include "standin/posix/Waitable.h"

#include <cstdio>
#include <cstdlib>

using namespace standin::posix;

namespace
{

class Event : public Waitable
{
public:
    Event(bool manualReset, bool signalled) : ManualReset(manualReset), Signalled(signalled) {}

    void Assign(bool signalled)
    {
        const std::lock_guard lock(Mutex);
        // The new state must be in place before ReleaseWaiters, and under the same lock, so that
        // waiters are judged by it.
        Signalled = signalled;
        ReleaseWaiters();
    }

private:
    bool IsSignalled() const override { return Signalled; }
    // A manual-reset event stays signalled until it is reset; any other goes back to unsignalled
    // once a wait has been satisfied.
    void OnWaitSatisfied() override { Signalled = ManualReset; }

    const bool ManualReset;
    bool Signalled;
};

class Semaphore : public Waitable
{
public:
    Semaphore(LONG count, LONG maximum) : Count(count), Maximum(maximum) {}

    bool Release(LONG count, LONG* previousCount)
    {
        const std::lock_guard lock(Mutex);
        // Subtracts because Count + count could overflow, whereas Count stays between 0 and
        // Maximum. With a maximum of 5 and a count of 3, releasing 2 is accepted; releasing 3 is
        // refused and changes neither the count nor *previousCount.
        if (count > Maximum - Count)
        {
            return false;
        }
        if (previousCount)
        {
            *previousCount = Count;
        }
        Count += count;
        ReleaseWaiters();
        return true;
    }

private:
    bool IsSignalled() const override { return Count > 0; }
    void OnWaitSatisfied() override { --Count; }

    LONG Count;
    const LONG Maximum;
};

BOOL AssignEvent(HANDLE handle, bool signalled)
{
    const auto event = FindObject<Event>(handle);
    if (!event)
    {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    event->Assign(signalled);
    return TRUE;
}

// Windows does not report a misused critical section; it hangs or corrupts memory later.
void AbortOnMisuse(int error, const char* call)
{
    if (error != 0)
    {
        // The pthread functions return their error and do not set errno, so the text is made from
        // the result.
        std::fprintf(stderr, "%s: %s\n", call, std::strerror(error));
        std::abort();
    }
}

} // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section)
{
    const PlatformCall platform;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread may enter a critical section that it already owns, and must leave it as often. This
    // type also reports an unlock by a thread that is not the owner, which AbortOnMisuse then
    // catches.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    AbortOnMisuse(pthread_mutex_init(&section->Mutex, &attributes), __func__);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CRITICAL_SECTION* section)
{
    const PlatformCall platform;
    AbortOnMisuse(pthread_mutex_destroy(&section->Mutex), __func__);
}

void EnterCriticalSection(CRITICAL_SECTION* section)
{
    const PlatformCall platform;
    AbortOnMisuse(pthread_mutex_lock(&section->Mutex), __func__);
}

void LeaveCriticalSection(CRITICAL_SECTION* section)
{
    const PlatformCall platform;
    AbortOnMisuse(pthread_mutex_unlock(&section->Mutex), __func__);
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* /*security*/, BOOL manualReset, BOOL signalled, const wchar_t* name)
{
    const PlatformCall platform;
    if (name)
    {
        return Fail(ERROR_NOT_SUPPORTED, nullptr);
    }
    return FailsNow(Call::CreateEvent) ? nullptr : OpenHandle(std::make_shared<Event>(manualReset, signalled));
}

BOOL SetEvent(HANDLE handle)
{
    const PlatformCall platform;
    return AssignEvent(handle, true);
}

BOOL ResetEvent(HANDLE handle)
{
    const PlatformCall platform;
    return AssignEvent(handle, false);
}

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* /*security*/, LONG initialCount, LONG maximumCount, const wchar_t* name)
{
    const PlatformCall platform;
    // Establishes the range of 0 to the maximum on which Semaphore::Release relies.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
    {
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    if (name)
    {
        return Fail(ERROR_NOT_SUPPORTED, nullptr);
    }
    return FailsNow(Call::CreateSemaphore) ? nullptr
                                           : OpenHandle(std::make_shared<Semaphore>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE handle, LONG count, LONG* previousCount)
{
    const PlatformCall platform;
    const auto semaphore = FindObject<Semaphore>(handle);
    if (!semaphore)
    {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (count <= 0)
    {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Asked after the arguments have been checked, so that a bad call gets its own error.
    if (FailsNow(Call::ReleaseSemaphore))
    {
        return FALSE;
    }
    return semaphore->Release(count, previousCount) ? TRUE : Fail(ERROR_TOO_MANY_POSTS, FALSE);
}
