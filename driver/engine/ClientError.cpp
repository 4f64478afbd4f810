#include "driver/engine/ClientError.h"

#include <new>

ClientStatus StatusOfCurrentException(const char* operation) noexcept
{
    try
    {
        throw;
    }
    catch (const ClientError& error)
    {
        // A missing service was traced with its cause where it was found.
        if (error.GetStatus() != ClientStatus::NoSmartCardService)
        {
            TRACE_ERROR(operation << " failed: " << error.what());
        }
        return error.GetStatus();
    }
    catch (const std::bad_alloc& error)
    {
        TRACE_ERROR(operation << " ran out of memory: " << error.what());
        return ClientStatus::OutOfMemory;
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR(operation << " failed: " << error.what());
        return ClientStatus::Failure;
    }
}
