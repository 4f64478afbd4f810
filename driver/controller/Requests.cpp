// The road of a PC/SC request through the controller: reassembly, the transaction gate, a worker, and the answer.

#include "driver/controller/ControllerEvents.h"
#include "protocol/wire/ResponseWriter.h"

void NimoController::ActiveOnRequest(lumo::Event& event, std::int32_t* /*next*/)
{
    const lumo::RefPtr request(&Evt::Carried<MsgSCardPrimitiveH2C>(event));
    // Numbered like any other, so that a server without the concurrent protocol can tell a refusal from the next.
    const NimoExecutionContextSp context = GetPreparedContext(event, request);
    if (request->Charge.IsRefusal())
    {
        TRACE_ERROR("Refusing " << *request << ": the request budget is spent");
        Refuse(*context, SCARD_E_NO_MEMORY);
        return;
    }
    const bool split = request->Piece.Of == RequestPiece::Kind::First;
    if (request->NamesNothing && !split)
    {
        // Answered, for the server waits for it, and without the concurrent protocol pairs answers with requests by
        // their order. Not called: a value that was given back may be somebody else's in the service by now.
        TRACE_INFO(*request << " names no context or card of this binding");
        Refuse(*context, SCARD_E_INVALID_HANDLE);
        return;
    }
    if (split && request->Type == MessageType::TransmitReq)
    {
        PendingTransmitReq.Begin(MessageCast<MsgSCardTransmitReq>(*request), context);
        return;
    }
    if (split && request->Type == MessageType::ControlReq)
    {
        PendingControlReq.Begin(MessageCast<MsgSCardControlReq>(*request), context);
        return;
    }

    Accept(context);
}

void NimoController::ActiveOnAuxiliaryTransmitReq(lumo::Event& event, std::int32_t* /*next*/)
{
    ContinueRequest(PendingTransmitReq, Evt::Carried<MsgSCardAuxiliaryTransmitReq>(event));
}

void NimoController::ActiveOnAuxiliaryControlReq(lumo::Event& event, std::int32_t* /*next*/)
{
    ContinueRequest(PendingControlReq, Evt::Carried<MsgSCardAuxiliaryControlReq>(event));
}

template <class Request>
void NimoController::ContinueRequest(SplitRequest<Request>& pending, MsgSCardAuxiliaryDataReq& chunk)
{
    if (!pending.IsPending())
    {
        // Its first packet was dropped, or answered for the whole request.
        TRACE_ERROR("Dropping " << chunk.Name << ": it continues nothing");
        return;
    }
    if (chunk.Piece.Abandoned)
    {
        const NimoExecutionContextSp abandoned = pending.Take();
        TRACE_ERROR("Letting go of " << abandoned->Request->Name << " unanswered: a new binding has begun");
        return;
    }
    pending.Append(chunk);
    if (!chunk.Piece.IsLast())
    {
        return;
    }

    const NimoExecutionContextSp context = pending.Take();
    if (const LONG failure = pending.GetFailure(); failure != SCARD_S_SUCCESS)
    {
        Refuse(*context, failure);
        return;
    }
    TRACE_INFO("Reassembled " << *context);
    Accept(context);
}

// A reassembled request is one like any other: without an identifier it waits its turn among the anonymous ones, for
// under the identifier 0 it would take the place of another that waits there. A request that finds no room among the
// others is refused from what was made with it.
void NimoController::Accept(const NimoExecutionContextSp& context)
{
    try
    {
        if (context->Id == 0)
        {
            ExecutionContextMgr.AddPendingContext(context);
        }
        else
        {
            ExecutionContextMgr.AddContext(context);
        }
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Refusing " << context->Request->Name << ": out of memory to take it on");
        Refuse(*context, SCARD_E_NO_MEMORY);
        return;
    }
    ScheduleExecution();
}

// All that taking the request on needs but its place among the others: its identifier, its completion, and its refusal
// where that can be written in advance. With the binding's capabilities, since it may be made on the dispatcher.
NimoExecutionContextSp NimoController::MakeContext(const MsgSCardPrimitiveH2CSp& request,
                                                   const NimoCapabilities& capabilities)
{
    using enum NimoExecutionContext::IdSource;
    auto context = lumo::MakeRef<NimoExecutionContext>(request, capabilities.ConcurrentProtocolCap ? Server : Driver);
    const auto completion = lumo::MakeRef<ResponseEvt>(request);
    const MessageType type = request->Type;
    if (context->Id != 0 && type != MessageType::EstablishContextReq && type != MessageType::ConnectReq)
    {
        // The answers to these two hand out an identifier, even as a refusal, so theirs is written when it is due.
        completion->RefusalPacket = completion->Refusal(SCARD_E_NO_MEMORY).ToVcProtocol(capabilities);
    }
    context->Completion = completion;
    return context;
}

