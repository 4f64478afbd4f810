// How the outcome of a call changes the model.

#include "driver/controller/Controller.h"

namespace
{

// Contexts stay on record over a stop of the service. One that the server has given back since must not be released a
// second time: by then its value may be somebody else's.
bool IsGoneAfterRelease(LONG result)
{
    return result == SCARD_S_SUCCESS || result == SCARD_E_INVALID_HANDLE || result == SCARD_E_NO_SERVICE ||
           result == SCARD_E_SERVICE_STOPPED;
}

} // namespace

void NimoController::UpdateModelFromResponse(const MsgSCardPrimitiveC2H& response, const MsgSCardPrimitiveH2C& request)
{
    if (response.Result != SCARD_S_SUCCESS)
    {
        const bool reset = static_cast<LONG>(response.Result) == SCARD_W_RESET_CARD;
        TRACE_INFO(request.Name << " failed: " << lumo::Hex(response.Result) << (reset ? ", the card was reset" : ""));
    }

    // A failed end counts as well: the server may not try again, and the gate would then stay shut for good.
    if (response.Type == MessageType::EndTransactionRsp)
    {
        Model.EndTransaction(request.GetHCard());
    }
    else if (response.Type == MessageType::BeginTransactionRsp)
    {
        UpdateModelFromBeginTransactionRsp(response, request.GetHCard());
    }
    else if (response.Type == MessageType::ReleaseContextRsp && IsGoneAfterRelease(response.Result))
    {
        Model.RemoveContext(request.GetHContext());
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
        Model.AddHandle(connected.HCard, connect.HContext, connect.Reader, connect.ShareMode, connected.ActiveProtocol);
        break;
    }
    case MessageType::DisconnectRsp:
        Model.RemoveHandle(request.GetHCard());
        break;
    case MessageType::ReconnectRsp:
        UpdateModelFromReconnectRsp(MessageCast<MsgSCardReconnectRsp>(response),
                                    MessageCast<MsgSCardReconnectReq>(request));
        break;
    default:
        break;
    }
}

// The transaction went on record when the call started. A failure drops all of it, even if this begin was nested.
void NimoController::UpdateModelFromBeginTransactionRsp(const MsgSCardPrimitiveC2H& response, SCARDHANDLE card)
{
    if (response.Result != SCARD_S_SUCCESS)
    {
        Model.ForceEndTransaction(card);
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

// The handle is put on record anew, which ends a transaction that it held.
void NimoController::UpdateModelFromReconnectRsp(const MsgSCardReconnectRsp& response,
                                                 const MsgSCardReconnectReq& request)
{
    const NimoHandleSp old = Model.FindHandle(request.HCard);
    Model.RemoveHandle(request.HCard);
    if (old)
    {
        Model.AddHandle(request.HCard, old->HContext, old->Reader, request.ShareMode, response.ActiveProtocol);
    }
}
