#include "driver/ReaderMonitor.h"

#include "base/PcscHandles.h"
#include "base/Text.h"
#include "base/Thread.h"
#include "driver/controller/Controller.h"
#include "driver/model/ServiceClock.h"
#include "protocol/InternalMessages.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace
{

// Watched like a reader; the high word of its state is the number of readers.
constexpr const wchar_t* kPnpReader = L"\\\\?PnP?\\Notification";
constexpr int kReaderCountShift = 16;

constexpr std::uint32_t kPauseMs = 1000;
constexpr std::uint32_t kCancelIntervalMs = 20;
constexpr std::uint32_t kAskCheckMs = 1;
constexpr auto kAskCancelInterval = std::chrono::milliseconds(5);
constexpr auto kAskPatience = std::chrono::milliseconds(250);
constexpr int kMaxRelistings = 4;

using ReaderNames = std::vector<std::wstring>;

DWORD ReaderCountOf(DWORD pnpState)
{
    return pnpState >> kReaderCountShift;
}

ReaderStateSp MakeReaderState(const SCARD_READERSTATEW& entry)
{
    const std::size_t atrSize = std::min<std::size_t>(entry.cbAtr, sizeof(entry.rgbAtr));
    return lumo::MakeRef<ReaderState>(entry.szReader, entry.dwEventState, Bytes(entry.rgbAtr, entry.rgbAtr + atrSize));
}

// Whether a pass that ended with this code means that the service is gone.
bool TraceEndOfPass(const lumo::Win32Error& error)
{
    switch (static_cast<LONG>(error.GetCode()))
    {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
        TRACE_WARNING("The smart-card service has stopped: " << error.what());
        return true;
    case SCARD_E_SYSTEM_CANCELLED:
    case SCARD_E_CANCELLED:
        TRACE_INFO("Monitoring was cancelled: " << error.what());
        return false;
    default:
        TRACE_ERROR("Monitoring failed: " << error.what());
        return false;
    }
}

} // namespace

class NimoReaderMonitor::MonitoringThread : public lumo::Thread
{
public:
    explicit MonitoringThread(lumo::RefPtr<NimoController> controller) : Controller(std::move(controller)) {}

    void Stop();
    void AskToLookAgain() { WakeForAsk(LookAgainAsked); }
    void AskToReportAgain() { WakeForAsk(ReportAgainAsked); }

private:
    void Run() override;
    void Pause() const { StopEvent.Wait(kPauseMs); }

    void WaitForResourceManager(bool stopReported);
    void EstablishContext();
    void ReleaseContext() noexcept;
    void CancelWait();

    void MonitorReaders();
    void FollowReaderList(bool firstOfPass);
    void ListAndLook();
    void RefreshReaderList();
    void QueryInitialReaderStates();
    bool WaitForStatusChange();
    bool BeginUnboundedWait();
    void EndUnboundedWait() noexcept;
    bool IsInUnboundedWait(std::uint64_t wait) const;
    void WakeForAsk(bool& asked);
    bool IsReportAgainAsked() const;
    LONG GetStatusChange(DWORD timeout, std::initializer_list<LONG> tolerated);
    void AcceptReaderStates();
    DWORD GetPnpReaderCount() const { return ReaderCountOf(States.back().dwEventState); }
    bool IsReaderListChanged() const;
    bool IsReaderListSettled() const;
    bool IsAnyReaderUnknown() const;
    std::span<const SCARD_READERSTATEW> ReaderEntries() const { return std::span(States).first(States.size() - 1); }
    bool IsListedAndKnown(const std::wstring& name) const;
    void NoteUnknownReaders() noexcept;
    void NoteGoneReaders() noexcept;

    // Makes a call of the service, marked before it is made, and notes what its result tells of the service. That is
    // done here, where no exception is being handled yet: the handler must not need memory.
    template <class Call>
    LONG Ask(Call call, std::initializer_list<LONG> tolerated = {});
    void NoteAnswer(LONG result, std::uint64_t asked, bool answered) noexcept;
    static bool IsServiceRunning();

    bool PostMessage(const MessageSp& message) const noexcept; // False when it was not queued, which is traced.
    void PostResourceManagerStarted() const { PostMessage(lumo::MakeRef<MsgInternalResourceManagerStarted>()); }
    bool PostResourceManagerStopped() const;
    void PostLookAgain() noexcept;

