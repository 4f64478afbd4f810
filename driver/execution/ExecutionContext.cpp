#include "driver/execution/ExecutionContext.h"

#include "driver/controller/Controller.h"

#include <new>

namespace
{

lumo::CriticalSection ContextIdLock;
std::set<std::uint32_t> ContextIds;
std::uint32_t LastContextId = 0;

} // namespace

NimoExecutionContext::NimoExecutionContext(MsgSCardPrimitiveH2CSp request, IdSource source)
    : Id(source == IdSource::Driver ? NimoExecutionContextMgr::AllocateContextId() : request->ExecCtx),
      Request(std::move(request)), Source(source)
{
    Request->ExecCtx = Id;
}

NimoExecutionContext::~NimoExecutionContext()
{
    if (Source == IdSource::Driver)
    {
        NimoExecutionContextMgr::FreeContextId(Id);
    }
}

void NimoExecutionContext::Print(std::wostream& out) const
{
    out << L"SCardExecutionContext: Id: " << Id << L" MsgSCardH2C: '" << *Request << L"'";
}

std::uint32_t NimoExecutionContextMgr::AllocateContextId()
{
    lumo::CriticalSectionLock lock(ContextIdLock);
    do
    {
        ++LastContextId;
    } while (LastContextId == 0 || !ContextIds.insert(LastContextId).second);
    return LastContextId;
}

void NimoExecutionContextMgr::FreeContextId(std::uint32_t id) noexcept
{
    lumo::CriticalSectionLock lock(ContextIdLock);
    ContextIds.erase(id);
}

void NimoExecutionContextMgr::AddContext(const NimoExecutionContextSp& context)
{
    if (const auto earlier = Contexts.find(context->Id); earlier != Contexts.end())
    {
        TRACE_ERROR(context->Request->Name << " takes over identifier " << context->Id << " and frees slot "
                                           << earlier->second->SlotIndex);
        RemoveContext(context->Id);
    }

    // Out of memory, nothing is left half done.
    const auto entry = Contexts.emplace(context->Id, context).first;
    if (FreeSlots.empty())
    {
        const std::size_t slots = Slots.size();
        try
        {
            Slots.emplace_back();
            FreeSlots.insert(slots);
        }
        catch (const std::bad_alloc&)
        {
            Slots.resize(slots);
            Contexts.erase(entry);
            throw;
        }
    }
    context->SlotIndex = FreeSlots.extract(FreeSlots.begin()).value();
    Slots[context->SlotIndex] = context;
}

void NimoExecutionContextMgr::AddPendingContext(const NimoExecutionContextSp& context)
{
    if (context->Id != 0)
    {
        TRACE_ERROR("Not anonymous: " << *context);
        return;
    }
    AnonymousQueue.push_back(context);
}

NimoExecutionContextSp NimoExecutionContextMgr::GetNextRunnableContext()
{
    // Anonymous requests keep their order, so only the oldest is offered.
    if (!AnonymousQueue.empty() && !Controller.IsRequestBlocked(*AnonymousQueue.front()->Request))
    {
        AnonymousRunning.splice(AnonymousRunning.end(), AnonymousQueue, AnonymousQueue.begin());
        return AnonymousRunning.back();
    }
    if (Contexts.empty())
    {
        return nullptr;
    }

    // Low slots are reused first. Starting the scan at an arbitrary one keeps the high ones from starving.
    const std::size_t start = GetTickCount() % Slots.size();
    for (std::size_t i = 0; i < Slots.size(); ++i)
    {
        const NimoExecutionContextSp& context = Slots[(start + i) % Slots.size()];
        if (context && !context->Started && !Controller.IsRequestBlocked(*context->Request))
        {
            context->Started = true;
            return context;
        }
    }
    return nullptr;
}

// An anonymous request is found among those that run; any other by its identifier, which a later request may have
// taken over meanwhile.
void NimoExecutionContextMgr::RemoveContextOf(const MsgSCardPrimitiveH2CSp& request)
{
    if (RemoveRunningContext(request))
    {
        return;
    }
    if (const NimoExecutionContextSp context = FindContextById(request->ExecCtx);
        context && context->Request == request)
    {
        RemoveContext(context->Id);
    }
    else
    {
        TRACE_ERROR(request->Name << " with identifier " << request->ExecCtx << " has lost its context");
    }
}

NimoExecutionContextSp NimoExecutionContextMgr::FindContextById(std::uint32_t id) const
{
    const auto found = Contexts.find(id);
    if (found == Contexts.end())
    {
        TRACE_INFO("There is no context with identifier " << id);
        return nullptr;
    }
    return found->second;
}

void NimoExecutionContextMgr::Clear() noexcept
{
    Contexts.clear();
    Slots.clear();
    FreeSlots.clear();
    AnonymousQueue.clear();
    AnonymousRunning.clear();
}

// Out of memory, the slot is not reused, and the context is gone all the same.
void NimoExecutionContextMgr::RemoveContext(std::uint32_t id)
{
    const std::size_t slot = Contexts.at(id)->SlotIndex;
    Slots[slot] = nullptr;
    Contexts.erase(id);
    TraceExceptions("Freeing a slot", [&] { FreeSlots.insert(slot); });
}

bool NimoExecutionContextMgr::RemoveRunningContext(const MsgSCardPrimitiveH2CSp& request)
{
    return AnonymousRunning.remove_if(
               [&](const NimoExecutionContextSp& context) { return context->Request == request; }) > 0;
}
