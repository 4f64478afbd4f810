#include "standin/posix/Internal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace standin::posix;

namespace
{

thread_local DWORD LastError = 0;

struct DebugOutput
{
    std::mutex Lock;
    std::vector<std::wstring> Texts;
};
std::atomic<DWORD> MajorVersion{10};
std::atomic<DWORD> MinorVersion{0};

} // namespace

void standin::posix::SetWindowsVersion(DWORD major, DWORD minor)
{
    MajorVersion = major;
    MinorVersion = minor;
}

DWORD GetLastError()
{
    return LastError;
}

void SetLastError(DWORD error)
{
    LastError = error;
}

DWORD GetCurrentProcessId()
{
    return getpid();
}

DWORD GetTickCount()
{
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

BOOL GetVersionExW(OSVERSIONINFOW* version)
{
    const DWORD size = version->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW))
    {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }

    // All that the caller claims to have is written, so that a wrong claim shows.
    std::memset(version, 0, size);
    version->dwOSVersionInfoSize = size;
    version->dwMajorVersion = MajorVersion;
    version->dwMinorVersion = MinorVersion;
    return TRUE;
}

std::vector<std::wstring> standin::posix::TakeDebugOutput()
{
    auto& output = Immortal<DebugOutput>();
    const std::lock_guard lock(output.Lock);
    return std::exchange(output.Texts, {});
}

void OutputDebugStringW(const wchar_t* text)
{
    auto& output = Immortal<DebugOutput>();
    const std::lock_guard lock(output.Lock);
    output.Texts.emplace_back(text ? text : L"");
}
