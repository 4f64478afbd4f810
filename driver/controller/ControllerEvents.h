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

protected:
    // Before the event is posted, and only by another message of the same type.
    void Carry(MessageSp message) noexcept { CarriedMessage = std::move(message); }

private:
    MessageSp CarriedMessage;
};

// Carries a PC/SC request, with the context that taking it on needs, made before the request was posted: with its
// completion and refusal, so that a request that runs out of memory as it is taken on can still be answered.
class NimoController::RequestEvt : public Evt
{
public:
    RequestEvt(const MsgSCardPrimitiveH2CSp& request, NimoExecutionContextSp context)
        : Evt(request), Prepared(std::move(context))
    {
    }

    const NimoExecutionContextSp Prepared;
};

// The context or card handle that a call has opened, if any.
struct OpenedByCall
{
    OpenedByCall() = default;
    OpenedByCall(const MsgSCardPrimitiveC2H& response, const MsgSCardPrimitiveH2C& request);

    // The model has it on record now.
    void Disown() noexcept;

    bool IsEmpty() const noexcept { return !Context.Get() && !Card.Get() && !Transaction.Get(); }

    UniquePcscContext Context;
    UniquePcscCard Card;
    UniquePcscTransaction Transaction; // The card of a begin.
};

// The end of a PC/SC call. It names its request, since an identifier may have been given to another one meanwhile. It
// owns what the call opened: if the event is never handled, or too late, that is closed with it.
//
// It is made before the call, with an answer of its own, so that the end of the call needs no memory: should the call's
// response not be made, or the model not record what it says, that answer goes instead.
class NimoController::ResponseEvt : public Evt
{
public:
    explicit ResponseEvt(MsgSCardPrimitiveH2CSp request);

    // On the pool thread, as the call returns: with its response, or without one and the code of the failure. Marks
    // the time.
    void Complete(const MsgSCardPrimitiveC2HSp& response, LONG failure) noexcept;

    // The answer of the driver's own, with the code given.
    const MsgSCardPrimitiveC2H& Refusal(LONG code) const noexcept;

    const MsgSCardPrimitiveH2CSp Request;
    OpenedByCall Opened;

    // A context that a release left open. The model of its binding keeps it for the server; but a release under way as
    // its binding ends or the driver closes is left to its call, and the context is then released with the event. A
    // card whose disconnect fails so goes with its context, which the driver releases then.
    UniquePcscContext KeptContext;
    std::uint64_t ReturnedAt = 0;
    NimoIoDataSp RefusalPacket; // The refusal as written with the request, unless that is anonymous.

    // Neither the answer nor a refusal could be written: the machine takes the event again to write the refusal.
    bool AnswerOwed = false;

    // Set as the call starts. For a BeginTransaction the transaction that it counts in: a failure takes only its own
    // count from that one. For an EndTransaction the one that its handle held, if the begin had returned: only that one
    // may a failure of the end end.
    NimoTransactionSp TransactionAtStart;

private:
    const MsgSCardPrimitiveC2HSp Spare;
};
