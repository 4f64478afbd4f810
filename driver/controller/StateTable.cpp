// The controller's states, and which event moves it where.

#include "crypto/CryptSelector.h"
#include "driver/Driver.h"
#include "driver/ReaderMonitor.h"
#include "driver/controller/ControllerEvents.h"
#include "protocol/session/StatusMessages.h"

namespace
{

enum StateIndex : std::int32_t
{
    RmUninitialized, // The monitor has not reported yet.
    VcUninitialized, // The channel is not bound.
    Uncommitted,     // The bind response is out, and the server's commit is due.
    Active,
};

constexpr const wchar_t* kStateNames[] = {L"RmUninitialized", L"VcUninitialized", L"Uncommitted", L"Active"};

} // namespace

void NimoController::TpActiveFsm::DefineStates()
{
    using C = NimoController;
    using enum MessageType;

    struct Transition
    {
        StateIndex From;
        MessageTypeRange Types;
        State::Handler Action;
    };
    constexpr auto only = [](MessageType type) { return MessageTypeRange{type, type}; };

    // Until the commit the monitor's reports are only taken note of, so Uncommitted shares those handlers.
    // clang-format off
    const Transition table[] = {
        {RmUninitialized, only(InternalResourceManagerStarted),    &C::RmUninitializedOnResourceManagerStarted},
        {RmUninitialized, only(InternalResourceManagerStopped),    &C::RmUninitializedOnResourceManagerStopped},
        {RmUninitialized, only(InternalReadersStatus),             &C::RmUninitializedOnReadersStatus},
        {RmUninitialized, only(InternalReaderPlugged),             &C::RmUninitializedOnReaderPlugged},
        {RmUninitialized, only(InternalReaderUnplugged),           &C::RmUninitializedOnReaderUnplugged},
        {RmUninitialized, only(BindRequest),                       &C::RmUninitializedOnBindRequest},

        {VcUninitialized, only(InternalResourceManagerStarted),    &C::VcUninitializedOnResourceManagerStarted},
        {VcUninitialized, only(InternalResourceManagerStopped),    &C::VcUninitializedOnResourceManagerStopped},
        {VcUninitialized, only(InternalReadersStatus),             &C::VcUninitializedOnReadersStatus},
        {VcUninitialized, only(InternalReaderPlugged),             &C::VcUninitializedOnReaderPlugged},
        {VcUninitialized, only(InternalReaderUnplugged),           &C::VcUninitializedOnReaderUnplugged},
        {VcUninitialized, kResponseTypes,                          &C::OnResponseOfEarlierBinding},
        {VcUninitialized, only(BindRequest),                       &C::VcUninitializedOnBindRequest},

        {Uncommitted,     only(InternalResourceManagerStarted),    &C::VcUninitializedOnResourceManagerStarted},
        {Uncommitted,     only(InternalResourceManagerStopped),    &C::VcUninitializedOnResourceManagerStopped},
        {Uncommitted,     only(InternalReadersStatus),             &C::VcUninitializedOnReadersStatus},
        {Uncommitted,     only(InternalReaderPlugged),             &C::VcUninitializedOnReaderPlugged},
        {Uncommitted,     only(InternalReaderUnplugged),           &C::VcUninitializedOnReaderUnplugged},
        {Uncommitted,     kResponseTypes,                          &C::OnResponseOfEarlierBinding},
        {Uncommitted,     only(BindCommit),                        &C::UncommittedOnBindCommit},
        {Uncommitted,     only(BindRequest),                       &C::UncommittedOnBindRequest},

        {Active,          only(InternalResourceManagerStarted),    &C::ActiveOnResourceManagerStarted},
        {Active,          only(InternalResourceManagerStopped),    &C::ActiveOnResourceManagerStopped},
        {Active,          only(InternalReadersStatus),             &C::ActiveOnReadersStatus},
        {Active,          only(InternalReaderPlugged),             &C::ActiveOnReaderPlugged},
        {Active,          only(InternalReaderUnplugged),           &C::ActiveOnReaderUnplugged},
        {Active,          only(InternalKeyContainersStatus),       &C::ActiveOnKeyContainersStatus},
        {Active,          only(InternalPinEncryptionInfo),         &C::ActiveOnPinEncryptionInfo},
        {Active,          only(InternalLookAgain),                 &C::ActiveOnLookAgain},
        {Active,          kRequestTypes,                           &C::ActiveOnRequest},
        {Active,          only(AuxiliaryTransmitReq),              &C::ActiveOnAuxiliaryTransmitReq},
        {Active,          only(AuxiliaryControlReq),               &C::ActiveOnAuxiliaryControlReq},
        {Active,          kResponseTypes,                          &C::ActiveOnResponse},
        {Active,          only(ResourceManagerQueryRunning),       &C::ActiveOnResourceManagerQueryRunning},
        {Active,          only(ResourceManagerQueryRunningCancel), &C::ActiveOnResourceManagerQueryRunningCancel},
        {Active,          only(BindRequest),                       &C::UncommittedOnBindRequest},
    };
    // clang-format on

    for (const StateIndex index : {RmUninitialized, VcUninitialized, Uncommitted, Active})
    {
        State& state = AddState(kStateNames[index]);
        state.SetDefaultTransition(&C::DefaultTransition);
        for (const auto& [from, types, action] : table)
        {
            if (from == index)
            {
                state.AddTransitionRange(static_cast<std::int32_t>(types.First), static_cast<std::int32_t>(types.Last),
                                         action);
            }
        }
    }
}