// The context made as the request was posted. One that came another way gets its context here.
NimoExecutionContextSp NimoController::GetPreparedContext(lumo::Event& event,
                                                          const MsgSCardPrimitiveH2CSp& request) const
{
    if (const auto* carrier = dynamic_cast<const RequestEvt*>(&event); carrier && carrier->Prepared)
    {
        return carrier->Prepared;
    }
    return MakeContext(request, Capabilities);
}

// The driver's own answer, from what was made with the request. Should memory fail for writing it, the refusal
// written in advance goes in its place, or the machine writes one later.
void NimoController::Refuse(const NimoExecutionContext& context, LONG code)
{
    auto& completion = static_cast<ResponseEvt&>(*context.Completion);
    Answer(completion, completion.Refusal(code));
}

namespace
{

// On a handle whose card has gone, the service fails every other call at once.
bool WaitsForTheCardThatCameNext(const MsgSCardPrimitiveH2C& request)
{
    return request.Type == MessageType::ReconnectReq ||
           (request.Type == MessageType::DisconnectReq &&
            MessageCast<MsgSCardDisconnectReq>(request).Disposition != SCARD_LEAVE_CARD);
}

} // namespace

// The service would block such a request itself, but then it would keep a worker from the transaction's owner. A
// handle that went with its card is held too: it may be on the card in its place.
bool NimoController::IsRequestBlocked(const MsgSCardPrimitiveH2C& request) const
{
    if (Model.IsGivingBack(request.GetHContext(), request.GetHCard()))
    {
        // Once the service has let go of the object, its value may be another's there: the request waits for the
        // outcome, and runs only if the object is still open.
        TRACE_INFO(request << " waits while what it names is being given back");
        return true;
    }

    NimoTransactionSp obstacle;
    if (const SCARDHANDLE card = request.GetHCard(); card != 0)
    {
        // Without the concurrent protocol the server sends nothing more until this is answered, the owner's end
        // included. So an end goes to the service whoever holds the card, and so does a disconnect that leaves the
        // card as it is, which the service answers at once.
        const bool exempt = !Capabilities.ConcurrentProtocolCap &&
                            (request.Type == MessageType::EndTransactionReq ||
                             (request.Type == MessageType::DisconnectReq &&
                              MessageCast<MsgSCardDisconnectReq>(request).Disposition == SCARD_LEAVE_CARD));
        const NimoTransactionSp transaction = Model.GetActiveTransactionOfHandle(card);
        const bool owns = transaction && transaction->HCard == card;
        obstacle = transaction && !owns && !exempt ? transaction : nullptr;

        // A handle that went with its card may be on the card in its place, where the service would block it behind
        // that card's transaction; the owner of the card that went meets that card only with a reconnect or a
        // disconnect that resets, and its end never waits. It waits here only where it could take a worker from that
        // transaction's owner: without the concurrent protocol nothing else is under way, and a handle that stayed on
        // the old card is answered at once.
        if (!obstacle && Capabilities.ConcurrentProtocolCap && (!owns || WaitsForTheCardThatCameNext(request)))
        {
            obstacle = Model.GetTransactionOfTheCardInItsPlace(card);
        }
    }
    else if (request.Type == MessageType::ConnectReq)
    {
        const std::wstring& reader = MessageCast<MsgSCardConnectReq>(request).Reader;
        obstacle = reader.empty() ? nullptr : Model.GetActiveTransactionOfReader(reader);
    }

    if (obstacle)
    {
        TRACE_INFO(request << " waits for " << *obstacle);
        return true;
    }
    TRACE_INFO(request << " may run");
    return false;
}

// Starts requests until no worker is idle or none may run. Each request and each response leads here; a pass that
// started only one would leave workers idle behind a call that blocks in the service.
void NimoController::ScheduleExecution()
{
    while (NimoExecutionWorker* worker = ExecutionWorkerMgr.GetIdleWorker())
    {
        const NimoExecutionContextSp context = ExecutionContextMgr.GetNextRunnableContext();
        if (!context)
        {
            TRACE_INFO("No request is ready to run");
            return;
        }
        if (NamesWhatWasGivenBack(*context->Request))
        {
            AnswerWithoutCall(*context, SCARD_E_INVALID_HANDLE);
            continue;
        }
        try
        {
            HandToWorker(*worker, *context);
        }
        catch (const std::bad_alloc&)
        {
            // Marked as started, it would never be offered again.
            TRACE_ERROR("Refusing " << context->Request->Name << ": out of memory to hand it to its worker");
            AnswerWithoutCall(*context, SCARD_E_NO_MEMORY);
        }
    }
}

