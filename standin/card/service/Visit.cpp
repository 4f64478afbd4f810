#include "standin/card/service/Visit.h"

#include <algorithm>
#include <cstring>

namespace standin::service
{
namespace
{

constexpr int kFiller = 0xCC;

Bytes Echo(ByteSpan command)
{
    Bytes answer(command.begin(), command.end());
    answer.push_back(0x90);
    answer.push_back(0x00);
    return answer;
}

} // namespace

Visit::Visit(Call call) : Record(std::make_shared<Call>(std::move(call))) {}

LONG Visit::Run(Call call, const std::function<void(Visit&)>& body) noexcept
{
    Visit visit(std::move(call));
    // A give-back tells the scope of the context that it gives back, or that its card handle belongs to, so that a
    // test can aim a failure at one kind of context.
    SCARDCONTEXT context = 0;
    if (visit.Record->Function == Api::ReleaseContext)
    {
        context = visit.Record->Handle;
    }
    else if (const auto connection = visit->Connections.find(visit.Record->Handle);
             visit.Record->Function == Api::Disconnect && connection != visit->Connections.end())
    {
        context = connection->second.Owner;
    }
    if (const auto found = visit->Contexts.find(context); context != 0 && found != visit->Contexts.end())
    {
        visit.Record->Scope = found->second.Scope;
    }
    ++visit->RunningCalls;
    if (visit->Logging)
    {
        visit->Log.push_back(visit.Record);
    }
    visit.PassTraps(Hold::BeforeEffect);

    std::optional<LONG> result = visit->Failures.Apply(*visit.Record);
    if (!result)
    {
        visit.Excess = visit->Overstatements.Apply(*visit.Record).value_or(0);
        try
        {
            body(visit);
            result = SCARD_S_SUCCESS;
        }
        catch (const Refusal& refusal)
        {
            result = refusal.Code;
        }
    }

    visit.PassTraps(Hold::AfterEffect);
    visit.Record->Result = result;
    --visit->RunningCalls;
    visit->Progress.notify_all();
    return *result;
}

void Visit::PassTraps(Hold::Moment moment)
{
    State.Traps[moment].Pass(*Record, Guard, State.Progress);
}

Context& Visit::ValidContext(SCARDCONTEXT context) const
{
    const auto found = State.Contexts.find(context);
    Require(found != State.Contexts.end(), SCARD_E_INVALID_HANDLE);
    Require(!found->second.Stale, SCARD_E_SERVICE_STOPPED);
    return found->second;
}

Connection& Visit::ValidConnection(SCARDHANDLE handle) const
{
    const auto found = State.Connections.find(handle);
    Require(found != State.Connections.end(), SCARD_E_INVALID_HANDLE);
    Require(!found->second.Stale, SCARD_E_SERVICE_STOPPED);
    return found->second;
}

std::shared_ptr<Slot> Visit::KnownSlot(const wchar_t* reader) const
{
    Require(reader != nullptr, SCARD_E_INVALID_PARAMETER);
    auto slot = State.FindSlot(reader);
    Require(slot != nullptr, SCARD_E_UNKNOWN_READER);
    return slot;
}

void Visit::CheckOptionalContext(SCARDCONTEXT context) const
{
    if (context != 0)
    {
        ValidContext(context);
    }
}

Connection& Visit::UsableConnection(SCARDHANDLE handle) const
{
    Connection& connection = ValidConnection(handle);
    Require(connection.Place->Plugged, SCARD_E_READER_UNAVAILABLE);
    if (connection.ShareMode != SCARD_SHARE_DIRECT)
    {
        Require(connection.Events == connection.Place->Events, SCARD_W_REMOVED_CARD);
        Require(connection.Resets == connection.Place->Resets, SCARD_W_RESET_CARD);
    }
    return connection;
}

void Visit::AwaitCard(Slot& slot, SCARDHANDLE handle, const std::function<void()>& check)
{
    for (check(); slot.Busy || (slot.TransactionOwner != 0 && slot.TransactionOwner != handle); check())
    {
        ++slot.Waiters;
        AwaitChange(std::nullopt);
        --slot.Waiters;
    }
}

Connection& Visit::AwaitCard(SCARDHANDLE handle)
{
    const auto slot = ValidConnection(handle).Place;
    AwaitCard(*slot, handle, [&] { UsableConnection(handle); });
    return ValidConnection(handle);
}

Bytes Visit::Exchange(const std::shared_ptr<Slot>& slot, ByteSpan command)
{
    auto card = slot->Inserted;
    slot->Busy = true;
    Guard.unlock();

    Bytes answer = card->Answer ? card->Answer(command) : Echo(command);
    card.reset();

    Guard.lock();
    slot->Busy = false;
    if (slot->Waiters > 0)
    {
        State.Changed();
    }
    return answer;
}

void Visit::Deliver(std::span<const std::byte> data, std::size_t itemSize, void* buffer, DWORD* length)
{
    Require(length != nullptr, SCARD_E_INVALID_PARAMETER);
    const std::size_t count = data.size() / itemSize;
    const DWORD room = std::exchange(*length, static_cast<DWORD>(count));
    if (!buffer)
    {
        return;
    }

    if (room == SCARD_AUTOALLOCATE)
    {
        Bytes memory(std::max<std::size_t>(data.size(), 1));
        void* const address = memory.data();
        State.Allocations.emplace(address, std::move(memory));
        std::memcpy(buffer, &address, sizeof(address));
        buffer = address;
    }
    else
    {
        // Shows up a buffer that is smaller than its caller says, and a caller that reads beyond the data.
        std::memset(buffer, kFiller, room * itemSize);
        Require(count <= room, SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::ranges::copy(data, static_cast<std::byte*>(buffer));
    *length = Reported(count);
}

} // namespace standin::service
