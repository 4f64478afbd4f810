#include "driver/model/Model.h"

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

NimoHandleSp NimoModel::AddHandle(SCARDHANDLE handle, SCARDCONTEXT context, const std::wstring& reader,
                                  std::uint32_t shareMode, std::uint32_t activeProtocol, std::uint64_t openedAt)
{
    NimoHandleSp entry = HandleMgr.Find(handle);
    if (!entry)
    {
        entry = lumo::MakeRef<NimoHandle>(handle, context, reader, shareMode, activeProtocol, openedAt);
        HandleMgr.Add(entry);
    }

    if (const NimoContextSp owner = ContextMgr.Find(context))
    {
        owner->AddHandle(entry);
    }
    else
    {
        TRACE_ERROR("Handle " << Hex(handle) << " was connected in the unknown context " << Hex(context));
    }

    const NimoSmartCardSp card = SmartCardMgr.GetOrCreate(reader);
    if (!card->Handles.insert(handle).second)
    {
        TRACE_ERROR("Handle " << Hex(handle) << " was connected already to " << *card);
    }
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
    // A card that was pulled out took its transaction with it; the reconnect finds whatever card came next.
    const NimoSmartCardSp& card = old->SmartCard;
    const NimoTransactionSp kept = card && !card->Pulled && card->IsHeldBy(handle) ? card->ActiveTransaction : nullptr;
    RemoveHandle(handle);
    const NimoHandleSp entry = AddHandle(handle, old->HContext, old->Reader, shareMode, activeProtocol, old->OpenedAt);
    if (kept && !entry->SmartCard->ActiveTransaction)
    {
        entry->SmartCard->ActiveTransaction = kept;
    }
}

void NimoModel::RemoveContext(SCARDCONTEXT context)
{
    if (const NimoContextSp entry = ContextMgr.Find(context); entry && !entry->Handles.empty())
    {
        TRACE_INFO("Removing the handles of " << *entry);
        RemoveHandles(entry->GetHandles());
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

void NimoModel::RemoveHandlesOfReader(const std::wstring& reader)
{
    RemoveHandles(HandleMgr.GetHandlesOfReader(reader));
}

void NimoModel::RemoveHandlesOpenedBefore(std::uint64_t mark)
{
    RemoveHandles(HandleMgr.GetHandlesOpenedBefore(mark));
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

void NimoModel::ForceEndTransaction(SCARDHANDLE handle)
{
    const NimoSmartCardSp card = CardFor("ForceEndTransaction", handle);
    if (card && card->IsHeldBy(handle))
    {
        card->ClearTransaction();
    }
    else if (card)
    {
        TRACE_INFO(Hex(handle) << " holds no transaction on " << *card);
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