// The request was read before its identifier was let go, so it holds a value that the service may have given to
// another object since.
bool NimoController::NamesWhatWasGivenBack(const MsgSCardPrimitiveH2C& request) const
{
    const NimoHandleTranslatorMgr& translator = *Capabilities.HandleTranslator;
    if (request.HasHCard())
    {
        const auto now = translator.TranslateHandle(request.GetCardId());
        return now.NamesNothing || now.Local != request.GetHCard();
    }
    if (request.HasHContext())
    {
        const auto now = translator.TranslateContext(request.GetContextId());
        return now.NamesNothing || now.Local != request.GetHContext();
    }
    return false;
}

// Takes no worker: the answer is the driver's own.
void NimoController::AnswerWithoutCall(const NimoExecutionContext& context, LONG code)
{
    TRACE_INFO("Answering " << *context.Request << " without a call: " << lumo::Hex(code));
    ExecutionContextMgr.RemoveContextOf(context.Request);
    Refuse(context, code);
}

// Needs no memory but for what a begin records: a handle that went with its card joins the card in its place first,
// for only there can the service grant the begin, and rivals there would otherwise go to the service and wait in it
// behind the transaction. The handle stays there whatever comes of the begin. Out of memory for the record of the
// transaction, nothing else changes.
void NimoController::HandToWorker(NimoExecutionWorker& worker, const NimoExecutionContext& context)
{
    const MsgSCardPrimitiveH2CSp& request = context.Request;
    auto& completion = static_cast<ResponseEvt&>(*context.Completion);
    const SCARDHANDLE card = request->GetHCard();
    if (request->Type == MessageType::BeginTransactionReq)
    {
        // From now on the gate takes the card as held, although the call has yet to be made.
        TRACE_INFO("A transaction of " << lumo::Hex(card) << " is pending");
        Model.JoinTheCardInItsPlace(card);
        Model.BeginTransaction(card);
        completion.TransactionAtStart = Model.GetOwnedTransaction(card);
    }
    else if (request->Type == MessageType::EndTransactionReq)
    {
        if (const NimoTransactionSp held = Model.GetOwnedTransaction(card); held && !held->Pending)
        {
            completion.TransactionAtStart = held;
        }
    }
    else if (request->Type == MessageType::DisconnectReq)
    {
        Model.MarkHandleGivingBack(card, true);
    }
    else if (request->Type == MessageType::ReleaseContextReq)
    {
        Model.MarkContextGivingBack(request->GetHContext(), true);
    }
    worker.Execute(request, context.Completion);
}

void NimoController::ActiveOnResponse(lumo::Event& event, std::int32_t* next)
{
    auto& completion = static_cast<ResponseEvt&>(event);
    const auto& response = Evt::Carried<MsgSCardPrimitiveC2H>(event);
    if (completion.Request->Binding != BindingNumber)
    {
        OnResponseOfEarlierBinding(event, next);
    }
    else if (completion.AnswerOwed)
    {
        // What its call opened was closed when the answer was first due. One answered without a call took no worker.
        if (!SendResponse(completion.Refusal(SCARD_E_NO_MEMORY)))
        {
            OweAnswer(completion);
        }
    }
    else
    {
        // The identifier of a context that the service kept stays, for the server to use or give back again.
        completion.KeptContext.Detach();
        ExecutionWorkerMgr.ReleaseWorker(response.ExecCtx);
        Answer(completion, RecordResponse(response, completion));
    }
    ScheduleExecution();
}

// When the answer cannot be written, the server will never name what the call opened, and a refusal goes in its place.
// That was written with the request, where it can be, so that it needs no memory now. An answer of its result alone for
// a call that opened nothing is that refusal with the result put in: what a give-back gave back is gone whatever the
// server hears, and told of a failure, the server would take it for open still.
void NimoController::Answer(ResponseEvt& completion, const MsgSCardPrimitiveC2H& answer)
{
    if (SendResponse(answer))
    {
        completion.Opened.Disown();
        return;
    }
    if (completion.Opened.IsEmpty() && PutResultIntoRefusal(completion.RefusalPacket, answer))
    {
        TRACE_ERROR("Answering " << completion.Request->Name << " from what was written in advance");
        TraceExceptions("Queueing the answer of", completion.Request->Name,
                        [&] { QueuePacket(completion.RefusalPacket); });
        return;
    }
    TRACE_ERROR("Refusing " << completion.Request->Name << ": its answer could not be written");
    ForgetOpened(completion);
    if (completion.RefusalPacket)
    {
        TraceExceptions("Queueing the refusal of", completion.Request->Name,
                        [&] { QueuePacket(completion.RefusalPacket); });
    }
    else if (!SendResponse(completion.Refusal(SCARD_E_NO_MEMORY)))
    {
        OweAnswer(completion);
    }
}

