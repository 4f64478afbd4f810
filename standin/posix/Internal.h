#pragma once

#include "standin/PlatformCall.h"
#include "standin/posix/Control.h"

#include <mutex>
#include <string>
#include <string_view>

namespace standin::posix
{

// Every export of the layer runs inside one.
using standin::CallerCode;
using standin::PlatformCall;

// Sets the last error and returns the result by which the call reports failure.
template <class Result>
Result Fail(DWORD error, Result result)
{
    SetLastError(error);
    return result;
}

// True when a test asked for this call to fail. The last error is then set.
bool FailsNow(Call call);

// For CountBusyThreads. Whoever gives a thread work counts it at once, so the count never dips while work is handed on.
void AddBusyThread();
void RemoveBusyThread();
inline thread_local bool IsCountedThread = false;

// The one instance of T. It is never destroyed, because pool threads may still use it while the process exits.
template <class T>
T& Immortal()
{
    static T* const instance = new T;
    return *instance;
}

// A lock for process-wide bookkeeping. ThreadSanitizer sees neither it nor what is done under it: it would take the
// lock as ordering any two threads that pass through, and overlook their races.
class QuietLock
{
public:
    explicit QuietLock(std::mutex& mutex);
    QuietLock(const QuietLock&) = delete;
    QuietLock& operator=(const QuietLock&) = delete;
    ~QuietLock();

private:
    std::mutex& Mutex;
};

// Between UTF-16 units and UTF-8. What is malformed becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

// Names of files, keys and values are compared in this form.
template <class Char>
std::basic_string<Char> ToLower(std::basic_string<Char> text)
{
    for (Char& c : text)
    {
        c = c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
    }
    return text;
}

} // namespace standin::posix
