#include "driver/model/Model.h"

#include "base/Ownership.h"

using lumo::Hex;

NimoContextSp NimoModel::AddContext(SCARDCONTEXT context, std::uint32_t scope)
{
    NimoContextSp entry = ContextMgr.Find(context);
    if (!entry)
    {
        entry = lumo::MakeRef<NimoContext>(context, scope);
        ContextMgr.Add(entry);
    }
    return entry;
}

// Each step that needs memory is undone if a later one fails.
NimoHandleSp NimoModel::AddHandle(SCARDHANDLE handle, SCARDCONTEXT context, const std::wstring& reader,
                                  std::uint32_t shareMode, std::uint32_t activeProtocol, std::uint64_t openedAt)
{
    NimoHandleSp entry = HandleMgr.Find(handle);
    const bool isNew = !entry;
    if (isNew)
    {
        entry = lumo::MakeRef<NimoHandle>(handle, context, reader, shareMode, activeProtocol, openedAt);
    }
    NimoSmartCardSp card = SmartCardMgr.Find(reader);
    const bool isNewCard = !card;
    if (isNewCard)
    {
        card = lumo::MakeRef<NimoSmartCard>(reader);
    }

    const bool inserted = card->Handles.insert(handle).second;
    if (!inserted)
    {
        TRACE_ERROR("Handle " << Hex(handle) << " was connected already to " << *card);
    }
    lumo::ScopeExit disconnect([&] {
        if (inserted)
        {
            card->Handles.erase(handle);
        }
    });
    if (isNewCard)
    {
        SmartCardMgr.Add(card);
    }
    lumo::ScopeExit forgetCard([&] {
        if (isNewCard)
        {
            SmartCardMgr.Remove(card);
        }
    });
    if (isNew)
    {
        HandleMgr.Add(entry);
    }
    lumo::ScopeExit forgetHandle([&] {
        if (isNew)
        {
            HandleMgr.Remove(handle);
        }
    });

    if (const NimoContextSp owner = ContextMgr.Find(context))
    {
        owner->AddHandle(entry);
    }
    else
    {
        TRACE_ERROR("Handle " << Hex(handle) << " was connected in the unknown context " << Hex(context));
    }
    forgetHandle.Dismiss();
    forgetCard.Dismiss();
    disconnect.Dismiss();
    entry->SmartCard = card;
    return entry;
}

void NimoModel::ReconnectHandle(SCARDHANDLE handle, std::uint32_t shareMode, std::uint32_t activeProtocol)
{
    const NimoHandleSp old = HandleMgr.Find(handle);
    if (!old)
    {
        TRACE_ERROR("The reconnected handle " << Hex(handle) << " is not on record");
        return;
    }
    // The new record is made first: from there on nothing needs memory but the move to another card.
    const auto entry =
        lumo::MakeRef<NimoHandle>(handle, old->HContext, old->Reader, shareMode, activeProtocol, old->OpenedAt);
    entry->SmartCard = old->SmartCard;
    entry->GivingBack = old->GivingBack;

    // A card that was pulled out took its transaction with it: the reconnect finds whatever card came next. Otherwise
    // the card keeps its transaction.
    const NimoSmartCardSp pulled = old->SmartCard && old->SmartCard->Pulled ? old->SmartCard : nullptr;
    if (pulled)
    {
        entry->SmartCard = AddToReadersCard(handle, old->Reader);
    }

    HandleMgr.Replace(entry);
    if (const NimoContextSp owner = ContextMgr.Find(old->HContext))
    {
        if (const auto place = owner->Handles.find(handle); place != owner->Handles.end())
        {
            place->second = entry;
        }
    }
    if (pulled)
    {
        LeaveCard(*pulled, handle);
    }
}

void NimoModel::RemoveContext(SCARDCONTEXT context)
{
    if (const NimoContextSp entry = ContextMgr.Find(context); entry && !entry->Handles.empty())
    {
        TRACE_INFO("Removing the handles of " << *entry);
        while (!entry->Handles.empty())
        {
            const SCARDHANDLE handle = entry->Handles.begin()->first;
            RemoveHandle(handle);
            entry->Handles.erase(handle);
        }
    }
    ContextMgr.Remove(context);
}

void NimoModel::RemoveHandle(SCARDHANDLE handle)
{
    const NimoHandleSp entry = HandleMgr.Find(handle);
    HandleMgr.Remove(handle);
    if (!entry)
    {
        return;
    }

    if (const NimoContextSp owner = ContextMgr.Find(entry->HContext); !owner || owner->Handles.erase(handle) == 0)
    {
        TRACE_ERROR(*entry << " was not in its context");
    }

    const NimoSmartCardSp& card = entry->SmartCard;
    if (!card || card->Handles.erase(handle) == 0)
    {
        TRACE_ERROR(*entry << " was not connected to its card");
        return;
    }
    if (card->IsHeldBy(handle))
    {
        card->ClearTransaction();
    }
    if (card->Handles.empty())
    {
        SmartCardMgr.Remove(card);
    }
}

void NimoModel::RemoveHandlesOfReader(const std::wstring& reader, std::uint64_t openedBefore)
{
    RemoveHandles(HandleMgr.GetHandlesOfReader(reader, openedBefore));
}

// One at a time, so that it takes no memory: a stop that ran out of it would leave the gate shut behind handles that
// the service has forgotten.
void NimoModel::RemoveHandlesOpenedBefore(std::uint64_t mark)
{
    while (const SCARDHANDLE handle = HandleMgr.FindHandleOpenedBefore(mark))
    {
        RemoveHandle(handle);
    }
}

