#include "driver/model/ModelManagers.h"

std::vector<SCARDCONTEXT> NimoContextMgr::GetAllContexts() const
{
    return KeysOf(Items);
}

std::vector<SCARDHANDLE> NimoHandleMgr::GetAllHandles() const
{
    return KeysOf(Items);
}

std::vector<SCARDHANDLE> NimoHandleMgr::GetHandlesOfReader(const std::wstring& reader) const
{
    return GetHandlesIf([&reader](const NimoHandle& handle) { return handle.Reader == reader; });
}

std::vector<SCARDHANDLE> NimoHandleMgr::GetHandlesOpenedBefore(std::uint64_t mark) const
{
    return GetHandlesIf([mark](const NimoHandle& handle) { return handle.OpenedAt < mark; });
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

NimoSmartCardSp NimoSmartCardMgr::GetOrCreate(const std::wstring& reader)
{
    NimoSmartCardSp card = Find(reader);
    if (!card)
    {
        card = lumo::MakeRef<NimoSmartCard>(reader);
        Add(card);
    }
    return card;
}

std::vector<SCARDHANDLE> NimoSmartCardMgr::GetTransactionHandles() const
{
    std::vector<SCARDHANDLE> owners;
    for (const auto& [reader, card] : Items)
    {
        if (card->ActiveTransaction)
        {
            owners.push_back(card->ActiveTransaction->HCard);
        }
    }
    return owners;
}
