#include "protocol/session/HandleTranslator.h"

#include "base/Trace.h"

#include <limits>

namespace
{

template <class Map>
HandleTranslation<typename Map::mapped_type> Translate(const Map& handles,
                                                       const std::unordered_set<std::uint32_t>& ended, std::uint32_t id,
                                                       const char* kind)
{
    if (const auto found = handles.find(id); found != handles.end())
    {
        return {.Local = found->second};
    }
    if (ended.contains(id))
    {
        TRACE_INFO("The " << kind << " of the identifier " << lumo::Hex(id) << " belonged to a binding that has ended");
    }
    else
    {
        TRACE_WARNING("No " << kind << " has the identifier " << lumo::Hex(id));
    }
    return {.NamesNothing = true};
}

template <class Map>
void EndAll(Map& handles, std::unordered_set<std::uint32_t>& ended)
{
    for (const auto& [id, handle] : handles)
    {
        ended.insert(id);
    }
    handles.clear();
}

template <class Map>
bool Remove(Map& handles, std::uint32_t id, const char* kind)
{
    const bool removed = handles.erase(id) != 0;
    if (!removed)
    {
        TRACE_WARNING("There is no " << kind << " to remove for the identifier " << lumo::Hex(id));
    }
    return removed;
}

} // namespace

std::uint32_t HandleIdPool::Allocate()
{
    do
    {
        ++Counter;
    } while (Counter == 0 || Counter == std::numeric_limits<std::uint32_t>::max() || !InUse.insert(Counter).second);
    return Counter;
}

void HandleIdPool::Free(std::uint32_t id)
{
    if (InUse.erase(id) == 0)
    {
        TRACE_WARNING("The identifier " << lumo::Hex(id) << " is not in use");
    }
}

lumo::RefPtr<NimoGlobalHandleTranslatorHelper> NimoGlobalHandleTranslatorHelper::GetInstance()
{
    // Each translator holds a reference, so one that outlives this variable still has its allocator.
    static const lumo::RefPtr<NimoGlobalHandleTranslatorHelper> instance(new NimoGlobalHandleTranslatorHelper);
    return instance;
}

std::uint32_t NimoGlobalHandleTranslatorHelper::AllocateContextId()
{
    const lumo::CriticalSectionLock lock(Lock);
    return ContextIds.Allocate();
}

std::uint32_t NimoGlobalHandleTranslatorHelper::AllocateHandleId()
{
    const lumo::CriticalSectionLock lock(Lock);
    return CardIds.Allocate();
}

void NimoGlobalHandleTranslatorHelper::FreeContextId(std::uint32_t id)
{
    const lumo::CriticalSectionLock lock(Lock);
    ContextIds.Free(id);
}

void NimoGlobalHandleTranslatorHelper::FreeHandleId(std::uint32_t id)
{
    const lumo::CriticalSectionLock lock(Lock);
    CardIds.Free(id);
}

// The allocator lasts as long as the library, and would grow with every session that ends with something open.
NimoHandleTranslatorMgr::~NimoHandleTranslatorMgr()
{
    for (const auto& [id, context] : Contexts)
    {
        Allocator->FreeContextId(id);
    }
    for (const auto& [id, card] : Cards)
    {
        Allocator->FreeHandleId(id);
    }
    for (const std::uint32_t id : EndedContexts)
    {
        Allocator->FreeContextId(id);
    }
    for (const std::uint32_t id : EndedCards)
    {
        Allocator->FreeHandleId(id);
    }
}

std::uint32_t NimoHandleTranslatorMgr::AddContext(SCARDCONTEXT context)
{
    const lumo::CriticalSectionLock lock(Lock);
    const std::uint32_t id = Allocator->AllocateContextId();
    Contexts[id] = context;
    return id;
}

std::uint32_t NimoHandleTranslatorMgr::AddHandle(SCARDHANDLE card)
{
    const lumo::CriticalSectionLock lock(Lock);
    const std::uint32_t id = Allocator->AllocateHandleId();
    Cards[id] = card;
    return id;
}

HandleTranslation<SCARDCONTEXT> NimoHandleTranslatorMgr::TranslateContext(std::uint32_t id) const
{
    const lumo::CriticalSectionLock lock(Lock);
    return Translate(Contexts, EndedContexts, id, "context");
}

HandleTranslation<SCARDHANDLE> NimoHandleTranslatorMgr::TranslateHandle(std::uint32_t id) const
{
    const lumo::CriticalSectionLock lock(Lock);
    return Translate(Cards, EndedCards, id, "card");
}

void NimoHandleTranslatorMgr::RemoveContext(std::uint32_t id)
{
    const lumo::CriticalSectionLock lock(Lock);
    if (!EndedContexts.contains(id) && Remove(Contexts, id, "context"))
    {
        Allocator->FreeContextId(id);
    }
}

void NimoHandleTranslatorMgr::RemoveHandle(std::uint32_t id)
{
    const lumo::CriticalSectionLock lock(Lock);
    if (!EndedCards.contains(id) && Remove(Cards, id, "card"))
    {
        Allocator->FreeHandleId(id);
    }
}

void NimoHandleTranslatorMgr::RemoveHandlesOf(SCARDHANDLE card)
{
    const lumo::CriticalSectionLock lock(Lock);
    std::erase_if(Cards, [&](const auto& entry) {
        if (entry.second != card)
        {
            return false;
        }
        Allocator->FreeHandleId(entry.first);
        return true;
    });
}

void NimoHandleTranslatorMgr::EndBinding()
{
    const lumo::CriticalSectionLock lock(Lock);
    EndAll(Contexts, EndedContexts);
    EndAll(Cards, EndedCards);
}
