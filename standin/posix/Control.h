#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a test can do to the Win32 layer, and learn from it, that Windows would not allow. Linux only.
#pragma GCC visibility push(default)
namespace standin::posix
{

// Events, semaphores, threads and registry keys.
std::size_t CountOpenHandles();

// The threads of CreateThread and the pool callbacks that are neither over nor in a wait for a kernel object.
std::size_t CountBusyThreads();

// The waits for kernel objects, on any thread, that an object has ended so far: a count that grows while threads get
// on with their work.
std::size_t CountSatisfiedWaits();

// Whether another thread now waits for the end of the calling one, which CreateThread made. False on other threads.
bool IsCurrentThreadAwaited();

// The texts of OutputDebugStringW since the last call, oldest first.
std::vector<std::wstring> TakeDebugOutput();

// The pool callbacks that were submitted and have not returned yet, running or waiting.
std::size_t CountUnfinishedCallbacks();

// Whether the calling thread is one of those that run pool callbacks.
bool IsPoolThread();

// Whether CreateThread made the calling thread.
bool IsCreatedThread();

// What GetVersionExW reports from now on; 10.0 at first.
void SetWindowsVersion(DWORD major, DWORD minor);

enum class Call
{
    CreateEvent,
    CreateSemaphore,
    CreateThread,
    ReleaseSemaphore,
    ResumeThread,
    SubmitThreadpoolCallback,
    WaitForSingleObject,
    Count,
};

// Makes one such call, on whichever thread, fail with the error: the next, or the one after that many have passed.
void FailOnce(Call call, DWORD error, unsigned after = 0);

// Takes back the failures that have not happened yet, and tells whether there were any.
bool CancelFailures();

// While it lives, a wait with a time-out of exactly that many milliseconds, on any thread, lasts until the test runs it
// out, unless its objects end it first. So a test has the time of such pauses in its hands. One at a time.
class HeldTimeouts
{
public:
    explicit HeldTimeouts(DWORD milliseconds);
    HeldTimeouts(const HeldTimeouts&) = delete;
    HeldTimeouts& operator=(const HeldTimeouts&) = delete;

    // Runs out those that are still held.
    ~HeldTimeouts();

    // The waits that are held now.
    std::size_t Count() const;
    void RunOut();
};

// While it lives, the calling thread may create keys under HKEY_LOCAL_MACHINE and open them for more than reading, as
// an administrator may. Without it a thread has a user's rights there, which the driver has: it may open or create an
// existing key for reading, and no more. One thread's scopes may nest.
class AdministratorRights
{
public:
    AdministratorRights() noexcept;
    AdministratorRights(const AdministratorRights&) = delete;
    AdministratorRights& operator=(const AdministratorRights&) = delete;
    ~AdministratorRights();
};

// The one trace session. It enables the providers of that GUID, whether they are registered already or come later.
// Starting it again changes its flags and level.
void StartTraceSession(const GUID& controlGuid, std::uint32_t flags, std::uint8_t level);
void StopTraceSession();

// The records written since the last call, oldest first, each with its header.
std::vector<std::vector<std::uint8_t>> TakeTraceRecords();

std::size_t CountTraceProviders();

} // namespace standin::posix
#pragma GCC visibility pop
