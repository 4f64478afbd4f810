#include "base/Thread.h"

#include "base/Win32Error.h"

namespace lumo
{
namespace
{

std::uint32_t CheckSuspendCount(DWORD count, const char* call)
{
    if (count == static_cast<DWORD>(-1))
    {
        THROW_LAST_ERROR(call << " failed");
    }
    return count;
}

} // namespace

Thread::Thread(std::uint32_t stackSize)
{
    Adopt(CreateThread(SecurityAttributes().Get(), stackSize, ThreadProc, this, CREATE_SUSPENDED, &Id), "CreateThread");
}

Thread::~Thread()
{
    // An heir's constructor threw, or the owner gave up before Start. Left alone, the thread would stay suspended in
    // the host's process for good, so it is let go; it returns without calling Run.
    if (!Started && ResumeThread(GetHandle()) == 1)
    {
        WaitForSingleObject(GetHandle(), INFINITE);
    }
}

std::uint32_t Thread::Start()
{
    return Resume();
}

std::uint32_t Thread::Suspend()
{
    return CheckSuspendCount(SuspendThread(GetHandle()), "SuspendThread");
}

std::uint32_t Thread::Resume()
{
    // The thread reads the flag as soon as it runs. If it does not get to run, the destructor must still see to it.
    ScopeExit undo([this, before = Started.exchange(true)] { Started = before; });
    const std::uint32_t count = CheckSuspendCount(ResumeThread(GetHandle()), "ResumeThread");
    undo.Dismiss();
    return count;
}

void Thread::Join() const
{
    if (!Wait(INFINITE))
    {
        THROW_WIN32(ERROR_INTERNAL_ERROR, "The wait for thread " << Id << " ended unexpectedly");
    }
}

DWORD WINAPI Thread::ThreadProc(void* parameter) noexcept
{
    auto* thread = static_cast<Thread*>(parameter);
    try
    {
        if (thread->Started)
        {
            thread->Run();
        }
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR("Thread " << thread->Id << " ends on an exception: " << error.what());
    }
    return 0;
}

} // namespace lumo