// The answer to an EstablishContext or Connect cannot be written in advance, for writing it hands out an identifier.
// So the machine takes the event again and writes it then, after a pause if it failed before. The server waits for it,
// and without the concurrent protocol sends nothing else meanwhile.
void NimoController::OweAnswer(ResponseEvt& completion) noexcept
{
    TRACE_ERROR("The answer to " << completion.Request->Name << " waits for memory");
    if (std::exchange(completion.AnswerOwed, true))
    {
        PauseBeforeRetry();
    }
    PostCompletion(completion);
}

// The answer to send: the response, or a refusal when the model cannot record what it says. What the call opened is
// then closed, so that the service holds nothing that the driver does not know of.
const MsgSCardPrimitiveC2H& NimoController::RecordResponse(const MsgSCardPrimitiveC2H& response,
                                                           ResponseEvt& completion)
{
    try
    {
        ExecutionContextMgr.RemoveContextOf(completion.Request);
        UpdateModelFromResponse(response, completion);
        return response;
    }
    catch (const std::bad_alloc&)
    {
        TRACE_ERROR("Out of memory to record " << response.Name);
        ForgetOpened(completion);
        return completion.Refusal(SCARD_E_NO_MEMORY);
    }
}

// Takes it off the record, if it is there, and closes it. Needs no memory. What the service would not let go of stays
// on record: the gate holds a card for as long as the service does, and the end of the binding gives it back.
void NimoController::ForgetOpened(ResponseEvt& completion) noexcept
{
    OpenedByCall& opened = completion.Opened;
    if (const SCARDHANDLE card = opened.Card.Detach())
    {
        if (GiveBackPcscCard(card))
        {
            Model.RemoveHandle(card);
        }
        else
        {
            TRACE_ERROR("The service keeps the card handle " << lumo::Hex(card));
        }
    }
    if (const SCARDCONTEXT context = opened.Context.Detach())
    {
        if (GiveBackPcscContext(context))
        {
            Model.RemoveContext(context);
        }
        else
        {
            TRACE_ERROR("The service keeps the context " << lumo::Hex(context));
        }
    }
    if (const SCARDHANDLE card = opened.Transaction.Detach())
    {
        // A give-back of the handle or its context since ends the transaction in the service, and once it has taken
        // effect the value may be somebody else's.
        const bool givenBack = !Model.FindHandle(card) || Model.IsGivingBack(0, card);
        if (givenBack)
        {
            TRACE_INFO("The transaction of " << lumo::Hex(card) << " goes with the handle, which is being given back");
        }
        // The count that the begin added when it went to its worker: the server never heard that it holds the card.
        if (givenBack || GiveBackPcscTransaction(card))
        {
            Model.EndTransaction(card);
        }
        else
        {
            TRACE_ERROR("The service keeps the transaction of " << lumo::Hex(card) << " until its handle goes");
        }
    }
    opened = OpenedByCall();
}

// Nobody waits for it any more. What its call opened is closed with the event.
void NimoController::OnResponseOfEarlierBinding(lumo::Event& event, std::int32_t* /*next*/)
{
    const auto& response = Evt::Carried<MsgSCardPrimitiveC2H>(event);
    TRACE_INFO("Dropping the response of an earlier binding: " << response);
    // The session reset disconnected the card of a begin, which ends its transactions, and the value may be somebody
    // else's by now.
    auto& completion = static_cast<ResponseEvt&>(event);
    completion.Opened.Transaction.Detach();
    if (!completion.AnswerOwed)
    {
        ExecutionWorkerMgr.ReleaseWorker(response.ExecCtx);
    }
}

bool NimoController::SendResponse(const MsgSCardPrimitiveC2H& response) const
{
    if (response.ExecCtx == 0)
    {
        TRACE_INFO("Not sending the response to an anonymous request: " << response);
        return true;
    }
    return SendMessage(response);
}

// Calls that are running are answered when they return. The others are answered from what was made with each, so that
// none is lost for want of memory.
void NimoController::FailPendingRequests(const MsgInternalResourceManagerStopped& report)
{
    ExecutionContextMgr.ForEachPendingContext([this](const NimoExecutionContext& context) {
        TRACE_INFO("No service for " << context.Request->Name);
        Refuse(context, SCARD_E_NO_SERVICE);
    });
    ExecutionContextMgr.Clear();

    // The report may come after the service has started again, and what was opened since is alive: forgetting its
    // transaction would let rivals block in the service behind it. Contexts stay on record in any case, so that
    // releasing them at the end of the session also frees whatever is connected in them.
    Model.RemoveHandlesOpenedBefore(report.OpenedBefore);
}