    // A report that could not be made gives false, and is made again from a new list; arrivals are not made again.
    void ReportReaderList(bool firstOfPass);
    bool PostReaderRemovals();
    void PostReaderArrivals() const;
    bool PostReadersStatus();
    bool PostChangedReadersStatus() const;

    const lumo::RefPtr<NimoController> Controller;
    std::atomic<bool> StopRequested{false};
    lumo::SyncEvent StopEvent;

    // This thread changes the context under the lock, so that Stop never cancels one that has been released. It also
    // guards the next four, which tell an ask whether a cancel is needed to have it seen.
    mutable lumo::CriticalSection ContextLock;
    UniquePcscContext Context;
    bool LookAgainAsked = false;
    bool ReportAgainAsked = false;
    bool InUnboundedWait = false;
    std::uint64_t UnboundedWaits = 0; // Counts them, so that an ask can tell when the one that it cancelled has ended.

    // Both end with the pseudo-reader. Each state points at its name.
    ReaderNames Names;
    std::vector<SCARD_READERSTATEW> States;

    // The readers that the controller knows, as it will once it has taken what was posted, and whether it is owed the
    // news that one has gone. Kept from pass to pass, since a reader may go while none runs.
    struct KnownReader
    {
        // The first finding counts: the reader may come back under its name before its removal is posted.
        void NoteGone(std::uint64_t foundAt) noexcept
        {
            GoneBy = Gone ? GoneBy : foundAt;
            Gone = true;
        }

        std::wstring Name;
        bool Gone = false;
        std::uint64_t GoneBy = 0; // Of the service clock: a handle of the reader opened later is on another device.
    };
    std::vector<KnownReader> Known;

    // Whether all that the last list told was reported, and the service's count of readers agreed with it. When not,
    // the monitor lists again after a pause, instead of waiting for a change that may never come.
    bool Settled = false;

    // Of the service clock: when the last call was made that the service answered, and the mark before which all that
    // was opened is known to be gone.
    std::uint64_t AnsweredAskedAt = 0;
    std::uint64_t GoneBefore = 0;

    // Of the service clock: when the last listing, and the last look at the readers' states, returned.
    std::uint64_t ListedAt = 0;
    std::uint64_t LookedAt = 0;
};

template <class Call>
LONG NimoReaderMonitor::MonitoringThread::Ask(Call call, std::initializer_list<LONG> tolerated)
{
    const std::uint64_t asked = NimoServiceClock::Now();
    const LONG result = call();
    NoteAnswer(result, asked, result == SCARD_S_SUCCESS || std::ranges::find(tolerated, result) != tolerated.end());
    return result;
}

// A cancel reaches only a wait that has begun, so it is repeated until the thread has ended.
void NimoReaderMonitor::MonitoringThread::Stop()
{
    StopRequested = true;
    StopEvent.Set();
    do
    {
        CancelWait();
    } while (!Wait(kCancelIntervalMs));
}

// The monitor looks at the flag before each wait, so only a wait without end needs a cancel. A cancel reaches only a
// wait that the service has begun, and the monitor may be just entering it: the cancel is repeated for a while, until
// that wait has ended. A service that keeps the wait regardless leaves the ask to the next change of the readers.
void NimoReaderMonitor::MonitoringThread::WakeForAsk(bool& asked)
{
    std::uint64_t wait = 0;
    {
        lumo::CriticalSectionLock lock(ContextLock);
        asked = true;
        if (!InUnboundedWait)
        {
            return;
        }
        wait = UnboundedWaits;
    }
    // By the clock, not by turns: a wait of a millisecond may last a tick of the system's timer.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + kAskPatience;
    Clock::time_point nextCancel = Clock::now();
    do
    {
        if (Clock::now() >= nextCancel)
        {
            CancelWait();
            nextCancel = Clock::now() + kAskCancelInterval;
        }
        StopEvent.Wait(kAskCheckMs);
        if (!IsInUnboundedWait(wait))
        {
            return;
        }
    } while (Clock::now() < end);
    TRACE_WARNING("The reader monitor stays in its wait: what was asked is done at the next change");
}

