#include "base/PcscHandles.h"

#include "base/Trace.h"

namespace
{

void TraceResult(const char* call, ULONG_PTR handle, LONG result) noexcept
{
    TRACE_INFO(call << '(' << lumo::Hex(handle) << "): " << lumo::Hex(result));
}

} // namespace

void EndPcscTransaction(SCARDHANDLE card) noexcept
{
    TraceResult("SCardEndTransaction", card, SCardEndTransaction(card, SCARD_LEAVE_CARD));
}

void DisconnectPcscCard(SCARDHANDLE card) noexcept
{
    TraceResult("SCardDisconnect", card, SCardDisconnect(card, SCARD_LEAVE_CARD));
}

void ReleasePcscContext(SCARDCONTEXT context) noexcept
{
    TraceResult("SCardReleaseContext", context, SCardReleaseContext(context));
}
