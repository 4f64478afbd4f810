#include "crypto/PlatformCalls.h"

#include "base/ErrorMaps.h"

namespace
{

// Far above any certificate, signature or name, and far below what would hurt the host process.
constexpr DWORD kMaxResultSize = 1024 * 1024;

} // namespace

void ThrowIfFailed(std::uint32_t status, const char* call)
{
    if (status != ERROR_SUCCESS)
    {
        THROW_WIN32(status, call << " failed");
    }
}

void ThrowIfFalse(BOOL succeeded, const char* call)
{
    if (!succeeded)
    {
        THROW_LAST_ERROR(call << " failed");
    }
}

void ThrowIfNtError(NTSTATUS status, const char* call)
{
    if (status < 0)
    {
        THROW_WIN32(NtStatusToNteError(status), call << " failed with status " << lumo::Hex(status));
    }
}

bool TraceIfFailed(std::uint32_t status, const char* call) noexcept
{
    if (status != ERROR_SUCCESS)
    {
        TRACE_ERROR(call << " failed: " << lumo::Hex(status));
    }
    return status == ERROR_SUCCESS;
}

bool TraceIfFalse(BOOL succeeded, const char* call) noexcept
{
    if (!succeeded)
    {
        const DWORD error = GetLastError();
        TRACE_ERROR(call << " failed: " << lumo::Hex(error));
    }
    return succeeded != FALSE;
}

DWORD CheckWantedSize(DWORD size)
{
    if (size > kMaxResultSize)
    {
        THROW_WIN32(NTE_NO_MEMORY, "The provider asks for a buffer of " << size << " bytes");
    }
    return size;
}

DWORD CheckWrittenSize(DWORD size, DWORD room)
{
    if (size > room)
    {
        THROW_WIN32(NTE_INTERNAL_ERROR, "The provider reports " << size << " bytes in a buffer of " << room);
    }
    return size;
}

DWORD CheckNotEmpty(DWORD size, std::uint32_t whenEmpty)
{
    if (size == 0)
    {
        THROW_WIN32(whenEmpty, "The provider reports an empty result");
    }
    return size;
}