void NimoReaderMonitor::MonitoringThread::Run()
{
    bool serviceStopped = false;
    while (!StopRequested)
    {
        lumo::RefPtr<MsgInternalResourceManagerStopped> stopReport;
        try
        {
            // Made first, so that the handler below needs no memory to report a stop: out of memory there would end
            // the thread and, with it, all monitoring.
            stopReport = lumo::MakeRef<MsgInternalResourceManagerStopped>();
            WaitForResourceManager(serviceStopped);
            if (StopRequested)
            {
                break;
            }
            serviceStopped = false;
            EstablishContext();
            MonitorReaders();
        }
        catch (const lumo::Win32Error& error)
        {
            // Reported before the pause, so that the server hears of it soon. The report says from when on what was
            // opened may belong to a service that has started again since.
            // A report that could not be posted counts as not made: the next pass makes it if the service is still
            // stopped then.
            serviceStopped |= TraceEndOfPass(error);
            stopReport->OpenedBefore = GoneBefore;
            serviceStopped = serviceStopped && PostMessage(stopReport);
        }
        catch (const std::exception& error)
        {
            TRACE_ERROR("Monitoring failed: " << error.what());
        }
        ReleaseContext();
        Pause();
    }
}

// A service that is running already is reported twice, before the wait and after it.
void NimoReaderMonitor::MonitoringThread::WaitForResourceManager(bool stopReported)
{
    HANDLE started = SCardAccessStartedEvent();
    if (!started)
    {
        THROW_LAST_ERROR("SCardAccessStartedEvent failed");
    }
    const lumo::ScopeExit release([] { SCardReleaseStartedEvent(); });

    const std::uint64_t looked = NimoServiceClock::Now();
    if (WaitForSingleObject(started, 0) == WAIT_OBJECT_0)
    {
        PostResourceManagerStarted();
    }
    else
    {
        // A report that could not be posted is made again after each pause, for as long as the service stays away.
        const HANDLE ends[] = {started, StopEvent.GetHandle()};
        GoneBefore = std::max(GoneBefore, looked);
        while (!stopReported && !PostResourceManagerStopped() &&
               WaitForMultipleObjects(2, ends, FALSE, kPauseMs) == WAIT_TIMEOUT)
        {
        }
    }
    if (lumo::WaitForEither(started, StopEvent.GetHandle()))
    {
        PostResourceManagerStarted();
    }
}

void NimoReaderMonitor::MonitoringThread::EstablishContext()
{
    SCARDCONTEXT context = 0;
    if (const LONG result = Ask([&] { return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context); });
        result != SCARD_S_SUCCESS)
    {
        throw lumo::Win32Error(result);
    }
    lumo::CriticalSectionLock lock(ContextLock);
    Context.Reset(context);
}

void NimoReaderMonitor::MonitoringThread::ReleaseContext() noexcept
{
    lumo::CriticalSectionLock lock(ContextLock);
    Context.Reset();
}

void NimoReaderMonitor::MonitoringThread::CancelWait()
{
    lumo::CriticalSectionLock lock(ContextLock);
    if (const LONG result = Context ? SCardCancel(Context.Get()) : SCARD_S_SUCCESS; result != SCARD_S_SUCCESS)
    {
        TRACE_WARNING("SCardCancel failed: " << lumo::Hex(result));
    }
}

void NimoReaderMonitor::MonitoringThread::MonitorReaders()
{
    FollowReaderList(/*firstOfPass=*/true);
    AcceptReaderStates();

    while (!StopRequested)
    {
        if (Settled)
        {
            if (!WaitForStatusChange())
            {
                continue;
            }
        }
        else
        {
            Pause();
        }
        if (StopRequested)
        {
            break;
        }

        if (!Settled || IsReaderListChanged())
        {
            TRACE_INFO("There are now " << GetPnpReaderCount() << " readers");
            FollowReaderList(/*firstOfPass=*/false);
        }
        else
        {
            Settled = PostChangedReadersStatus();
        }
        AcceptReaderStates();

        // No reader is left to watch, so there is no hurry; and should the wait return at once, this does not spin.
        if (Settled && Names.size() == 1)
        {
            Pause();
        }
    }
}

// A reader that comes or goes between the listing and the first look, such as the second half of a device with two
// interfaces, is in the count already, so no wait would report it. The attempts are limited because a service may count
// readers that it does not list; the list is then made again after a pause. A reader that a list of the service's
// readers leaves out has gone, even if the next list has one of its name again; an answer that there are none, which
// the count contradicts, is not taken as that.
void NimoReaderMonitor::MonitoringThread::FollowReaderList(bool firstOfPass)
{
    if (!firstOfPass)
    {
        NoteUnknownReaders();
    }
    ListAndLook();
    for (int i = 0; i < kMaxRelistings && !IsReaderListSettled(); ++i)
    {
        if (Names.size() > 1)
        {
            NoteGoneReaders();
        }
        else
        {
            NoteUnknownReaders();
        }
        ListAndLook();
    }
    ReportReaderList(firstOfPass);
}

