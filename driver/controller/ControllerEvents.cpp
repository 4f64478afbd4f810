#include "driver/controller/ControllerEvents.h"

OpenedByCall::OpenedByCall(const MsgSCardPrimitiveC2H& response)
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
}

void OpenedByCall::Disown() noexcept
{
    Context.Detach();
    Card.Detach();
}
