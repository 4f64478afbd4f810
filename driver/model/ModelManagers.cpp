#include "driver/model/ModelManagers.h"

#include <algorithm>

std::vector<SCARDCONTEXT> NimoContextMgr::GetAllContexts() const
{
    return KeysOf(Items);
}

std::vector<SCARDHANDLE> NimoHandleMgr::GetAllHandles() const
{
    return KeysOf(Items);
}

std::vector<SCARDHANDLE> NimoHandleMgr::GetHandlesOfReader(const std::wstring& reader, std::uint64_t openedBefore) const
{
    return GetHandlesIf([&reader, openedBefore](const NimoHandle& handle) {
        return handle.Reader == reader && handle.OpenedAt < openedBefore;
    });
}

SCARDHANDLE NimoHandleMgr::FindHandleOpenedBefore(std::uint64_t mark) const noexcept
{
    for (const auto& [key, handle] : Items)
    {
        if (handle->OpenedAt < mark)
        {
            return key;
        }
    }
    return 0;
}

template <class Condition>
std::vector<SCARDHANDLE> NimoHandleMgr::GetHandlesIf(Condition condition) const
{
    std::vector<SCARDHANDLE> handles;
    for (const auto& [key, handle] : Items)
    {
        if (condition(*handle))
        {
            handles.push_back(key);
        }
    }
    return handles;
}

bool NimoSmartCardMgr::Pull(const std::wstring& reader)
{
    const auto found = Items.find(reader);
    if (found == Items.end())
    {
        return false;
    }
    TRACE_INFO("Keeping " << *found->second << " apart until its handles let go");
    Pulled.push_back(found->second);
    found->second->Pulled = true;
    Items.erase(found);
    return true;
}

void NimoSmartCardMgr::Remove(const NimoSmartCardSp& card)
{
    if (card->Pulled)
    {
        std::erase(Pulled, card);
    }
    else
    {
        NimoObjectMgr::Remove(card->Reader);
    }
}

void NimoSmartCardMgr::Clear() noexcept
{
    NimoObjectMgr::Clear();
    Pulled.clear();
}

std::vector<SCARDHANDLE> NimoSmartCardMgr::GetTransactionHandles() const
{
    std::vector<SCARDHANDLE> owners;
    const auto addOwner = [&](const NimoSmartCardSp& card) {
        if (card->ActiveTransaction)
        {
            owners.push_back(card->ActiveTransaction->HCard);
        }
    };
    for (const auto& [reader, card] : Items)
    {
        addOwner(card);
    }
    std::ranges::for_each(Pulled, addOwner);
    return owners;
}
