#include "base/Sync.h"

#include "base/Win32Error.h"

namespace lumo
{

CriticalSection::CriticalSection() noexcept
{
    InitializeCriticalSection(&Section);
}

CriticalSection::~CriticalSection()
{
    DeleteCriticalSection(&Section);
}

void CriticalSection::Enter() noexcept
{
    EnterCriticalSection(&Section);
}

void CriticalSection::Leave() noexcept
{
    LeaveCriticalSection(&Section);
}

SecurityAttributes::SecurityAttributes(bool inherit) noexcept
    : Attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, inherit}
{
}

bool Waitable::Wait(std::uint32_t milliseconds) const
{
    const DWORD result = WaitForSingleObject(GetHandle(), milliseconds);
    if (result == WAIT_FAILED)
    {
        THROW_LAST_ERROR("WaitForSingleObject failed");
    }
    if (result == WAIT_TIMEOUT && milliseconds == INFINITE)
    {
        THROW_WIN32(ERROR_INTERNAL_ERROR, "A wait without a time limit timed out");
    }
    return result == WAIT_OBJECT_0;
}

void Waitable::Adopt(HANDLE handle, const char* call)
{
    if (!handle)
    {
        THROW_LAST_ERROR(call << " failed");
    }
    Handle.Reset(handle);
}

SyncEvent::SyncEvent(bool manualReset, bool signalled, const wchar_t* name)
{
    Adopt(CreateEventW(SecurityAttributes().Get(), manualReset, signalled, name), "CreateEventW");
}

void SyncEvent::Set()
{
    if (!SetEvent(GetHandle()))
    {
        THROW_LAST_ERROR("SetEvent failed");
    }
}

void SyncEvent::Reset()
{
    if (!ResetEvent(GetHandle()))
    {
        THROW_LAST_ERROR("ResetEvent failed");
    }
}

Semaphore::Semaphore(LONG initialCount, LONG maximumCount, const wchar_t* name)
{
    Adopt(CreateSemaphoreW(SecurityAttributes().Get(), initialCount, maximumCount, name), "CreateSemaphoreW");
}

void Semaphore::Release(LONG count, LONG* previousCount)
{
    if (!ReleaseSemaphore(GetHandle(), count, previousCount))
    {
        THROW_LAST_ERROR("ReleaseSemaphore failed");
    }
}

bool WaitForEither(HANDLE first, HANDLE second)
{
    const HANDLE handles[] = {first, second};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_FAILED)
    {
        THROW_LAST_ERROR("WaitForMultipleObjects failed");
    }
    if (result > WAIT_OBJECT_0 + 1)
    {
        THROW_WIN32(ERROR_INTERNAL_ERROR, "WaitForMultipleObjects returned " << result);
    }
    return result == WAIT_OBJECT_0;
}

} // namespace lumo
