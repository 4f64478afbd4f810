#include "base/PcscHandles.h"

#include "base/Trace.h"

namespace
{

constexpr int kMostTries = 4;

template <class Call>
bool GiveBack(const char* name, ULONG_PTR handle, bool (*isOver)(LONG) noexcept, Call call) noexcept
{
    for (int tries = 1;; ++tries)
    {
        const LONG result = call();
        TRACE_INFO(name << '(' << lumo::Hex(handle) << "): " << lumo::Hex(result));
        if (isOver(result))
        {
            return true;
        }
        if (tries == kMostTries)
        {
            return false;
        }
    }
}

bool IsTransactionOver(LONG result) noexcept
{
    return result == SCARD_S_SUCCESS || EndsTheTransaction(result);
}

} // namespace

bool IsGoneAfterGivingBack(LONG result) noexcept
{
    return result == SCARD_S_SUCCESS || result == SCARD_E_INVALID_HANDLE || result == SCARD_E_NO_SERVICE ||
           result == SCARD_E_SERVICE_STOPPED;
}

bool EndsTheTransaction(LONG result) noexcept
{
    switch (result)
    {
    case SCARD_W_RESET_CARD:
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_NOT_TRANSACTED:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
        return true;
    default:
        return false;
    }
}

bool GiveBackPcscTransaction(SCARDHANDLE card) noexcept
{
    return GiveBack("SCardEndTransaction", card, IsTransactionOver,
                    [card] { return SCardEndTransaction(card, SCARD_LEAVE_CARD); });
}

bool GiveBackPcscCard(SCARDHANDLE card) noexcept
{
    return GiveBack("SCardDisconnect", card, IsGoneAfterGivingBack,
                    [card] { return SCardDisconnect(card, SCARD_LEAVE_CARD); });
}

bool GiveBackPcscContext(SCARDCONTEXT context) noexcept
{
    return GiveBack("SCardReleaseContext", context, IsGoneAfterGivingBack,
                    [context] { return SCardReleaseContext(context); });
}

void EndPcscTransaction(SCARDHANDLE card) noexcept
{
    GiveBackPcscTransaction(card);
}

void DisconnectPcscCard(SCARDHANDLE card) noexcept
{
    GiveBackPcscCard(card);
}

void ReleasePcscContext(SCARDCONTEXT context) noexcept
{
    GiveBackPcscContext(context);
}
