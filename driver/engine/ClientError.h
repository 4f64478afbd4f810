#pragma once

#include "base/Win32Error.h"

#include <cstdint>

// The result of every procedure between the engine and a driver. Any other value is a failure of the lower driver,
// which is passed on as it is.
enum class ClientStatus : std::uint32_t
{
    Success = 0,
    Retry = 30, // The engine takes no packet now; the next poll tries again.
    Failure = 1000,
    OutOfMemory = 1001,
    BufferTooSmall = 1004,
    NoProcedureTable = 1011,
    NoWriteBuffer = 1016,
    NoSmartCardService = 1029,
    InvalidParameter = 1043,
    WriteQueueFull = 2201,
};

class ClientError : public lumo::CodedError
{
public:
    explicit ClientError(ClientStatus status) noexcept
        : CodedError("Client Error: 0x", static_cast<std::uint32_t>(status))
    {
    }

    ClientStatus GetStatus() const noexcept { return static_cast<ClientStatus>(GetCode()); }
};

// For use inside a handler of std::exception: traces the exception in flight and returns the status for it.
ClientStatus StatusOfCurrentException(const char* operation) noexcept;

// Runs work for the engine, which must never see an exception.
template <class Work>
ClientStatus Guarded(const char* operation, const Work& work) noexcept
{
    try
    {
        work();
        return ClientStatus::Success;
    }
    catch (const std::exception&)
    {
        return StatusOfCurrentException(operation);
    }
}

template <class... Types>
void RequireArguments(const Types*... arguments)
{
    if ((!arguments || ...))
    {
        throw ClientError(ClientStatus::InvalidParameter);
    }
}