void NimoReaderMonitor::MonitoringThread::ListAndLook()
{
    RefreshReaderList();
    QueryInitialReaderStates();
}

// The count stays the same when one reader takes the place of another.
bool NimoReaderMonitor::MonitoringThread::IsReaderListChanged() const
{
    return GetPnpReaderCount() != ReaderCountOf(States.back().dwCurrentState) || IsAnyReaderUnknown();
}

bool NimoReaderMonitor::MonitoringThread::IsReaderListSettled() const
{
    return GetPnpReaderCount() == Names.size() - 1 && !IsAnyReaderUnknown();
}

bool NimoReaderMonitor::MonitoringThread::IsAnyReaderUnknown() const
{
    return std::ranges::any_of(ReaderEntries(), [](const SCARD_READERSTATEW& entry) {
        return (entry.dwEventState & SCARD_STATE_UNKNOWN) != 0;
    });
}

bool NimoReaderMonitor::MonitoringThread::IsListedAndKnown(const std::wstring& name) const
{
    return std::ranges::any_of(ReaderEntries(), [&name](const SCARD_READERSTATEW& entry) {
        return (entry.dwEventState & SCARD_STATE_UNKNOWN) == 0 && name == entry.szReader;
    });
}

// The reader that the service no longer knows is gone, even if one of its name is listed again.
void NimoReaderMonitor::MonitoringThread::NoteUnknownReaders() noexcept
{
    for (const SCARD_READERSTATEW& entry : ReaderEntries())
    {
        if ((entry.dwEventState & SCARD_STATE_UNKNOWN) != 0)
        {
            for (KnownReader& reader : Known)
            {
                if (reader.Name == entry.szReader)
                {
                    reader.NoteGone(LookedAt);
                }
            }
        }
    }
}

void NimoReaderMonitor::MonitoringThread::NoteGoneReaders() noexcept
{
    NoteUnknownReaders();
    for (KnownReader& reader : Known)
    {
        if (!IsListedAndKnown(reader.Name))
        {
            reader.NoteGone(ListedAt);
        }
    }
}

void NimoReaderMonitor::MonitoringThread::RefreshReaderList()
{
    States.clear();
    Names.clear();

    wchar_t* list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    const auto listReaders = [&] {
        return SCardListReadersW(Context.Get(), nullptr, reinterpret_cast<wchar_t*>(&list), &length);
    };
    const LONG listed = Ask(listReaders, {SCARD_E_NO_READERS_AVAILABLE});
    ListedAt = NimoServiceClock::Now();
    switch (listed)
    {
    case SCARD_S_SUCCESS:
    {
        lumo::ScopeExit freeOnFailure([&] { SCardFreeMemory(Context.Get(), list); });
        Names = SplitString({list, list ? length : 0}, L'\0');
        freeOnFailure.Dismiss();
        if (const LONG freed = SCardFreeMemory(Context.Get(), list); freed != SCARD_S_SUCCESS)
        {
            THROW_WIN32(freed, "SCardFreeMemory failed");
        }
        break;
    }
    case SCARD_E_NO_READERS_AVAILABLE:
        TRACE_INFO("No readers: SCARD_E_NO_READERS_AVAILABLE");
        break;
    default:
        // Without the service the readers are not known to be gone: the pass ends, as the next call would end it.
        throw lumo::Win32Error(listed);
    }
    Names.emplace_back(kPnpReader);
}

void NimoReaderMonitor::MonitoringThread::QueryInitialReaderStates()
{
    States.assign(Names.size(), {});
    for (std::size_t i = 0; i < Names.size(); ++i)
    {
        States[i].szReader = Names[i].c_str();
    }
    GetStatusChange(0, {SCARD_E_TIMEOUT});
}

// True when a reader changed, or when the readers are to be reported again: then the list is no longer taken as
// settled. False when the wait was cancelled, or when it was asked to look again and a pause has passed without a
// change: then the controller is told to look again.
bool NimoReaderMonitor::MonitoringThread::WaitForStatusChange()
{
    if (BeginUnboundedWait())
    {
        const lumo::ScopeExit end([this] { EndUnboundedWait(); });
        return GetStatusChange(INFINITE, {SCARD_E_CANCELLED}) == SCARD_S_SUCCESS;
    }
    // A cancel comes from Stop, or from an ask that found the wait without end just ended.
    const LONG result = GetStatusChange(kPauseMs, {SCARD_E_TIMEOUT, SCARD_E_CANCELLED});
    if (result == SCARD_E_CANCELLED)
    {
        return false;
    }
    if (IsReportAgainAsked())
    {
        Settled = false;
        return true;
    }
    if (result == SCARD_E_TIMEOUT)
    {
        PostLookAgain();
    }
    return result == SCARD_S_SUCCESS;
}

