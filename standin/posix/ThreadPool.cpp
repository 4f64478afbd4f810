#include "standin/posix/Internal.h"

#include <semaphore.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

using namespace standin::posix;

struct PoolCallbackInstance
{
    PTP_SIMPLE_CALLBACK Callback;
    void* Context;
    HMODULE LibraryToFree;
};

namespace
{

// From the submit of a callback until it has returned, whether it runs or waits.
std::atomic<std::size_t> UnfinishedCallbacks{0};

thread_local bool IsServing = false;

// Nothing is ever queued: a callback goes to the thread that has been idle the shortest, or else to a new one.
class Pool
{
public:
    void Submit(const PoolCallbackInstance& instance)
    {
        if (IdleThread* thread = HandToIdleThread(instance))
        {
            sem_post(&thread->WakeUp);
        }
        else
        {
            std::thread(&Pool::Serve, this, instance).detach();
        }
    }

private:
    // Unlike a mutex, the semaphore orders the submitter before the callback and nothing else.
    struct IdleThread
    {
        sem_t WakeUp;
        PoolCallbackInstance Next;
    };

    IdleThread* HandToIdleThread(const PoolCallbackInstance& instance)
    {
        const QuietLock lock(Mutex);
        if (Idle.empty())
        {
            return nullptr;
        }
        IdleThread* thread = Idle.back();
        Idle.pop_back();
        thread->Next = instance;
        return thread;
    }

    // The thread's own work is the platform's, all but the callbacks.
    [[noreturn]] void Serve(PoolCallbackInstance instance)
    {
        const PlatformCall platform;
        IsCountedThread = true;
        IsServing = true;
        IdleThread self{};
        {
            const QuietLock lock(Mutex);
            sem_init(&self.WakeUp, 0, 0);
        }
        for (;; instance = self.Next)
        {
            {
                const CallerCode callback;
                instance.Callback(&instance, instance.Context);
            }
            if (instance.LibraryToFree)
            {
                FreeLibrary(instance.LibraryToFree);
            }
            {
                const QuietLock lock(Mutex);
                Idle.push_back(&self);
            }
            --UnfinishedCallbacks;
            RemoveBusyThread();
            while (sem_wait(&self.WakeUp) != 0)
            {
            }
        }
    }

    std::mutex Mutex;
    std::vector<IdleThread*> Idle;
};

} // namespace

bool standin::posix::IsPoolThread()
{
    return IsServing;
}

std::size_t standin::posix::CountUnfinishedCallbacks()
{
    return UnfinishedCallbacks;
}

BOOL TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment)
{
    const PlatformCall platform;
    if (!callback || environment)
    {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (FailsNow(Call::SubmitThreadpoolCallback))
    {
        return FALSE;
    }
    AddBusyThread();
    ++UnfinishedCallbacks;
    try
    {
        Immortal<Pool>().Submit({callback, context, nullptr});
        return TRUE;
    }
    catch (const std::system_error&)
    {
        --UnfinishedCallbacks;
        RemoveBusyThread();
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
}

void FreeLibraryWhenCallbackReturns(PTP_CALLBACK_INSTANCE instance, HMODULE module)
{
    const PlatformCall platform;
    instance->LibraryToFree = module;
}
