// How the outcome of a call changes the model.

#include "driver/controller/ControllerEvents.h"

void NimoController::UpdateModelFromResponse(const MsgSCardPrimitiveC2H& response, const ResponseEvt& completion)
{
    const MsgSCardPrimitiveH2C& request = *completion.Request;
    if (response.Result != SCARD_S_SUCCESS)
    {
        const bool reset = static_cast<LONG>(response.Result) == SCARD_W_RESET_CARD;
        TRACE_INFO(request.Name << " failed: " << lumo::Hex(response.Result) << (reset ? ", the card was reset" : ""));
    }

    if (response.Type == MessageType::EndTransactionRsp)
    {
        UpdateModelFromEndTransactionRsp(response, completion);
    }
    else if (response.Type == MessageType::BeginTransactionRsp)
    {
        UpdateModelFromBeginTransactionRsp(response, completion);
    }
    else if (response.Type == MessageType::ReleaseContextRsp)
    {
        UpdateModelFromReleaseContextRsp(response, MessageCast<MsgSCardReleaseContextReq>(request));
    }
    else if (response.Type == MessageType::DisconnectRsp)
    {
        UpdateModelFromDisconnectRsp(response, MessageCast<MsgSCardDisconnectReq>(request));
    }
    if (response.Result != SCARD_S_SUCCESS)
    {
        return;
    }

    switch (response.Type)
    {
    case MessageType::EstablishContextRsp:
        Model.AddContext(MessageCast<MsgSCardEstablishContextRsp>(response).HContext,
                         MessageCast<MsgSCardEstablishContextReq>(request).Scope);
        break;
    case MessageType::ConnectRsp:
    {
        const auto& connect = MessageCast<MsgSCardConnectReq>(request);
        const auto& connected = MessageCast<MsgSCardConnectRsp>(response);
        Model.AddHandle(connected.HCard, connect.HContext, connect.Reader, connect.ShareMode, connected.ActiveProtocol,
                        completion.ReturnedAt);
        break;
    }
    case MessageType::ReconnectRsp:
        UpdateModelFromReconnectRsp(MessageCast<MsgSCardReconnectRsp>(response),
                                    MessageCast<MsgSCardReconnectReq>(request));
        break;
    default:
        break;
    }
}

// Contexts and handles stay on record over a stop of the service. One that the server has given back since must not be
// released a second time: by then its value may be somebody else's. And a handle kept with its transaction would hold
// the gate shut for good. Any other failure of a give-back leaves the object open in the service, so its identifier
// stays, for the server to use it or give it back again.
//
// The requests that wait for the outcome find their identifiers gone at their turn, or run as usual when the context is
// open still. The service closed the context's handles with it, so their identifiers go as well.
void NimoController::UpdateModelFromReleaseContextRsp(const MsgSCardPrimitiveC2H& response,
                                                      const MsgSCardReleaseContextReq& request)
{
    if (!IsGoneAfterGivingBack(static_cast<LONG>(response.Result)))
    {
        Model.MarkContextGivingBack(request.HContext, false);
        return;
    }
    NimoHandleTranslatorMgr& translator = *Capabilities.HandleTranslator;
    if (const NimoContextSp context = Model.GetContextMgr().Find(request.HContext))
    {
        for (const auto& [card, handle] : context->Handles)
        {
            translator.RemoveHandlesOf(card);
        }
    }
    Model.RemoveContext(request.HContext);
    translator.RemoveContext(request.ContextId);
}

void NimoController::UpdateModelFromDisconnectRsp(const MsgSCardPrimitiveC2H& response,
                                                  const MsgSCardDisconnectReq& request)
{
    if (!IsGoneAfterGivingBack(static_cast<LONG>(response.Result)))
    {
        Model.MarkHandleGivingBack(request.HCard, false);
        return;
    }
    Model.RemoveHandle(request.HCard);
    Capabilities.HandleTranslator->RemoveHandle(request.CardId);
}

// The transaction went on record when the call started. A failure takes away only the count of this begin: the service
// still gives the card to the owner for a begin that succeeded, or one that is under way, and for the outer transaction
// of a nested begin.
void NimoController::UpdateModelFromBeginTransactionRsp(const MsgSCardPrimitiveC2H& response,
                                                        const ResponseEvt& completion)
{
    const SCARDHANDLE card = completion.Request->GetHCard();
    if (response.Result != SCARD_S_SUCCESS)
    {
        if (const NimoTransactionSp& claimed = completion.TransactionAtStart;
            claimed && Model.GetOwnedTransaction(card) == claimed)
        {
            Model.EndTransaction(card);
        }
        return;
    }
    const NimoTransactionSp transaction = Model.GetOwnedTransaction(card);
    if (!transaction)
    {
        TRACE_ERROR("The transaction of " << lumo::Hex(card) << " is not on record");
    }
    else if (transaction->LockCount == 1 || transaction->Pending)
    {
        transaction->ClearPending();
    }
}

// A failed end lets go of the transaction only where the result says that the service has let go of it too. Otherwise
// the service still holds the card: rivals let through would block in it and take the workers that the owner's retry,
// disconnect or release needs, and those always let go. And only a transaction that was held when the end started:
// while the begin was still under way the service may have taken the end first, and then holds the transaction that
// the begin gives it.
void NimoController::UpdateModelFromEndTransactionRsp(const MsgSCardPrimitiveC2H& response,
                                                      const ResponseEvt& completion)
{
    const SCARDHANDLE card = completion.Request->GetHCard();
    const NimoTransactionSp& held = completion.TransactionAtStart;
    if (response.Result == SCARD_S_SUCCESS ||
        (held && Model.GetOwnedTransaction(card) == held && EndsTheTransaction(static_cast<LONG>(response.Result))))
    {
        Model.EndTransaction(card);
    }
    else
    {
        TRACE_INFO("The failed end of " << lumo::Hex(card) << " leaves the transaction where it is");
    }
}

void NimoController::UpdateModelFromReconnectRsp(const MsgSCardReconnectRsp& response,
                                                 const MsgSCardReconnectReq& request)
{
    Model.ReconnectHandle(request.HCard, request.ShareMode, response.ActiveProtocol);
}
