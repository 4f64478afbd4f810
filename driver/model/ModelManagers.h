#pragma once

#include "base/Trace.h"
#include "driver/model/ModelObjects.h"

#include <type_traits>

// Keeps objects in the order of the member that Key points to. What does not add up is traced, never thrown.
template <class Item, class KeyType, const KeyType Item::*Key>
class NimoObjectMgr
{
public:
    using ItemSp = lumo::RefPtr<Item>;

    ItemSp Find(const KeyType& key) const
    {
        const auto found = Items.find(key);
        if (found == Items.end())
        {
            TRACE_VERBOSE("The model has nothing under " << Printable(key));
            return nullptr;
        }
        return found->second;
    }

    void Add(const ItemSp& item)
    {
        TRACE_INFO("Adding " << *item);
        if (!Items.insert_or_assign((*item).*Key, item).second)
        {
            TRACE_ERROR("Replaced an entry of the model with " << *item);
        }
    }

    // Takes the place of the entry under the same key, which is there. Needs no memory.
    void Replace(const ItemSp& item) { Items.at((*item).*Key) = item; }

    void Remove(const KeyType& key)
    {
        if (Items.erase(key) == 0)
        {
            TRACE_ERROR("The model has nothing to remove under " << Printable(key));
        }
    }

    void Clear() noexcept { Items.clear(); }

protected:
    std::map<KeyType, ItemSp> Items;

private:
    static auto Printable(const KeyType& key)
    {
        if constexpr (std::is_integral_v<KeyType>)
        {
            return lumo::Hex(key);
        }
        else
        {
            return key;
        }
    }
};

class NimoContextMgr : public NimoObjectMgr<NimoContext, SCARDCONTEXT, &NimoContext::HContext>
{
public:
    std::vector<SCARDCONTEXT> GetAllContexts() const;
};

class NimoHandleMgr : public NimoObjectMgr<NimoHandle, SCARDHANDLE, &NimoHandle::HCard>
{
public:
    std::vector<SCARDHANDLE> GetAllHandles() const;
    std::vector<SCARDHANDLE> GetHandlesOfReader(const std::wstring& reader, std::uint64_t openedBefore) const;
    // The first of those opened before the mark, or 0. Takes no memory.
    SCARDHANDLE FindHandleOpenedBefore(std::uint64_t mark) const noexcept;

private:
    template <class Condition>
    std::vector<SCARDHANDLE> GetHandlesIf(Condition condition) const;
};

// A reader's name stands for the card in it. A card that was pulled out is kept apart for as long as its handles hold
// it, so that the one that comes next has the name to itself.
class NimoSmartCardMgr : public NimoObjectMgr<NimoSmartCard, std::wstring, &NimoSmartCard::Reader>
{
public:
    // False when no card is known under the name.
    bool Pull(const std::wstring& reader);
    void Remove(const NimoSmartCardSp& card);
    void Clear() noexcept;

    // The owner of each transaction, in the order of the reader names, then those on cards that were pulled out.
    std::vector<SCARDHANDLE> GetTransactionHandles() const;

private:
    std::vector<NimoSmartCardSp> Pulled;
};
