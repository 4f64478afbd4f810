#include "base/Thread.h"

#include "base/ThreadPool.h"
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

// Drops a thread that was let go once it has ended, and with it the last hold on the library. The pool frees the
// library only after the callback has returned, so no code is unmapped under a thread that runs it.
class Reaper final : public WorkItem
{
public:
    explicit Reaper(RefPtr<Thread> thread) noexcept : Ending(std::move(thread)) {}

    void Execute() override { Ending->Join(); }

private:
    const RefPtr<Thread> Ending;
};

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

void Thread::LetGo()
{
    Library = ReferenceThisLibrary();
    Self = RefPtr<Thread>(this);
    if (Destiny.exchange(Fate::LetGo) == Fate::Returned)
    {
        // Nothing holds it up any more.
        Self = nullptr;
        Join();
        Library.Reset();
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
    thread->Finish();
    return 0;
}

// The last that the thread does with its object: once the reaper is queued, the object may be gone.
void Thread::Finish() noexcept
{
    if (Destiny.exchange(Fate::Returned) != Fate::LetGo)
    {
        return;
    }
    try
    {
        ThreadPool().QueueWorkItem(MakeRef<Reaper>(Self));
        Self = nullptr;
    }
    catch (const std::exception& error)
    {
        // Unmapping the library under this thread would crash the host, so the thread keeps it for good.
        TRACE_ERROR("Thread " << Id << " keeps the library loaded: " << error.what());
    }
}

} // namespace lumo
