#include "driver/controller/ControllerEvents.h"

OpenedByCall::OpenedByCall(const MsgSCardPrimitiveC2H& response, const MsgSCardPrimitiveH2C& request)
{
    if (response.Result != SCARD_S_SUCCESS)
    {
        return;
    }
    if (response.Type == MessageType::EstablishContextRsp)
    {
        Context.Reset(MessageCast<MsgSCardEstablishContextRsp>(response).HContext);
    }
    else if (response.Type == MessageType::ConnectRsp)
    {
        Card.Reset(MessageCast<MsgSCardConnectRsp>(response).HCard);
    }
    else if (response.Type == MessageType::BeginTransactionRsp)
    {
        Transaction.Reset(request.GetHCard());
    }
}

void OpenedByCall::Disown() noexcept
{
    Context.Detach();
    Card.Detach();
    Transaction.Detach();
}

NimoController::ResponseEvt::ResponseEvt(MsgSCardPrimitiveH2CSp request)
    : Evt(request->CreateResponse(SCARD_E_NO_MEMORY)), Request(std::move(request)),
      Spare(&Carried<MsgSCardPrimitiveC2H>(*this))
{
}

void NimoController::ResponseEvt::Complete(const MsgSCardPrimitiveC2HSp& response, LONG failure) noexcept
{
    ReturnedAt = NimoServiceClock::Now();
    if (Request->Type == MessageType::ReleaseContextReq &&
        !IsGoneAfterGivingBack(response ? static_cast<LONG>(response->Result) : failure))
    {
        KeptContext.Reset(Request->GetHContext());
    }
    if (response)
    {
        Opened = OpenedByCall(*response, *Request);
        Carry(response);
    }
    else
    {
        Spare->Result = static_cast<std::uint32_t>(failure);
    }
}

const MsgSCardPrimitiveC2H& NimoController::ResponseEvt::Refusal(LONG code) const noexcept
{
    Spare->Result = static_cast<std::uint32_t>(code);
    return *Spare;
}