// False when a look again is asked: then the wait lasts a pause at most.
bool NimoReaderMonitor::MonitoringThread::BeginUnboundedWait()
{
    lumo::CriticalSectionLock lock(ContextLock);
    if (LookAgainAsked || ReportAgainAsked)
    {
        return false;
    }
    InUnboundedWait = true;
    ++UnboundedWaits;
    return true;
}

void NimoReaderMonitor::MonitoringThread::EndUnboundedWait() noexcept
{
    lumo::CriticalSectionLock lock(ContextLock);
    InUnboundedWait = false;
}

bool NimoReaderMonitor::MonitoringThread::IsInUnboundedWait(std::uint64_t wait) const
{
    lumo::CriticalSectionLock lock(ContextLock);
    return InUnboundedWait && UnboundedWaits == wait;
}

bool NimoReaderMonitor::MonitoringThread::IsReportAgainAsked() const
{
    lumo::CriticalSectionLock lock(ContextLock);
    return ReportAgainAsked;
}

LONG NimoReaderMonitor::MonitoringThread::GetStatusChange(DWORD timeout, std::initializer_list<LONG> tolerated)
{
    const LONG result =
        Ask([&] { return SCardGetStatusChangeW(Context.Get(), timeout, States.data(), SizeOf(States)); }, tolerated);
    LookedAt = NimoServiceClock::Now();
    if (result != SCARD_S_SUCCESS && std::ranges::find(tolerated, result) == tolerated.end())
    {
        throw lumo::Win32Error(result);
    }
    return result;
}

void NimoReaderMonitor::MonitoringThread::AcceptReaderStates()
{
    for (SCARD_READERSTATEW& entry : States)
    {
        entry.dwCurrentState = std::exchange(entry.dwEventState, 0);
    }
}

// A service that does not run has let go of all that was opened before we found so. One that runs again may have come
// back at any time since the last call that it answered on the monitor's context, and what was opened since may be
// alive.
void NimoReaderMonitor::MonitoringThread::NoteAnswer(LONG result, std::uint64_t asked, bool answered) noexcept
{
    if (answered)
    {
        AnsweredAskedAt = asked;
    }
    else if (result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED)
    {
        const std::uint64_t looked = NimoServiceClock::Now();
        bool running = true;
        TraceExceptions("Looking whether the smart-card service runs", [&] { running = IsServiceRunning(); });
        GoneBefore = std::max(GoneBefore, running ? AnsweredAskedAt : looked);
    }
}

// When that cannot be told, the service is taken to run.
bool NimoReaderMonitor::MonitoringThread::IsServiceRunning()
{
    HANDLE started = SCardAccessStartedEvent();
    if (!started)
    {
        return true;
    }
    const bool running = WaitForSingleObject(started, 0) != WAIT_TIMEOUT;
    SCardReleaseStartedEvent();
    return running;
}

bool NimoReaderMonitor::MonitoringThread::PostResourceManagerStopped() const
{
    const auto report = lumo::MakeRef<MsgInternalResourceManagerStopped>();
    report->OpenedBefore = GoneBefore;
    return PostMessage(report);
}

// The ask is taken back before the post, so that one made while the controller handles the message is kept. The
// message is made first: should there be no memory for it, the ask stays for the next pause.
void NimoReaderMonitor::MonitoringThread::PostLookAgain() noexcept
{
    lumo::RefPtr<MsgInternalLookAgain> message;
    TraceExceptions("Making the message to look again", [&] { message = lumo::MakeRef<MsgInternalLookAgain>(); });
    if (!message)
    {
        return;
    }
    {
        lumo::CriticalSectionLock lock(ContextLock);
        LookAgainAsked = false;
    }
    if (!PostMessage(message))
    {
        lumo::CriticalSectionLock lock(ContextLock);
        LookAgainAsked = true;
    }
}

bool NimoReaderMonitor::MonitoringThread::PostMessage(const MessageSp& message) const noexcept
{
    bool queued = false;
    TraceExceptions("Posting", message->Name, [&] { queued = Controller->PostMessage(message); });
    return queued;
}

