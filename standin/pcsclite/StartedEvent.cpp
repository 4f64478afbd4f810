// The event that is set while the service runs. pcscd announces nothing, so it is asked whenever somebody takes the
// event, and again and again while somebody may be waiting for it.

#include "standin/pcsclite/Ledger.h"
#include "standin/pcsclite/WindowsSide.h"

#include <winscard.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace standin::pcsclite
{
namespace
{

constexpr std::chrono::milliseconds kProbeInterval{250};

// Guards the two that follow. The event lasts as long as the process.
std::mutex Lock;
win::Handle Event = nullptr;
bool Watching = false;

// Needs Lock. Returns whether the service runs.
bool UpdateEvent()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    {
        win::ResetEvent(Event);
        return false;
    }
    SCardReleaseContext(context);
    win::SetEvent(Event);
    return true;
}

__attribute__((ms_abi)) win::Dword WatchForStart(void* /*argument*/)
{
    for (;;)
    {
        std::this_thread::sleep_for(kProbeInterval);
        const std::lock_guard lock(Lock);
        if (ledger::CountStartedEvents() == 0 || UpdateEvent())
        {
            Watching = false;
            return 0;
        }
    }
}

} // namespace

WINDOWS_CALL win::Handle WinAccessStartedEvent()
{
    const std::lock_guard lock(Lock);
    if (!Event)
    {
        Event = win::CreateEventW(nullptr, /*manualReset=*/1, /*isSet=*/0, nullptr);
        if (!Event)
        {
            return nullptr;
        }
    }
    if (!UpdateEvent() && !Watching)
    {
        Watching = win::QueueUserWorkItem(WatchForStart, nullptr, 0) != 0;
        if (!Watching)
        {
            return nullptr;
        }
    }
    ledger::AddStartedEvent();
    return Event;
}

WINDOWS_CALL void WinReleaseStartedEvent()
{
    ledger::RemoveStartedEvent();
}

} // namespace standin::pcsclite