void NimoModel::RemoveHandles(const std::vector<SCARDHANDLE>& handles)
{
    for (const SCARDHANDLE handle : handles)
    {
        RemoveHandle(handle);
    }
}

void NimoModel::Clear() noexcept
{
    ContextMgr.Clear();
    HandleMgr.Clear();
    SmartCardMgr.Clear();
}

NimoHandleSp NimoModel::FindHandle(SCARDHANDLE handle) const
{
    return HandleMgr.Find(handle);
}

void NimoModel::MarkHandleGivingBack(SCARDHANDLE handle, bool underWay)
{
    if (const NimoHandleSp entry = HandleMgr.Find(handle))
    {
        entry->GivingBack = underWay;
    }
}

void NimoModel::MarkContextGivingBack(SCARDCONTEXT context, bool underWay)
{
    if (const NimoContextSp entry = ContextMgr.Find(context))
    {
        entry->GivingBack = underWay;
    }
}

bool NimoModel::IsGivingBack(SCARDCONTEXT context, SCARDHANDLE handle) const
{
    if (handle != 0)
    {
        const NimoHandleSp entry = HandleMgr.Find(handle);
        if (!entry)
        {
            return false;
        }
        if (entry->GivingBack)
        {
            return true;
        }
        context = entry->HContext;
    }
    const NimoContextSp entry = context != 0 ? ContextMgr.Find(context) : nullptr;
    return entry && entry->GivingBack;
}

void NimoModel::BeginTransaction(SCARDHANDLE handle)
{
    if (const NimoSmartCardSp card = CardFor("BeginTransaction", handle))
    {
        card->BeginTransaction(handle);
    }
}

void NimoModel::EndTransaction(SCARDHANDLE handle)
{
    if (const NimoSmartCardSp card = CardFor("EndTransaction", handle))
    {
        card->EndTransaction(handle);
    }
}

NimoTransactionSp NimoModel::GetActiveTransactionOfHandle(SCARDHANDLE handle) const
{
    const NimoHandleSp entry = HandleMgr.Find(handle);
    return entry && entry->SmartCard ? entry->SmartCard->ActiveTransaction : nullptr;
}

NimoTransactionSp NimoModel::GetActiveTransactionOfReader(const std::wstring& reader) const
{
    const NimoSmartCardSp card = SmartCardMgr.Find(reader);
    return card ? card->ActiveTransaction : nullptr;
}

NimoTransactionSp NimoModel::GetOwnedTransaction(SCARDHANDLE handle) const
{
    const NimoTransactionSp transaction = GetActiveTransactionOfHandle(handle);
    return transaction && transaction->HCard == handle ? transaction : nullptr;
}

bool NimoModel::OnReaderStateChange(const std::wstring& reader)
{
    TRACE_INFO("The card in '" << reader << "' has gone");
    return SmartCardMgr.Pull(reader);
}

namespace
{

bool WentWithItsCard(const NimoHandle* entry) noexcept
{
    return entry && entry->SmartCard && entry->SmartCard->Pulled;
}

// A handle of a card that went, which may be on the one in its place.
bool MayBeOnTheCardInItsPlace(const NimoHandle* entry) noexcept
{
    return WentWithItsCard(entry) && !entry->SmartCard->IsHeldBy(entry->HCard);
}

} // namespace

NimoTransactionSp NimoModel::GetTransactionOfTheCardInItsPlace(SCARDHANDLE handle) const
{
    const NimoHandleSp entry = HandleMgr.Find(handle);
    if (!WentWithItsCard(entry.Get()))
    {
        return nullptr;
    }
    const NimoTransactionSp transaction = GetActiveTransactionOfReader(entry->Reader);
    return transaction && transaction->HCard != handle ? transaction : nullptr;
}

void NimoModel::JoinTheCardInItsPlace(SCARDHANDLE handle)
{
    const NimoHandleSp entry = HandleMgr.Find(handle);
    if (!MayBeOnTheCardInItsPlace(entry.Get()))
    {
        return;
    }
    const NimoSmartCardSp card = AddToReadersCard(handle, entry->Reader);
    TRACE_INFO(*entry << " joins " << *card);
    LeaveCard(*std::exchange(entry->SmartCard, card), handle);
}

// What the handle held of the card goes with it, and the card with its last handle.
void NimoModel::LeaveCard(NimoSmartCard& card, SCARDHANDLE handle)
{
    card.Handles.erase(handle);
    if (card.IsHeldBy(handle))
    {
        card.ClearTransaction();
    }
    if (card.Handles.empty())
    {
        SmartCardMgr.Remove(lumo::RefPtr(&card));
    }
}

NimoSmartCardSp NimoModel::AddToReadersCard(SCARDHANDLE handle, const std::wstring& reader)
{
    NimoSmartCardSp card = SmartCardMgr.Find(reader);
    const bool isNewCard = !card;
    if (isNewCard)
    {
        card = lumo::MakeRef<NimoSmartCard>(reader);
    }
    card->Handles.insert(handle);
    lumo::ScopeExit disconnect([&] { card->Handles.erase(handle); });
    if (isNewCard)
    {
        SmartCardMgr.Add(card);
    }
    disconnect.Dismiss();
    return card;
}

NimoSmartCardSp NimoModel::CardFor(const char* operation, SCARDHANDLE handle) const
{
    const NimoHandleSp entry = HandleMgr.Find(handle);
    if (!entry || !entry->SmartCard)
    {
        TRACE_ERROR(operation << ": handle " << Hex(handle) << " is connected to no known card");
        return nullptr;
    }
    return entry->SmartCard;
}
