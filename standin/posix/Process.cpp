/*
 * Answers process-level Windows calls from state held here: the last error, environment variables,
 * the reported Windows version and debug output. Environment writes go to a map that reads consult
 * before the real environment, under one lock. SetWindowsVersion decides what GetVersionExW
 * reports, and texts given to OutputDebugStringW pile up until TakeDebugOutput collects them. The
 * last error is kept per thread.
 */
#include "standin/posix/Internal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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

// The variables that the process has set; an empty entry is one that it has deleted. The others are as the real
// environment has them, which is never changed: setenv is not safe beside threads that read it.
std::mutex VariablesLock;
std::map<std::string, std::optional<std::string>, std::less<>> Variables;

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

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size)
{
    const PlatformCall platform;
    if (!name)
    {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    std::string value;
    {
        const std::lock_guard lock(VariablesLock);
        if (const auto set = Variables.find(name); set != Variables.end())
        {
            // The search ends here, so that a deleted variable does not come back from the real
            // environment.
            if (!set->second)
            {
                return Fail(ERROR_ENVVAR_NOT_FOUND, 0);
            }
            value = *set->second;
        }
        else if (const char* inherited = std::getenv(name))
        {
            value = inherited;
        }
        else
        {
            return Fail(ERROR_ENVVAR_NOT_FOUND, 0);
        }
    }
    const auto length = static_cast<DWORD>(value.size());
    // With a value of 3 characters, a size of 3 is too small: the result is 4, the room needed
    // with the terminator. With a size of 4 the value is copied and the result is 3, the length
    // without it.
    if (!buffer || size <= length)
    {
        return length + 1;
    }
    std::copy_n(value.c_str(), length + 1, buffer);
    return length;
}

BOOL SetEnvironmentVariableA(const char* name, const char* value)
{
    const PlatformCall platform;
    if (!name || *name == '\0' || std::strchr(name, '=') != nullptr)
    {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const std::lock_guard lock(VariablesLock);
    // Deleting stores an empty optional and does not erase the entry, since without one the reader
    // would turn to getenv.
    Variables[name] = value ? std::optional<std::string>(value) : std::nullopt;
    return TRUE;
}

DWORD GetTickCount()
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the count starts again at 0 after 2^32 milliseconds,
    // about 49.7 days.
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

BOOL GetVersionExW(OSVERSIONINFOW* version)
{
    const PlatformCall platform;
    // Read before the memset wipes it, and put back afterwards.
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
    // Leaves an empty list behind, so that a text is handed out once.
    return std::exchange(output.Texts, {});
}

void OutputDebugStringW(const wchar_t* text)
{
    const PlatformCall platform;
    auto& output = Immortal<DebugOutput>();
    const std::lock_guard lock(output.Lock);
    output.Texts.emplace_back(text ? text : L"");
}
