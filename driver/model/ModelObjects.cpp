#include "driver/model/ModelObjects.h"

#include "base/Text.h"
#include "base/Trace.h"

using lumo::Hex;
using lumo::ToHexString64;

NimoTransaction::~NimoTransaction()
{
    TRACE_ENTRY("Dropping the transaction of " << Hex(HCard));
}

void NimoTransaction::ClearPending()
{
    Pending = false;
    if (LockCount != 1)
    {
        TRACE_ERROR("The transaction of " << Hex(HCard) << " was pending with a lock count of " << LockCount);
    }
}

void NimoTransaction::Print(std::wostream& out) const
{
    out << L"NimoTransaction HCard: 0x" << ToHexString64(HCard) << L" Lock Count: " << LockCount << L" Pending: "
        << (Pending ? L"true" : L"false");
}

NimoSmartCard::~NimoSmartCard()
{
    TRACE_ENTRY("Dropping the card in '" << Reader << "'");
}

void NimoSmartCard::BeginTransaction(SCARDHANDLE handle)
{
    if (!ActiveTransaction)
    {
        ActiveTransaction = lumo::MakeRef<NimoTransaction>(handle);
    }
    else if (IsHeldBy(handle))
    {
        ++ActiveTransaction->LockCount;
    }
    else
    {
        TRACE_ERROR(Hex(handle) << " begins a transaction on a card that another handle holds: " << *this);
    }
}

void NimoSmartCard::EndTransaction(SCARDHANDLE handle)
{
    if (!IsHeldBy(handle))
    {
        TRACE_ERROR(Hex(handle) << " ends a transaction that it does not hold: " << *this);
    }
    else if (--ActiveTransaction->LockCount == 0)
    {
        ActiveTransaction = nullptr;
    }
}

void NimoSmartCard::ClearTransaction()
{
    if (ActiveTransaction)
    {
        TRACE_INFO("Clearing the transaction: " << *this);
        ActiveTransaction = nullptr;
    }
}

void NimoSmartCard::Print(std::wostream& out) const
{
    out << L"NimoSmartCard inserted in Reader Name: '" << Reader << L"' ActiveTx: "
        << (ActiveTransaction ? L"present" : L"absent");
    if (ActiveTransaction)
    {
        out << L" ActiveTx hCard: 0x" << ToHexString64(ActiveTransaction->HCard) << L" ActiveTx Lock Count: "
            << ActiveTransaction->LockCount;
    }
}

NimoHandle::NimoHandle(SCARDHANDLE handle, SCARDCONTEXT context, std::wstring reader, std::uint32_t shareMode,
                       std::uint32_t activeProtocol, std::uint64_t openedAt)
    : HCard(handle), HContext(context), Reader(std::move(reader)), ShareMode(shareMode), ActiveProtocol(activeProtocol),
      OpenedAt(openedAt)
{
}

NimoHandle::~NimoHandle()
{
    TRACE_ENTRY("Dropping handle " << Hex(HCard));
}

void NimoHandle::Print(std::wostream& out) const
{
    out << L"NimoHandle Hnd: 0x" << ToHexString64(HCard) << L" CtxHnd: 0x" << ToHexString64(HContext)
        << L" Reader Name: '" << Reader << L"'";
}

NimoContext::~NimoContext()
{
    TRACE_ENTRY("Dropping context " << Hex(HContext));
}

void NimoContext::AddHandle(const NimoHandleSp& handle)
{
    if (handle->HContext != HContext)
    {
        TRACE_ERROR(*handle << " does not belong to " << *this);
    }
    else if (!Handles.insert_or_assign(handle->HCard, handle).second)
    {
        TRACE_ERROR(*handle << " was in its context already");
    }
}

std::vector<SCARDHANDLE> NimoContext::GetHandles() const
{
    return KeysOf(Handles);
}

void NimoContext::Print(std::wostream& out) const
{
    out << L"NimoContext Hnd: 0x" << ToHexString64(HContext) << L" Scope: 0x" << lumo::ToHexString32(Scope)
        << L" NimoHandle Count: " << Handles.size();
}
