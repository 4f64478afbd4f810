#include "standin/card/service/Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace standin::service
{

void Slot::EndTransaction()
{
    TransactionOwner = 0;
    TransactionDepth = 0;
}

Machine& Machine::Get()
{
    static auto* const machine = new Machine;
    return *machine;
}

std::shared_ptr<Slot> Machine::FindSlot(const std::wstring& reader) const
{
    const auto found = std::ranges::find_if(Slots, [&](const auto& slot) { return slot->Device.Name == reader; });
    return found == Slots.end() ? nullptr : *found;
}

OpenCounts Machine::CountOpen() const
{
    OpenCounts open;
    open.Contexts = Contexts.size();
    open.Handles = std::ranges::count_if(Connections, [](const auto& entry) { return !entry.second.Stale; });
    open.Transactions = std::ranges::count_if(Slots, [](const auto& slot) {
        return slot->TransactionOwner != 0 && slot->TransactionOwner != kForeignHandle;
    });
    open.Allocations = Allocations.size();
    open.StartedEvents = StartedEventReferences;
    return open;
}

void Machine::SetRunning(bool running)
{
    Running = running;
    if (!running)
    {
        for (auto& [handle, context] : Contexts)
        {
            context.Stale = true;
        }
        for (auto& [handle, connection] : Connections)
        {
            connection.Stale = true;
        }
        for (const auto& slot : Slots)
        {
            slot->EndTransaction();
        }
    }
    if (StartedEvent && !(running ? SetEvent(StartedEvent) : ResetEvent(StartedEvent)))
    {
        Abort("somebody closed the started event");
    }
    Changed();
}

void Machine::Changed()
{
    ++Changes;
    Blocked.clear();
    Change.notify_all();
    Progress.notify_all();
}

bool Machine::AwaitChange(Lock& lock, Api function, const Deadline& deadline)
{
    ++Blocked[function];
    Progress.notify_all();

    const auto changed = [this, seen = Changes] { return Changes != seen; };
    if (!deadline)
    {
        Change.wait(lock, changed);
    }
    else if (!Change.wait_until(lock, *deadline, changed))
    {
        --Blocked[function];
        return false;
    }
    return true;
}

void Abort(const char* mistake) noexcept
{
    std::fprintf(stderr, "Simulated smart-card service: %s\n", mistake);
    std::abort();
}

} // namespace standin::service
