/*
 * Keeps track of what callers hold: contexts, card handles, memory blocks and uses of the started
 * event. One mutex guards all of it. No function here takes another lock while holding it, so a
 * caller may hold a lock of its own, as WatchForStart does.
 */
#include "standin/pcsclite/Ledger.h"

#include "standin/pcsclite/Control.h"
#include "standin/pcsclite/WindowsSide.h"

#include <map>
#include <memory>
#include <mutex>

namespace standin::pcsclite::ledger
{
namespace
{

// Guards all that follows.
std::mutex Lock;
// The keys are also the set of open contexts, whose number PcscLiteReadCounts reports.
std::map<SCARDCONTEXT, unsigned> CancelsByContext;
std::map<SCARDHANDLE, SCARDCONTEXT> ContextsByHandle;
std::map<const void*, std::unique_ptr<std::byte[]>> Allocations;
unsigned StartedEvents = 0;

} // namespace

void AddContext(SCARDCONTEXT context)
{
    const std::lock_guard lock(Lock);
    CancelsByContext[context] = 0;
}

// WinReleaseContext calls this before pcsc-lite lets go of the context, so a new one that gets the
// same number is not removed by mistake.
void RemoveContext(SCARDCONTEXT context)
{
    const std::lock_guard lock(Lock);
    CancelsByContext.erase(context);
    std::erase_if(ContextsByHandle, [context](const auto& entry) { return entry.second == context; });
}

void AddHandle(SCARDCONTEXT context, SCARDHANDLE card)
{
    const std::lock_guard lock(Lock);
    ContextsByHandle[card] = context;
}

void RemoveHandle(SCARDHANDLE card)
{
    const std::lock_guard lock(Lock);
    ContextsByHandle.erase(card);
}

void AddCancel(SCARDCONTEXT context)
{
    const std::lock_guard lock(Lock);
    // An unknown context gets no entry here, as that would count as an open one.
    if (const auto found = CancelsByContext.find(context); found != CancelsByContext.end())
    {
        ++found->second;
    }
}

unsigned CountCancels(SCARDCONTEXT context)
{
    const std::lock_guard lock(Lock);
    const auto found = CancelsByContext.find(context);
    return found == CancelsByContext.end() ? 0 : found->second;
}

void* Allocate(std::size_t size)
{
    auto memory = std::make_unique<std::byte[]>(size);
    // Taken before the move, which leaves memory null.
    void* const address = memory.get();
    const std::lock_guard lock(Lock);
    Allocations.emplace(address, std::move(memory));
    return address;
}

bool Free(const void* memory)
{
    const std::lock_guard lock(Lock);
    // Erasing the entry also frees the block; an unknown address erases nothing and yields false.
    return Allocations.erase(memory) != 0;
}

void AddStartedEvent()
{
    const std::lock_guard lock(Lock);
    ++StartedEvents;
}

void RemoveStartedEvent()
{
    const std::lock_guard lock(Lock);
    --StartedEvents;
}

unsigned CountStartedEvents()
{
    const std::lock_guard lock(Lock);
    return StartedEvents;
}

WINDOWS_CALL void PcscLiteReadCounts(PcscLiteCounts* counts)
{
    const std::lock_guard lock(Lock);
    *counts = {static_cast<std::uint32_t>(CancelsByContext.size()), static_cast<std::uint32_t>(ContextsByHandle.size()),
               static_cast<std::uint32_t>(Allocations.size()), StartedEvents};
}

} // namespace standin::pcsclite::ledger