void NimoController::TpActiveFsm::Log(LogKind kind, const LogLine& line) const
{
    switch (kind)
    {
    case LogKind::Error:
        TRACE_NUMBERED(QTF_ERROR, TraceLevel::Error, 207, line);
        break;
    case LogKind::Info:
        TRACE_NUMBERED(QTF_INFO, TraceLevel::Info, 208, line);
        break;
    case LogKind::Verbose:
        TRACE_NUMBERED(QTF_INFO, TraceLevel::Verbose, 209, line);
        break;
    case LogKind::Entry:
        TRACE_NUMBERED(QTF_ENTRYEXIT, TraceLevel::EntryExit, 210, line);
        break;
    case LogKind::Exit:
        TRACE_NUMBERED(QTF_ENTRYEXIT, TraceLevel::EntryExit, 211, line);
        break;
    }
}

// Should memory run out on the way, the controller's readers, or what the server was told of them, may be short of the
// report. The monitor's next full report puts both right.
template <class Step>
void NimoController::TakeInReaders(Step step)
{
    try
    {
        step();
    }
    catch (const std::exception&)
    {
        AskForReadersAgain();
        throw;
    }
}

void NimoController::DefaultTransition(lumo::Event& event, std::int32_t* next)
{
    TRACE_INFO("Dropping " << event << " in " << kStateNames[*next]);
}

// Any report of the monitor ends RmUninitialized. If the bind fails, its response included, it stays pending, and the
// next report tries again.
void NimoController::BindIfPending(std::int32_t* next)
{
    if (!PendingBindRequest)
    {
        *next = VcUninitialized;
        return;
    }
    ProcessBindRequest(*PendingBindRequest);
    const NimoIoDataSp response = MakeBindResponse();
    PendingBindRequest = nullptr;
    SendBindResponse(response);
    *next = Uncommitted;
}

void NimoController::RmUninitializedOnResourceManagerStarted(lumo::Event& event, std::int32_t* next)
{
    VcUninitializedOnResourceManagerStarted(event, next);
    BindIfPending(next);
}

void NimoController::RmUninitializedOnResourceManagerStopped(lumo::Event& event, std::int32_t* next)
{
    VcUninitializedOnResourceManagerStopped(event, next);
    BindIfPending(next);
}

void NimoController::RmUninitializedOnReadersStatus(lumo::Event& event, std::int32_t* next)
{
    VcUninitializedOnReadersStatus(event, next);
    BindIfPending(next);
}

void NimoController::RmUninitializedOnReaderPlugged(lumo::Event& event, std::int32_t* next)
{
    VcUninitializedOnReaderPlugged(event, next);
    BindIfPending(next);
}

void NimoController::RmUninitializedOnReaderUnplugged(lumo::Event& event, std::int32_t* next)
{
    VcUninitializedOnReaderUnplugged(event, next);
    BindIfPending(next);
}

void NimoController::RmUninitializedOnBindRequest(lumo::Event& event, std::int32_t* /*next*/)
{
    PendingBindRequest = lumo::RefPtr(&Evt::Carried<MsgSCardBindRequest>(event));
}

void NimoController::VcUninitializedOnResourceManagerStarted(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    ResourceManagerRunning = true;
    KeepStoppedNotice();
}

void NimoController::VcUninitializedOnResourceManagerStopped(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    ResourceManagerRunning = false;
}

void NimoController::VcUninitializedOnReadersStatus(lumo::Event& event, std::int32_t* /*next*/)
{
    TakeInReaders([&] { ProcessReadersStatus(Evt::Carried<MsgInternalReadersStatus>(event), /*send=*/false); });
}

void NimoController::VcUninitializedOnReaderPlugged(lumo::Event& event, std::int32_t* /*next*/)
{
    ProcessReaderPlugged(Evt::Carried<MsgInternalReaderPlugged>(event));
}

void NimoController::VcUninitializedOnReaderUnplugged(lumo::Event& event, std::int32_t* /*next*/)
{
    TakeInReaders([&] { ProcessReaderUnplugged(Evt::Carried<MsgInternalReaderUnplugged>(event), /*send=*/false); });
}

void NimoController::VcUninitializedOnBindRequest(lumo::Event& event, std::int32_t* next)
{
    ProcessBindRequest(Evt::Carried<MsgSCardBindRequest>(event));
    SendBindResponse(MakeBindResponse());
    *next = Uncommitted;
}

