#pragma once

#include "base/GenericFsm.h"
#include "base/ThreadPool.h"
#include "base/Win32Error.h"

#include <deque>

namespace lumo
{

// A state machine that runs by itself. Any thread posts events; one work item on the system thread pool hands them
// to the handlers one at a time, with no lock held. Owner is reference-counted and has the machine as a member.
template <class Owner>
class GenericTpActiveFsm : public GenericFsm<Owner>
{
public:
    void ProcessEvent(Event& /*event*/, bool /*ignoreExceptions*/) final
    {
        this->LogError("ProcessEvent: should not be used directly from a TpActiveFsm heir => do nothing");
    }

    // Never runs a handler itself. An event that cannot be queued is discarded, which releases its waiter. One that has
    // a waiter fails when no work item can be started for it: the waiter could otherwise block until some later post
    // happens to start one. Any other event stays queued, so that no report is lost, and its poster tries again to
    // start a work item after a pause until one runs or the machine stops: no later post may come, as when the service
    // has stopped and the server waits to hear of it.
    // True when the event is queued; false when it was discarded or failed, which the poster may want to make up for.
    bool PostQueuedEvent(const EventSp& event, bool highPriority = false)
    {
        this->LogEntry("PostQueuedEvent: entry evt: %S high priority: %s", event->GetName(),
                       highPriority ? "true" : "false");
        bool queued = false;
        bool stranded = false;
        {
            CriticalSectionLock lock(this->Lock);
            if (StopRequested)
            {
                this->LogInfo("PostQueuedEvent: stop activity requested => do not process evt: %S", event->GetName());
                Complete(*event, Status::Discarded);
            }
            else if (const std::exception_ptr refused = StartWorkItemIfNone(); refused && IsAwaited(*event))
            {
                this->LogError("PostQueuedEvent: evt: %S failed: no work item can run it", event->GetName());
                Complete(*event, Status::Failed, refused);
            }
            else
            {
                // A new work item waits for the lock that we hold, so it finds this event.
                queued = Append(event, highPriority ? HighPriorityQueue : NormalQueue);
                stranded = queued && refused;
            }
        }
        while (stranded)
        {
            Stopping.Wait(kRetryPause);
            CriticalSectionLock lock(this->Lock);
            stranded = !StopRequested && StartWorkItemIfNone();
        }
        this->LogExit("PostQueuedEvent: exit");
        return queued;
    }

    // Once it is, every post is refused.
    bool IsStopRequested()
    {
        CriticalSectionLock lock(this->Lock);
        return StopRequested;
    }

    // There is room for Semaphore::kMaximumCount.
    std::size_t CountQueuedEvents()
    {
        CriticalSectionLock lock(this->Lock);
        return HighPriorityQueue.size() + NormalQueue.size();
    }

    // Waits for the running handler, if any, and discards all other events, now and later. Not for a handler to call.
    void StopActivity()
    {
        this->LogEntry("StopActivity: entry");
        {
            CriticalSectionLock lock(this->Lock);
            StopRequested = true;
        }
        Stopping.Set();
        WaitUntilIdle();
        {
            CriticalSectionLock lock(this->Lock);
            while (!HighPriorityQueue.empty() || !NormalQueue.empty())
            {
                Complete(*GetQueuedEvent(INFINITE), Status::Discarded);
            }
        }
        this->LogExit("StopActivity: exit");
    }

protected:
    using GenericFsm<Owner>::GenericFsm;

    // These two are called with the lock held, so that the counter and the queues change together.
    EventSp GetQueuedEventIfAny() { return Take("GetQueuedEventIfAny", 0, "evt not available => return EventSp(0)"); }
    EventSp GetQueuedEvent(std::uint32_t milliseconds)
    {
        return Take("GetQueuedEvent", milliseconds, "timeout => return null");
    }

private:
    using Status = WaitableEvent::Status;
    using Queue = std::deque<EventSp>;

    // Its reference to the owner keeps the machine alive for as long as it runs.
    class ActiveWorkItem : public WorkItem
    {
    public:
        explicit ActiveWorkItem(GenericTpActiveFsm& machine) : Machine(machine), MachineOwner(&machine.GetOwner()) {}

        void Execute() override
        {
            Machine.LogEntry("ActiveWorkItem::Execute: entry");
            while (const EventSp event = Machine.NextEventOrIdle())
            {
                Machine.Handle(*event);
            }
            Machine.LogExit("ActiveWorkItem::Execute: exit");
        }

    private:
        GenericTpActiveFsm& Machine;
        RefPtr<Owner> MachineOwner;
    };

    static bool IsAwaited(Event& event) noexcept
    {
        const WaitableEvent* waitable = WaitableEvent::From(event);
        return waitable && waitable->IsAwaited();
    }

