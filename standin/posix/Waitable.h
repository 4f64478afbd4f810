#pragma once

#include "standin/posix/Handles.h"

#include <span>
#include <vector>

namespace standin::posix
{

// An object that threads wait for. A signal is handed straight to a waiter, oldest first, and wakes nobody else.
class Waitable : public KernelObject
{
public:
    // The index of the first object that is or becomes signalled, or WAIT_TIMEOUT.
    static DWORD WaitForAny(std::span<const std::shared_ptr<Waitable>> objects, DWORD milliseconds);

    // For HeldTimeouts. Waits of that time-out last until they are run out; 0 lets them run out on the clock again.
    static void HoldTimeouts(DWORD milliseconds);
    static std::size_t CountHeldWaits();
    static void RunOutHeldWaits();

    // Whether a thread waits for this object now.
    bool IsAwaited();

protected:
    // These three are called with the mutex held.
    virtual bool IsSignalled() const = 0;
    virtual void OnWaitSatisfied() {}
    void ReleaseWaiters();

    std::mutex Mutex;

private:
    class Waiter;
    struct HeldWaits;

    struct Entry
    {
        Waiter* Thread;
        DWORD Index; // Of this object among those that the thread waits for.
    };

    std::vector<Entry> Waiters;
};

} // namespace standin::posix