void NimoController::UncommittedOnBindCommit(lumo::Event& event, std::int32_t* next)
{
    ProcessBindCommit(Evt::Carried<MsgSCardBindCommit>(event));
    SendReadersStatus();
    if (Capabilities.CryptoRedirectionCap)
    {
        // The selector of an earlier binding is running still, but this binding may be the first to want a PIN key.
        Driver.CreateCryptSelector()->Start();
        ForwardReadersStatusToCrypt();
    }
    *next = Active;
}

// The old binding is over whatever becomes of the new one.
void NimoController::UncommittedOnBindRequest(lumo::Event& event, std::int32_t* next)
{
    *next = VcUninitialized;
    ResetSession();
    VcUninitializedOnBindRequest(event, next);
}

void NimoController::ActiveOnResourceManagerStarted(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    ResourceManagerRunning = true;
    KeepStoppedNotice();
    AnswerRunningQuery();
}

void NimoController::ActiveOnResourceManagerStopped(lumo::Event& event, std::int32_t* /*next*/)
{
    ResourceManagerRunning = false;
    FailPendingRequests(Evt::Carried<MsgInternalResourceManagerStopped>(event));
    if (Capabilities.ResourceManagerStatusCap)
    {
        SendStoppedNotice();
    }
    ForwardResourceManagerStoppedToCrypt();
}

void NimoController::ActiveOnReadersStatus(lumo::Event& event, std::int32_t* /*next*/)
{
    bool freed = false;
    TakeInReaders([&] {
        freed = ProcessReadersStatus(Evt::Carried<MsgInternalReadersStatus>(event), /*send=*/true);
        ForwardReadersStatusToCrypt();
    });

    // As after an unplugging: no response may be due that would start what waited for the card.
    if (freed)
    {
        ScheduleExecution();
    }
}

void NimoController::ActiveOnReaderPlugged(lumo::Event& event, std::int32_t* /*next*/)
{
    ProcessReaderPlugged(Evt::Carried<MsgInternalReaderPlugged>(event));
}

void NimoController::ActiveOnReaderUnplugged(lumo::Event& event, std::int32_t* /*next*/)
{
    TakeInReaders([&] { ProcessReaderUnplugged(Evt::Carried<MsgInternalReaderUnplugged>(event), /*send=*/true); });

    // A transaction may have gone with the reader, and no response is due that would start what waits behind it.
    ScheduleExecution();
}

void NimoController::ActiveOnKeyContainersStatus(lumo::Event& event, std::int32_t* /*next*/)
{
    const auto& status = Evt::Carried<MsgInternalKeyContainersStatus>(event);
    if (status.Binding != BindingNumber)
    {
        // The card is listed again for the binding that has taken over.
        TRACE_INFO("Dropping the key containers in '" << status.ReaderName << "': their binding is over");
        return;
    }

    // The server has been told of every readers status that the selector has taken in, so it would take the report
    // for one of the card that has replaced this one.
    const auto selector = Driver.GetCryptSelector();
    if (!selector || !selector->HoldsCard(status.ReaderName, status.Card))
    {
        TRACE_INFO("Dropping the key containers in '" << status.ReaderName << "': the card has left");
        return;
    }
    // A report that cannot be written for want of memory is made again: the card is listed once more after a pause,
    // since on a quiet desk no change would have it listed.
    if (!SendKeyContainersStatus(status))
    {
        TraceExceptions("Listing the card again", [&] { selector->OnListingFailed(status.ReaderName, status.Card); });
    }
}

// A commit posts the key until it has been sent, so a copy of it may come after the first was sent, and the server is
// told once. Outside Active, and when it cannot be sent, it is dropped: the next commit posts it again.
void NimoController::ActiveOnPinEncryptionInfo(lumo::Event& event, std::int32_t* /*next*/)
{
    const auto selector = Driver.GetCryptSelector();
    if (!selector || selector->WasPinKeyAnnounced())
    {
        TRACE_INFO("Dropping the PIN-encryption key: the server knows it");
        return;
    }
    if (SendPinEncryptionInfo(Evt::Carried<MsgInternalPinEncryptionInfo>(event)))
    {
        selector->OnPinKeyAnnounced();
    }
}

// The selector has asked for it, and the server is told nothing: no reader has changed. Before Active the commit hands
// the selector the whole picture anyway. Should memory run out, the monitor is asked to look again after its pause.
void NimoController::ActiveOnLookAgain(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    try
    {
        ForwardReadersStatusToCrypt();
    }
    catch (const std::exception&)
    {
        if (const auto monitor = Driver.GetReaderMonitor())
        {
            TraceExceptions("Asking the reader monitor to look again", [&] { monitor->AskToLookAgain(); });
        }
        throw;
    }
}

void NimoController::ActiveOnResourceManagerQueryRunning(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    RunningQueryOpen = true;
    AnswerRunningQuery();
}

void NimoController::ActiveOnResourceManagerQueryRunningCancel(lumo::Event& /*event*/, std::int32_t* /*next*/)
{
    RunningQueryOpen = false;
}
