#include "standin/posix/Waitable.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

namespace standin::posix
{
namespace
{

// Relaxed, or ThreadSanitizer would take it as ordering all threads.
std::atomic<std::size_t> BusyThreads = 0;
std::atomic<std::size_t> SatisfiedWaits = 0;

} // namespace

void AddBusyThread()
{
    BusyThreads.fetch_add(1, std::memory_order_relaxed);
}

void RemoveBusyThread()
{
    BusyThreads.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t CountBusyThreads()
{
    return BusyThreads.load(std::memory_order_relaxed);
}

std::size_t CountSatisfiedWaits()
{
    return SatisfiedWaits.load(std::memory_order_relaxed);
}

// One wait of one thread. The first of its objects to be signalled decides it, or else the time-out does.
class Waitable::Waiter
{
public:
    // False when it was decided already. The caller holds the lock of an object that the thread has yet to leave, or
    // that of the held waits while this one is among them.
    bool Decide(DWORD result)
    {
        {
            const std::lock_guard lock(Mutex);
            if (Result)
            {
                return false;
            }
            Result = result;
            WakeUp();
        }
        Decided.notify_one();
        return true;
    }

    DWORD Await(DWORD milliseconds)
    {
        const HeldWait held(*this, milliseconds);
        std::unique_lock lock(Mutex);
        const auto isDecided = [this] { return Result.has_value(); };
        if (IsCountedThread && !Result && milliseconds != 0)
        {
            Resting = true;
            RemoveBusyThread();
        }
        if (milliseconds == INFINITE || held.IsHeld())
        {
            Decided.wait(lock, isDecided);
        }
        else if (milliseconds != 0)
        {
            Decided.wait_for(lock, std::chrono::milliseconds(milliseconds), isDecided);
        }
        Result = Result.value_or(WAIT_TIMEOUT);
        WakeUp();
        return *Result;
    }

private:
    // Enters the wait in the held ones when its time-out is held, and takes it out again. Outside the waiter's lock,
    // which RunOutHeldWaits takes under that of the held waits.
    class HeldWait
    {
    public:
        HeldWait(Waiter& waiter, DWORD milliseconds);
        HeldWait(const HeldWait&) = delete;
        HeldWait& operator=(const HeldWait&) = delete;
        ~HeldWait();

        bool IsHeld() const { return Held; }

    private:
        Waiter& Owner;
        bool Held = false;
    };

    void WakeUp()
    {
        if (std::exchange(Resting, false))
        {
            AddBusyThread();
        }
    }

    std::mutex Mutex;
    std::condition_variable Decided;
    std::optional<DWORD> Result;
    bool Resting = false;
};

// The waits whose time-out a test holds. A wait that has been run out is no longer among them.
struct Waitable::HeldWaits
{
    std::mutex Mutex;
    std::atomic<DWORD> Milliseconds = 0; // Read first without the lock, so that other waits never take it.
    std::vector<Waiter*> Waiters;
};

Waitable::Waiter::HeldWait::HeldWait(Waiter& waiter, DWORD milliseconds) : Owner(waiter)
{
    auto& held = Immortal<HeldWaits>();
    if (milliseconds == 0 || milliseconds == INFINITE || milliseconds != held.Milliseconds.load())
    {
        return;
    }
    const QuietLock lock(held.Mutex);
    Held = milliseconds == held.Milliseconds.load();
    if (Held)
    {
        held.Waiters.push_back(&Owner);
    }
}

Waitable::Waiter::HeldWait::~HeldWait()
{
    if (Held)
    {
        auto& held = Immortal<HeldWaits>();
        const QuietLock lock(held.Mutex);
        std::erase(held.Waiters, &Owner);
    }
}

void Waitable::HoldTimeouts(DWORD milliseconds)
{
    auto& held = Immortal<HeldWaits>();
    const QuietLock lock(held.Mutex);
    held.Milliseconds.store(milliseconds);
}

std::size_t Waitable::CountHeldWaits()
{
    auto& held = Immortal<HeldWaits>();
    const QuietLock lock(held.Mutex);
    return held.Waiters.size();
}

void Waitable::RunOutHeldWaits()
{
    auto& held = Immortal<HeldWaits>();
    const QuietLock lock(held.Mutex);
    for (Waiter* waiter : std::exchange(held.Waiters, {}))
    {
        waiter->Decide(WAIT_TIMEOUT);
    }
}

HeldTimeouts::HeldTimeouts(DWORD milliseconds)
{
    Waitable::HoldTimeouts(milliseconds);
}

HeldTimeouts::~HeldTimeouts()
{
    Waitable::HoldTimeouts(0);
    Waitable::RunOutHeldWaits();
}

std::size_t HeldTimeouts::Count() const
{
    return Waitable::CountHeldWaits();
}

void HeldTimeouts::RunOut()
{
    Waitable::RunOutHeldWaits();
}

DWORD Waitable::WaitForAny(std::span<const std::shared_ptr<Waitable>> objects, DWORD milliseconds)
{
    Waiter waiter;
    DWORD entered = 0;
    for (; entered < objects.size(); ++entered)
    {
        Waitable& object = *objects[entered];
        const std::lock_guard lock(object.Mutex);
        if (object.IsSignalled())
        {
            if (waiter.Decide(entered))
            {
                object.OnWaitSatisfied();
            }
            break;
        }
        object.Waiters.push_back({&waiter, entered});
    }

    const DWORD result = waiter.Await(milliseconds);
    for (const std::shared_ptr<Waitable>& object : objects.first(entered))
    {
        const std::lock_guard lock(object->Mutex);
        std::erase_if(object->Waiters, [&](const Entry& entry) { return entry.Thread == &waiter; });
    }
    if (result != WAIT_TIMEOUT)
    {
        SatisfiedWaits.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

bool Waitable::IsAwaited()
{
    const std::lock_guard lock(Mutex);
    return !Waiters.empty();
}

void Waitable::ReleaseWaiters()
{
    for (const Entry& entry : Waiters)
    {
        if (IsSignalled() && entry.Thread->Decide(entry.Index))
        {
            OnWaitSatisfied();
        }
    }
}

} // namespace standin::posix

using namespace standin::posix;

BOOL CloseHandle(HANDLE handle)
{
    const PlatformCall platform;
    return FindObject<Waitable>(handle) && EraseHandle(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    const PlatformCall platform;
    if (FailsNow(Call::WaitForSingleObject))
    {
        return WAIT_FAILED;
    }
    const auto object = FindObject<Waitable>(handle);
    return object ? Waitable::WaitForAny({&object, 1}, milliseconds) : Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitForAll, DWORD milliseconds)
{
    const PlatformCall platform;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
    {
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    if (waitForAll)
    {
        return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    }
    std::vector<std::shared_ptr<Waitable>> objects(count);
    for (DWORD i = 0; i < count; ++i)
    {
        objects[i] = FindObject<Waitable>(handles[i]);
        if (!objects[i])
        {
            return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        }
    }
    return Waitable::WaitForAny(objects, milliseconds);
}
