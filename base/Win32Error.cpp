#include "base/Win32Error.h"

#include <cstdio>
#include <new>

namespace lumo
{

const char* CodedError::what() const noexcept
{
    if (Message.front() == '\0')
    {
        std::snprintf(Message.data(), Message.size(), "%s%08X", Prefix, Code);
    }
    return Message.data();
}

std::uint32_t CodeOfCurrentException(std::uint32_t outOfMemory, std::uint32_t anyOther)
{
    try
    {
        throw;
    }
    catch (const Win32Error& error)
    {
        return error.GetCode();
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Out of memory");
        return outOfMemory;
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR("Unexpected exception: " << error.what());
        return anyOther;
    }
}

} // namespace lumo
