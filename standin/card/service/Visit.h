#pragma once

#include "standin/card/Serving.h"
#include "standin/card/service/Machine.h"

#include <span>

namespace standin::service
{

// For the log, where a null pointer reads as nothing.
inline DWORD ValueOf(const DWORD* length)
{
    return length ? *length : 0;
}

// One WinSCard call on its way through the service. It holds the machine's lock except while it waits.
class Visit
{
public:
    // Logs the call, applies the test's rules to it and runs its body, which succeeds unless it throws a refusal.
    static LONG Run(Call call, const std::function<void(Visit&)>& body) noexcept;

    Machine* operator->() const { return &State; }

    // Each refuses what is unknown or dates from before a stop. A reference lasts until the next wait.
    Context& ValidContext(SCARDCONTEXT context) const;
    Connection& ValidConnection(SCARDHANDLE handle) const;
    std::shared_ptr<Slot> KnownSlot(const wchar_t* reader) const;

    // For the calls that can do without a context.
    void CheckOptionalContext(SCARDCONTEXT context) const;

    // Also refuses a handle whose reader or card has gone, or whose card was reset.
    Connection& UsableConnection(SCARDHANDLE handle) const;

    // Waits until the card is free for this handle. The check runs first and after every change, and may refuse.
    void AwaitCard(Slot& slot, SCARDHANDLE handle, const std::function<void()>& check);
    Connection& AwaitCard(SCARDHANDLE handle);
    bool AwaitChange(const Deadline& deadline) { return State.AwaitChange(Guard, Record->Function, deadline); }

    // Lets the card answer, while other cards go on working.
    Bytes Exchange(const std::shared_ptr<Slot>& slot, ByteSpan command);

    // Makes the value of a new context or card handle.
    std::uint64_t Open() { return Record->Opened = State.NextHandle(); }

    // Hands data out as WinSCard does: without a buffer only its length, and in a new one for SCARD_AUTOALLOCATE.
    template <class Items>
    void Deliver(const Items& items, typename Items::value_type* buffer, DWORD* length)
    {
        Deliver(std::as_bytes(std::span(items)), sizeof(items[0]), buffer, length);
    }

    // The length to report for that many items.
    DWORD Reported(std::size_t length) const { return static_cast<DWORD>(length) + Excess; }

private:
    explicit Visit(Call call);

    void PassTraps(Hold::Moment moment);
    void Deliver(std::span<const std::byte> data, std::size_t itemSize, void* buffer, DWORD* length);

    Machine& State = Machine::Get();
    Lock Guard{State.Mutex};
    std::shared_ptr<Call> Record;
    DWORD Excess = 0;
};

} // namespace standin::service