// Removals come first, so that a reader that comes back under its name is new to the controller. A removal that
// could not be posted is made again, unless the full status tells it: that drops every reader that it leaves out.
void NimoReaderMonitor::MonitoringThread::ReportReaderList(bool firstOfPass)
{
    NoteGoneReaders();
    if (!PostReaderRemovals())
    {
        Settled = false;
        return;
    }
    if (!firstOfPass)
    {
        PostReaderArrivals();
    }
    Settled = PostReadersStatus() && IsReaderListSettled();
}

// False when a reader that is owed its removal is listed again: it must not be reported before its removal.
bool NimoReaderMonitor::MonitoringThread::PostReaderRemovals()
{
    bool blocked = false;
    for (auto reader = Known.begin(); reader != Known.end();)
    {
        if (!reader->Gone)
        {
            ++reader;
            continue;
        }
        const auto removal = lumo::MakeRef<MsgInternalReaderUnplugged>();
        removal->Reader = reader->Name;
        removal->OpenedBefore = reader->GoneBy;
        if (PostMessage(removal))
        {
            reader = Known.erase(reader);
        }
        else
        {
            blocked = blocked || IsListedAndKnown(reader->Name);
            ++reader;
        }
    }
    return !blocked;
}

// The controller only takes note of these, so one that is lost costs nothing.
void NimoReaderMonitor::MonitoringThread::PostReaderArrivals() const
{
    for (const SCARD_READERSTATEW& entry : ReaderEntries())
    {
        const auto known = [&entry](const KnownReader& reader) { return reader.Name == entry.szReader; };
        if ((entry.dwEventState & SCARD_STATE_UNKNOWN) == 0 && std::ranges::none_of(Known, known))
        {
            const auto arrival = lumo::MakeRef<MsgInternalReaderPlugged>();
            arrival->Reader = entry.szReader;
            PostMessage(arrival);
        }
    }
}

// A reader that the service does not know is left out: it has gone. Any full status made after an ask to report again
// serves it; should it not be queued, the list is made again anyway.
bool NimoReaderMonitor::MonitoringThread::PostReadersStatus()
{
    const auto status = lumo::MakeRef<MsgInternalReadersStatus>();
    status->Complete = true;
    std::vector<KnownReader> listed;
    for (const SCARD_READERSTATEW& entry : ReaderEntries())
    {
        if ((entry.dwEventState & SCARD_STATE_UNKNOWN) == 0)
        {
            status->ReaderStates.push_back(MakeReaderState(entry));
            listed.push_back({entry.szReader});
        }
    }
    {
        lumo::CriticalSectionLock lock(ContextLock);
        ReportAgainAsked = false;
    }
    if (!PostMessage(status))
    {
        return false;
    }
    Known = std::move(listed);
    return true;
}

bool NimoReaderMonitor::MonitoringThread::PostChangedReadersStatus() const
{
    const auto status = lumo::MakeRef<MsgInternalReadersStatus>();
    for (const SCARD_READERSTATEW& entry : ReaderEntries())
    {
        if (entry.dwCurrentState != entry.dwEventState)
        {
            status->ReaderStates.push_back(MakeReaderState(entry));
        }
    }
    return PostMessage(status);
}

NimoReaderMonitor::NimoReaderMonitor(NimoDriver& driver) : Driver(&driver) {}

NimoReaderMonitor::~NimoReaderMonitor() = default;

void NimoReaderMonitor::Start()
{
    const auto thread = lumo::MakeRef<MonitoringThread>(Driver->GetController());
    thread->Start();
    lumo::CriticalSectionLock lock(ThreadLock);
    Thread = thread;
}

// The thread is stopped outside the lock, so that an ask meanwhile does not wait for the whole stop.
void NimoReaderMonitor::Stop()
{
    if (const auto thread = GetThread())
    {
        thread->Stop();
        lumo::CriticalSectionLock lock(ThreadLock);
        Thread = nullptr;
    }
}

void NimoReaderMonitor::AskToLookAgain()
{
    if (const auto thread = GetThread())
    {
        thread->AskToLookAgain();
    }
}

void NimoReaderMonitor::AskToReportAgain()
{
    if (const auto thread = GetThread())
    {
        thread->AskToReportAgain();
    }
}

lumo::RefPtr<NimoReaderMonitor::MonitoringThread> NimoReaderMonitor::GetThread() const
{
    lumo::CriticalSectionLock lock(ThreadLock);
    return Thread;
}
