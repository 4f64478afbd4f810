#include "standin/card/service/Service.h"

#include "standin/Patience.h"
#include "standin/card/service/Machine.h"

#include <algorithm>

namespace standin::service
{
namespace
{

constexpr std::size_t kLongestAtr = 33;

// The machine, locked for a scope.
class Locked
{
public:
    Machine* operator->() const { return &State; }

    Slot& SlotOf(const std::wstring& reader) const
    {
        const auto slot = State.FindSlot(reader);
        if (!slot)
        {
            Abort("there is no such reader");
        }
        return *slot;
    }

    template <class Condition>
    bool WaitUntil(const char* step, const Condition& condition)
    {
        return WaitPatiently(State.Progress, Guard, condition, step);
    }

    // For clean-up between tests, which must not give up early because an earlier test did.
    template <class Condition>
    bool WaitUntilSettled(const Condition& condition)
    {
        return State.Progress.wait_for(Guard, kPatience, condition);
    }

private:
    Machine& State = Machine::Get();
    Lock Guard{State.Mutex};
};

void Insert(Slot& slot, Card card)
{
    if (slot.Inserted || card.Atr.size() > kLongestAtr)
    {
        Abort("the reader is occupied, or the ATR too long");
    }
    slot.Inserted = std::make_shared<const Card>(std::move(card));
    ++slot.Events;
}

// The caller drops the card outside the lock: the destructor of its attachment may call the service.
[[nodiscard]] std::shared_ptr<const Card> Eject(Slot& slot)
{
    ++slot.Events;
    slot.EndTransaction();
    return std::exchange(slot.Inserted, nullptr);
}

} // namespace

void Reset() noexcept
{
    std::vector<std::shared_ptr<const Card>> cards;
    Locked machine;
    std::ranges::for_each(machine->Traps, &CallTraps<Call>::Clear);
    machine->SetRunning(false);
    if (!machine.WaitUntilSettled([&] { return machine->RunningCalls == 0; }))
    {
        Abort("a call does not return");
    }

    for (const auto& slot : std::exchange(machine->Slots, {}))
    {
        cards.push_back(Eject(*slot));
    }
    machine->CardTypes.clear();
    machine->Contexts.clear();
    machine->Connections.clear();
    machine->Allocations.clear();
    if (machine->StartedEvent)
    {
        CloseHandle(std::exchange(machine->StartedEvent, nullptr));
    }
    machine->StartedEventReferences = 0;
    machine->Failures.Clear();
    machine->Overstatements.Clear();
    machine->Logging = false;
    machine->CountsEvents = true;
    machine->Log.clear();
    machine->SetRunning(true);
}

void Stop() noexcept
{
    Locked()->SetRunning(false);
}

void Start() noexcept
{
    Locked()->SetRunning(true);
}

void PlugReader(Reader reader, std::optional<Card> card) noexcept
{
    const Locked machine;
    if (machine->FindSlot(reader.Name))
    {
        Abort("a reader of that name is plugged in already");
    }
    machine->Slots.push_back(std::make_shared<Slot>(Slot{std::move(reader)}));
    if (card)
    {
        Insert(*machine->Slots.back(), std::move(*card));
    }
    machine->Changed();
}

void UnplugReader(const std::wstring& reader) noexcept
{
    std::shared_ptr<const Card> card;
    const Locked machine;
    Slot& slot = machine.SlotOf(reader);
    card = Eject(slot);
    slot.Plugged = false;
    std::erase(machine->Slots, machine->FindSlot(reader));
    machine->Changed();
}

void InsertCard(const std::wstring& reader, Card card) noexcept
{
    const Locked machine;
    Insert(machine.SlotOf(reader), std::move(card));
    machine->Changed();
}

void RemoveCard(const std::wstring& reader) noexcept
{
    std::shared_ptr<const Card> card;
    const Locked machine;
    card = Eject(machine.SlotOf(reader));
    if (!card)
    {
        Abort("the reader is empty");
    }
    machine->Changed();
}

void RegisterCardType(CardType type) noexcept
{
    Locked()->CardTypes.push_back(std::move(type));
}

std::shared_ptr<const Card> FindCard(const std::wstring& reader) noexcept
{
    const Locked machine;
    const auto slot = machine->FindSlot(reader);
    return slot ? slot->Inserted : nullptr;
}

std::shared_ptr<const Card> FindCard(SCARDHANDLE handle) noexcept
{
    const Locked machine;
    const auto found = machine->Connections.find(handle);
    if (found == machine->Connections.end())
    {
        return nullptr;
    }
    const Slot& slot = *found->second.Place;
    return found->second.IsOnCardOf(slot) ? slot.Inserted : nullptr;
}

bool BeginForeignTransaction(const std::wstring& reader) noexcept
{
    const Locked machine;
    Slot& slot = machine.SlotOf(reader);
    if (slot.TransactionOwner != 0)
    {
        return false;
    }
    slot.TransactionOwner = kForeignHandle;
    return true;
}

void EndForeignTransaction(const std::wstring& reader) noexcept
{
    const Locked machine;
    if (Slot& slot = machine.SlotOf(reader); slot.TransactionOwner == kForeignHandle)
    {
        slot.EndTransaction();
        machine->Changed();
    }
}

void ResetCard(const std::wstring& reader) noexcept
{
    const Locked machine;
    Slot& slot = machine.SlotOf(reader);
    ++slot.Resets;
    slot.EndTransaction();
    machine->Changed();
}

void CountEvents(bool counts) noexcept
{
    const Locked machine;
    machine->CountsEvents = counts;
    machine->Changed();
}

void Fail(Filter calls, LONG code, std::size_t times) noexcept
{
    Locked()->Failures.Add(std::move(calls), code, times);
}

void ForgetFailures() noexcept
{
    Locked()->Failures.Clear();
}

void OverstateLengths(Filter calls, DWORD excess) noexcept
{
    Locked()->Overstatements.Add(std::move(calls), excess, 1);
}

Hold::Hold(Filter calls, Moment moment) noexcept : When(moment), Id(Locked()->Traps[moment].Add(std::move(calls))) {}

Hold::~Hold()
{
    Release();
}

bool Hold::WaitUntilHeld(std::size_t count) const noexcept
{
    Locked machine;
    return machine.WaitUntil("service::Hold::WaitUntilHeld",
                             [&] { return machine->Traps[When].CountCaught(Id) >= count; });
}

void Hold::ReleaseOne() noexcept
{
    const Locked machine;
    if (!machine->Traps[When].LetOldestGo(Id))
    {
        Abort("no call is held");
    }
    machine->Progress.notify_all();
}

void Hold::Release() noexcept
{
    const Locked machine;
    machine->Traps[When].Remove(Id);
    machine->Progress.notify_all();
}

void StartLog() noexcept
{
    const Locked machine;
    machine->Logging = true;
    machine->Log.clear();
}

std::vector<Call> Calls() noexcept
{
    const Locked machine;
    std::vector<Call> calls;
    calls.reserve(machine->Log.size());
    for (const auto& call : machine->Log)
    {
        calls.push_back(*call);
    }
    return calls;
}

std::vector<Call> Calls(const Filter& calls) noexcept
{
    return calls.Select(Calls());
}

OpenCounts CountOpen() noexcept
{
    return Locked()->CountOpen();
}

std::size_t CountBlocked() noexcept
{
    const Locked machine;
    std::size_t count = 0;
    for (const auto& [function, calls] : machine->Blocked)
    {
        count += calls;
    }
    return count;
}

bool WaitUntilReturned(const Filter& calls, std::size_t count) noexcept
{
    Locked machine;
    const auto returned = [&](const auto& call) { return call->Result && calls.Matches(*call); };
    return machine.WaitUntil("service::WaitUntilReturned", [&] {
        return std::cmp_greater_equal(std::ranges::count_if(machine->Log, returned), count);
    });
}

bool WaitUntilBlocked(Api function, std::size_t count) noexcept
{
    Locked machine;
    return machine.WaitUntil("service::WaitUntilBlocked", [&] { return machine->Blocked[function] >= count; });
}

bool WaitUntilIdle() noexcept
{
    Locked machine;
    return machine.WaitUntil("service::WaitUntilIdle",
                             [&] { return machine->RunningCalls == 0 && machine->CountOpen() == OpenCounts{}; });
}

bool WaitUntilOpen(const OpenCounts& open) noexcept
{
    Locked machine;
    return machine.WaitUntil("service::WaitUntilOpen", [&] { return machine->CountOpen() == open; });
}

} // namespace standin::service