    static void Complete(Event& event, Status status, const std::exception_ptr& exception = nullptr)
    {
        if (WaitableEvent* waitable = WaitableEvent::From(event))
        {
            waitable->SetException(exception);
            waitable->Complete(status);
        }
    }

    // An event is either queued and counted or neither; one without a count would make StopActivity wait forever.
    bool Append(const EventSp& event, Queue& queue)
    {
        try
        {
            queue.push_back(event);
            ScopeExit takeBack([&queue] { queue.pop_back(); });
            EventCounter.Release();
            takeBack.Dismiss();
            return true;
        }
        catch (const std::exception& error)
        {
            this->LogError("PostQueuedEvent: cannot queue evt: %S: %s", event->GetName(), error.what());
            Complete(*event, Status::Discarded);
            return false;
        }
    }

    // Null when a work item runs. After a failure the queued events stay, and the next post tries again.
    std::exception_ptr StartWorkItemIfNone()
    {
        if (HasWorkItem)
        {
            return nullptr;
        }
        try
        {
            Idle.Reset();
            this->EnsureStates();
            Pool.QueueWorkItem(MakeRef<ActiveWorkItem>(*this));
            HasWorkItem = true;
            return nullptr;
        }
        catch (const std::exception& error)
        {
            this->LogError("PostQueuedEvent: failed with exception: %s", error.what());
            Idle.Set();
            return std::current_exception();
        }
    }

    EventSp Take(const char* operation, std::uint32_t milliseconds, const char* whenNone)
    {
        this->LogEntry("%s: entry", operation);
        if (!EventCounter.Wait(milliseconds))
        {
            this->LogExit("%s: exit - %s", operation, whenNone);
            return nullptr;
        }

        CriticalSectionLock lock(this->Lock);
        Queue& queue = HighPriorityQueue.empty() ? NormalQueue : HighPriorityQueue;
        if (queue.empty())
        {
            this->LogError(
                "%s: semaphore signaled but no events are present in high priority and normal priority queues",
                operation);
            throw Win32Error(ERROR_INTERNAL_ERROR);
        }
        EventSp event = std::move(queue.front());
        queue.pop_front();
        this->LogExit("%s: exit - retrieved queued evt: %S", operation, event->GetName());
        return event;
    }

    // Null when the work item is to end. The machine is then idle already, and the next post starts a new one.
    EventSp NextEventOrIdle()
    {
        CriticalSectionLock lock(this->Lock);
        try
        {
            if (!StopRequested)
            {
                if (EventSp event = GetQueuedEventIfAny())
                {
                    return event;
                }
                this->LogInfo("ActiveWorkItem::Execute:GetQueuedEventIfAny: evt is Null => stop active work item");
            }
        }
        catch (const std::exception& error)
        {
            this->LogError("ActiveWorkItem::Execute: failed with exception: %s", error.what());
        }
        HasWorkItem = false;
        Idle.Set();
        return nullptr;
    }

    void Handle(Event& event)
    {
        std::exception_ptr exception;
        try
        {
            this->DispatchEvent(event, /*ignoreExceptions=*/false);
        }
        catch (const std::exception& error)
        {
            this->LogError("ActiveWorkItem::Execute: failed with exception: %s", error.what());
            exception = std::current_exception();
        }
        Complete(event, exception ? Status::Failed : Status::Processed, exception);
    }

    void WaitUntilIdle()
    {
        switch (WaitForSingleObject(Idle.GetHandle(), INFINITE))
        {
        case WAIT_OBJECT_0:
            this->LogInfo("StopActivity:WaitForSingleObject: event is signaled");
            break;
        case WAIT_TIMEOUT:
            this->LogError("StopActivity:WaitForSingleObject: unexpected result: WAIT_TIMEOUT");
            throw Win32Error(ERROR_INTERNAL_ERROR);
        case WAIT_FAILED:
        {
            const DWORD code = GetLastError();
            this->LogError("StopActivity:WaitForSingleObject: failed with last error: %ld", static_cast<long>(code));
            throw Win32Error(code);
        }
        default:
            break;
        }
    }

    static constexpr std::uint32_t kRetryPause = 20; // Milliseconds.

    ThreadPool Pool;
    SyncEvent Idle{/*manualReset=*/true, /*signalled=*/true}; // Set while there is no work item.
    SyncEvent Stopping{/*manualReset=*/true};                 // Set once a stop is requested.
    Semaphore EventCounter;                                   // One count for each event in either queue.

    // Guarded by Lock.
    bool StopRequested = false;
    bool HasWorkItem = false;
    Queue HighPriorityQueue;
    Queue NormalQueue;
};

} // namespace lumo
