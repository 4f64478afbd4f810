// The controller's life, its doors for other threads, and the end of a session.

#include "driver/controller/Controller.h"

#include "driver/Driver.h"
#include "driver/channel/IoWriter.h"
#include "driver/controller/ControllerEvents.h"
#include "protocol/session/StatusMessages.h"

#include <limits>

namespace
{

// A whole PC/SC request or the first piece of one, which the controller answers.
bool IsPcscRequest(MessageType type) noexcept
{
    return kRequestTypes.Contains(type) && !kCryptRequestTypes.Contains(type);
}

// A failure to list ends this step only: the later ones free the card as well.
template <class List>
void GiveBackAll(const char* what, const List& list, void (*giveBack)(ULONG_PTR) noexcept) noexcept
{
    TraceExceptions("Giving back the", what, [&] {
        const auto handles = list();
        TRACE_INFO("Giving back " << handles.size() << ' ' << what);
        for (const ULONG_PTR handle : handles)
        {
            giveBack(handle);
        }
    });
}

} // namespace

NimoController::NimoController(NimoDriver& driver) : Driver(driver) {}

void NimoController::Start()
{
    Fsm.EnsureStates();
    KeepStoppedNotice();
}

// The notice is a header alone, with nothing of the binding, so one written now serves any stop to come; no limit of
// the packet size applies to it, and no setting is read for it here. On the state machine once it runs. One that went
// out is written anew: the engine may not have taken it yet when the next stop comes, and a packet is queued once.
void NimoController::KeepStoppedNotice() noexcept
{
    constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    if (!SpareStoppedNotice || SpareStoppedNoticeSent)
    {
        TraceExceptions("Writing the notice of a stop", [&] {
            SpareStoppedNotice = MsgSCardResourceManagerStopped().ToPackets(Capabilities, kNoLimit);
            SpareStoppedNoticeSent = false;
        });
    }
}

// Without memory to write it now, the notice written in advance goes.
void NimoController::SendStoppedNotice() noexcept
{
    bool sent = false;
    TraceExceptions("Reporting the stop", [&] { sent = SendMessage(MsgSCardResourceManagerStopped()); });
    // It says the same of every stop, so it stays for the next one, should a restart find no memory to write another.
    if (!sent && SpareStoppedNotice)
    {
        SpareStoppedNoticeSent |=
            TraceExceptions("Queueing the notice of the stop", [&] { QueuePacket(SpareStoppedNotice); });
    }
}

void NimoController::Stop()
{
    Fsm.StopActivity();
    Stopped.Set();
    ReleaseServerObjects();
}

bool NimoController::PostMessage(const MessageSp& message)
{
    return Fsm.PostQueuedEvent(lumo::MakeRef<Evt>(message));
}

bool NimoController::PostH2CMessage(const MsgSCardH2CSp& message, bool wait)
{
    // The request budget leaves room in the queue for the responses and notifications.
    const auto event = MakeEvent(message);

    // A PC/SC request or a refusal must not wait unseen in the queue for a later post to start the machine, which may
    // never come while the server waits for its answer: like an event that is waited for, it is not taken when no work
    // item can start, and the dispatcher hands it on again, as a refusal.
    if (wait || message->Charge.IsRefusal() || IsPcscRequest(message->Type))
    {
        event->ExpectWaiter();
    }
    if (!Fsm.PostQueuedEvent(event))
    {
        return false;
    }
    // The machine has the event now, whatever becomes of the wait.
    TraceExceptions("Waiting for", message->Name, [&] {
        if (wait && !event->Wait(INFINITE))
        {
            TRACE_ERROR("The wait for " << message->Name << " failed");
        }
    });
    return true;
}

// A PC/SC request comes with what taking it on needs. It is made here, on the dispatcher, where running out of memory
// only holds the packet back until it can be refused, and not on the machine, where the request would be lost.
lumo::RefPtr<NimoController::Evt> NimoController::MakeEvent(const MsgSCardH2CSp& message) const
{
    if (!IsPcscRequest(message->Type))
    {
        return lumo::MakeRef<Evt>(message);
    }
    const lumo::RefPtr request(&MessageCast<MsgSCardPrimitiveH2C>(*message));
    return lumo::MakeRef<RequestEvt>(request, MakeContext(request, GetBinding().Capabilities));
}

void NimoController::OnRequestCompleted(const lumo::EventSp& completion, const MsgSCardPrimitiveC2HSp& response,
                                        LONG failure) noexcept
{
    auto& event = static_cast<ResponseEvt&>(*completion);
    event.Complete(response, failure);
    PostCompletion(event);
}

