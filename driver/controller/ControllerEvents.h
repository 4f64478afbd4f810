#pragma once

#include "base/PcscHandles.h"
#include "driver/controller/Controller.h"
#include "driver/model/ServiceClock.h"

// Carries one message into the state machine; the message's type selects the transition.
class NimoController::Evt : public lumo::WaitableEvent
{
public:
    explicit Evt(MessageSp message) : CarriedMessage(std::move(message)) {}

    std::uint32_t GetId() const override { return static_cast<std::uint32_t>(CarriedMessage->Type); }
    const wchar_t* GetName() const override { return MessageTypeToName(CarriedMessage->Type); }

    // The message of an event that a handler was given. Throws SCARD_F_INTERNAL_ERROR if it is not a T.
    template <class T>
    static T& Carried(lumo::Event& event)
    {
        return MessageCast<T>(*static_cast<Evt&>(event).CarriedMessage);
    }

private:
    const MessageSp CarriedMessage;
};

// The context or card handle that a call has opened, if any.
struct OpenedByCall
{
    explicit OpenedByCall(const MsgSCardPrimitiveC2H& response);

    // The model has it on record now.
    void Disown() noexcept;

    UniquePcscContext Context;
    UniquePcscCard Card;
};

// The end of a PC/SC call. It names its request, since an identifier may have been given to another one meanwhile. It
// owns what the call opened: if the event is never handled, or too late, that is closed with it. Made as the call
// returns, which it marks.
class NimoController::ResponseEvt : public Evt
{
public:
    ResponseEvt(const MsgSCardPrimitiveC2HSp& response, MsgSCardPrimitiveH2CSp request, OpenedByCall opened)
        : Evt(response), Request(std::move(request)), Opened(std::move(opened))
    {
    }

    const MsgSCardPrimitiveH2CSp Request;
    OpenedByCall Opened;
    const std::uint64_t ReturnedAt = NimoServiceClock::Now();
};
