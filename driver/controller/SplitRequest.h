#pragma once

#include "base/Trace.h"
#include "driver/execution/ExecutionWorkItem.h"

#include <atomic>
#include <new>

// A transmit or control request whose data are still arriving in continuation packets. For the state machine, except
// that the dispatcher asks IsPending.
template <class Request>
class SplitRequest
{
public:
    bool IsPending() const noexcept { return Pending; }

    void Begin(Request& first) noexcept
    {
        TRACE_INFO("Waiting for the rest of " << first);
        Waiting = lumo::RefPtr<Request>(&first);
        Failure = SCARD_S_SUCCESS;
        Pending = true;
    }

    // After a failure the further chunks are let go by: they are no requests of their own.
    void Append(ByteSpan chunk)
    {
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

    // Ends the reassembly, and gives up the request if there is one.
    lumo::RefPtr<Request> Take() noexcept
    {
        Pending = false;
        return std::move(Waiting);
    }

private:
    lumo::RefPtr<Request> Waiting;
    LONG Failure = SCARD_S_SUCCESS;
    std::atomic<bool> Pending{false};
};
