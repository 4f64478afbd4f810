// The controller's life, its doors for other threads, and the end of a session.

#include "driver/controller/Controller.h"

#include "driver/Driver.h"
#include "driver/channel/IoWriter.h"
#include "driver/controller/ControllerEvents.h"

namespace
{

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
}

void NimoController::Stop()
{
    Fsm.StopActivity();
    ReleaseServerObjects();
}

bool NimoController::PostMessage(const MessageSp& message)
{
    return Fsm.PostQueuedEvent(lumo::MakeRef<Evt>(message));
}

bool NimoController::PostH2CMessage(const MsgSCardH2CSp& message, bool wait)
{
    // The request budget leaves room in the queue for the responses and notifications.
    const auto event = lumo::MakeRef<Evt>(message);

    // A refusal must not wait unseen in the queue for a later post to start the machine, which may never come: like an
    // event that is waited for, it is not taken when no work item can start, and the dispatcher hands it on again.
    if (wait || message->Charge.IsRefusal())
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

// Needs no memory of its own: the event was made with the request.
void NimoController::OnRequestCompleted(const lumo::EventSp& completion, MsgSCardPrimitiveC2HSp response,
                                        LONG failure) noexcept
{
    static_cast<ResponseEvt&>(*completion).Complete(std::move(response), failure);
    Fsm.PostQueuedEvent(completion);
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
void NimoController::SendForBinding(std::uint32_t binding, const MsgSCardC2H& message) const noexcept
{
    lumo::CriticalSectionLock lock(BindingLock);
    if (binding != BindingNumber)
    {
        TRACE_INFO("Not sending " << message.Name << ": its binding is over");
        return;
    }
    SendMessage(message);
}

void NimoController::SendMessage(const MsgSCardC2H& message) const noexcept
{
    TRACE_INFO("Sending " << message);
    TraceExceptions("Sending", message.Name, [&] { QueuePacket(message.ToVcProtocol(Capabilities)); });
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
    ExecutionContextMgr.Clear();
    HeldAtEndStart.clear();
    ClaimedByBegin.clear();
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

void NimoController::EndAllTransactions() const noexcept
{
    const auto list = [this] { return Model.GetSmartCardMgr().GetTransactionHandles(); };
    GiveBackAll("transactions", list, EndPcscTransaction);
}

void NimoController::DisconnectAllHandles() const noexcept
{
    const auto list = [this] { return Model.GetHandleMgr().GetAllHandles(); };
    GiveBackAll("card handles", list, DisconnectPcscCard);
}

void NimoController::ReleaseAllContexts() const noexcept
{
    const auto list = [this] { return Model.GetContextMgr().GetAllContexts(); };
    GiveBackAll("contexts", list, ReleasePcscContext);
}