// Needs no memory of its own: the event was made with the request. Nothing else may come that would start the machine
// for it, so it is not left queued when no work item can start, nor dropped when it cannot be queued: it is posted
// again after a pause, until the machine takes it or stops.
void NimoController::PostCompletion(ResponseEvt& completion) noexcept
{
    const lumo::EventSp event(&completion);
    completion.ExpectWaiter();
    while (!Fsm.PostQueuedEvent(event) && !Fsm.IsStopRequested())
    {
        TRACE_ERROR("The response to " << completion.Request->Name << " waits to be posted again");
        PauseBeforeRetry();
    }
}

// Ends early once the controller has stopped.
void NimoController::PauseBeforeRetry() noexcept
{
    constexpr std::uint32_t kRetryPause = 20;
    TraceExceptions("Pausing", [&] { Stopped.Wait(kRetryPause); });
}

NimoBinding NimoController::GetBinding() const
{
    lumo::CriticalSectionLock lock(BindingLock);
    return {BindingNumber, Capabilities};
}

const lumo::RefPtr<NimoDynamicLinker>& NimoController::GetLinker() const noexcept
{
    return Driver.GetLinker();
}

// The lock is held until the message is queued, so it cannot slip in behind the next bind response.
bool NimoController::SendForBinding(std::uint32_t binding, const MsgSCardC2H& message) const noexcept
{
    lumo::CriticalSectionLock lock(BindingLock);
    if (binding != BindingNumber)
    {
        TRACE_INFO("Not sending " << message.Name << ": its binding is over");
        return false;
    }
    return SendMessage(message);
}

bool NimoController::SendPacketForBinding(std::uint32_t binding, const NimoIoDataSp& packet) const noexcept
{
    lumo::CriticalSectionLock lock(BindingLock);
    if (binding != BindingNumber)
    {
        TRACE_INFO("Not sending a refusal: its binding is over");
        return false;
    }
    return TraceExceptions("Sending a refusal", [&] { QueuePacket(packet); });
}

bool NimoController::SendMessage(const MsgSCardC2H& message) const noexcept
{
    TRACE_INFO("Sending " << message);
    NimoIoDataSp packet;
    if (!TraceExceptions("Writing", message.Name, [&] { packet = message.ToVcProtocol(Capabilities); }))
    {
        return false;
    }
    // Once queued, the packet is sent, even if handing it to the engine at once fails.
    TraceExceptions("Sending", message.Name, [&] { QueuePacket(packet); });
    return true;
}

void NimoController::QueuePacket(const NimoIoDataSp& packet) const
{
    if (const auto writer = Driver.GetWriter())
    {
        writer->Enqueue(packet);
    }
}

// What describes the local machine stays: the readers, the resource manager's state, and the workers with their calls.
void NimoController::ResetSession()
{
    ResetCryptSubsystem();
    {
        lumo::CriticalSectionLock lock(BindingLock);
        ++BindingNumber;
        Capabilities.Reset();
        Capabilities.HandleTranslator->EndBinding();
    }
    DropCryptWorkOfEndedBinding();
    PendingBindRequest = nullptr;
    RunningQueryOpen = false;
    Told.clear();
    ExecutionContextMgr.Clear();
    PendingTransmitReq.Take();
    PendingControlReq.Take();
    ReleaseServerObjects();
}

void NimoController::ReleaseServerObjects() noexcept
{
    EndAllTransactions();
    DisconnectAllHandles();
    ReleaseAllContexts();
    Model.Clear();
}

// What a give-back of the server's is under way for is left to that call: once it has taken effect, the value may be
// somebody else's. Should it fail, the card goes with its context, and a context with the completion of its release.
void NimoController::EndAllTransactions() const noexcept
{
    const auto list = [this] {
        auto handles = Model.GetSmartCardMgr().GetTransactionHandles();
        std::erase_if(handles, [this](SCARDHANDLE card) { return Model.IsGivingBack(0, card); });
        return handles;
    };
    GiveBackAll("transactions", list, EndPcscTransaction);
}

void NimoController::DisconnectAllHandles() const noexcept
{
    const auto list = [this] {
        auto handles = Model.GetHandleMgr().GetAllHandles();
        std::erase_if(handles, [this](SCARDHANDLE card) { return Model.IsGivingBack(0, card); });
        return handles;
    };
    GiveBackAll("card handles", list, DisconnectPcscCard);
}

void NimoController::ReleaseAllContexts() const noexcept
{
    const auto list = [this] {
        auto contexts = Model.GetContextMgr().GetAllContexts();
        std::erase_if(contexts, [this](SCARDCONTEXT context) { return Model.IsGivingBack(context, 0); });
        return contexts;
    };
    GiveBackAll("contexts", list, ReleasePcscContext);
}
