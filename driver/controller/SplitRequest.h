#pragma once

#include "base/Trace.h"
#include "driver/execution/ExecutionContext.h"
#include "driver/execution/ExecutionWorkItem.h"
#include "protocol/pcsc/PcscRequests.h"

#include <new>

// A transmit or control request whose data are still arriving in continuation packets. For the state machine.
template <class Request>
class SplitRequest
{
public:
    bool IsPending() const noexcept { return Pending; }

    // The arrival ends each split request before it lets the next begin, so none can be under way here. The context
    // is the request's, made with its first piece.
    void Begin(Request& first, NimoExecutionContextSp context) noexcept
    {
        if (Waiting)
        {
            TRACE_ERROR("Letting go of " << Waiting->Name << ", which was never ended");
        }
        TRACE_INFO("Waiting for the rest of " << first);
        Waiting = lumo::RefPtr<Request>(&first);
        Context = std::move(context);
        Failure = first.NamesNothing ? SCARD_E_INVALID_HANDLE : SCARD_S_SUCCESS;
        Pending = true;
    }

    // After a failure the further chunks are let go by: they are no requests of their own. A chunk that was refused
    // ends the request, and what came of it is let go at once.
    void Append(MsgSCardAuxiliaryDataReq& piece)
    {
        const bool refused = piece.Charge.IsRefusal();
        Waiting->Charge.Absorb(std::move(piece.Charge));
        if (refused)
        {
            TRACE_ERROR("Refusing " << Waiting->Name << " in its course: the request budget is spent");
            Failure = SCARD_E_NO_MEMORY;
            Waiting->DropData();
            return;
        }
        const ByteSpan chunk = piece.RawData;
        if (Failure != SCARD_S_SUCCESS)
        {
            return;
        }
        if (Waiting->GetDataSize() + chunk.size() > kMaxCallDataSize)
        {
            TRACE_ERROR("Discarding " << Waiting->Name << ", which grows beyond " << kMaxCallDataSize << " bytes");
            Failure = SCARD_E_INVALID_PARAMETER;
            return;
        }
        try
        {
            Waiting->AppendData(chunk);
        }
        catch (const std::bad_alloc&)
        {
            Failure = SCARD_E_NO_MEMORY;
        }
    }

    // Why the request is incomplete and must not reach the card; zero if it is whole.
    LONG GetFailure() const noexcept { return Failure; }

    // Ends the reassembly, and gives up the request's context if there is one.
    NimoExecutionContextSp Take() noexcept
    {
        Pending = false;
        Waiting = nullptr;
        return std::move(Context);
    }

private:
    lumo::RefPtr<Request> Waiting;
    NimoExecutionContextSp Context;
    LONG Failure = SCARD_S_SUCCESS;
    bool Pending = false;
};
