#pragma once

#include "base/Sync.h"

#include <atomic>
#include <cstdint>
#include <exception>

namespace lumo
{

// What a state machine is fed with.
class Event : public Object
{
public:
    static constexpr std::uint32_t kTypeId = 10003;

    std::uint32_t GetTypeId() const override { return kTypeId; }
    void Print(std::wostream& out) const override;

    // Selects the transition.
    virtual std::uint32_t GetId() const = 0;
    virtual const wchar_t* GetName() const = 0;
};

using EventSp = RefPtr<Event>;

// An event whose poster can wait until the machine is done with it.
class WaitableEvent : public Event
{
public:
    static constexpr std::uint32_t kTypeId = 10004;

    enum class Status : std::uint32_t
    {
        Processed = 0,
        Pending = 1,
        Discarded = 2,
        Failed = 3,
    };

    std::uint32_t GetTypeId() const override { return kTypeId; }

    bool Wait(std::uint32_t milliseconds) const { return Done.Wait(milliseconds); }

    // Said by a poster that must know whether the machine takes the event, before it posts it: one that waits for it,
    // or one that would hand it on again. Only such an event fails at once when no work item can be started for it; any
    // other stays queued until a later post starts one.
    void ExpectWaiter() noexcept { Awaited = true; }
    bool IsAwaited() const noexcept { return Awaited; }
    Status GetStatus() const noexcept { return CurrentStatus; }

    // What the handler threw; to be read once the status is Failed.
    std::exception_ptr GetException() const noexcept { return Exception; }
    void SetException(std::exception_ptr exception) noexcept { Exception = std::move(exception); }

    // Gives the event its final status and releases whoever waits.
    void Complete(Status status);

    // The event as a waitable one; null if it is of the plain kind.
    static WaitableEvent* From(Event& event) noexcept;

private:
    SyncEvent Done;
    std::atomic<Status> CurrentStatus{Status::Pending};
    bool Awaited = false;
    std::exception_ptr Exception;
};

} // namespace lumo
