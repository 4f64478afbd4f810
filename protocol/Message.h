#pragma once

#include "base/Object.h"
#include "protocol/MessageTable.h"
#include "protocol/session/Capabilities.h"
#include "protocol/wire/Frame.h"
#include "protocol/wire/IoData.h"

#include <cstddef>
#include <cstdint>

// The roots of the message tree. The driver reads H2C (host to client) and writes C2H (client to host). A message needs
// no lock, because it is complete before a second thread gets hold of it.

class Message;
class MsgSCardH2C;
class MsgSCardPrimitiveH2C;
class MsgSCardPrimitiveC2H;
class ResponseWriter;

using MessageSp = lumo::RefPtr<Message>;
using MsgSCardH2CSp = lumo::RefPtr<MsgSCardH2C>;
using MsgSCardPrimitiveH2CSp = lumo::RefPtr<MsgSCardPrimitiveH2C>;
using MsgSCardPrimitiveC2HSp = lumo::RefPtr<MsgSCardPrimitiveC2H>;

class Message : public lumo::Object
{
public:
    // One line that never shows a PIN: the name, and then the fields of each class from the base down.
    void Print(std::wostream& out) const override;

    const MessageType Type;
    const wchar_t* const Name; // Of the class.

protected:
    explicit Message(MessageType type) noexcept;
};

// What the server sends.
class MsgSCardH2C : public Message
{
public:
    // A request that has yet to be read; null for a command that the server may not send.
    static MsgSCardH2CSp FactoryFromVcCmd(VcCmd command);

    // Throws Win32Error when the packet is malformed, names an unknown handle or asks for more than was negotiated.
    virtual void FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet) = 0;

    VcCmd GetVcCmd() const noexcept { return MessageTypeToVcCmd(Type); }
    virtual bool IsPrimitive() const { return false; }

    // What the request holds of the heap beyond the packets that it was read from, once it has been read. Only a
    // request that can grow much larger than its packets counts it.
    virtual std::size_t GetParsedSize() const noexcept { return 0; }
    void Print(std::wostream& out) const override;

    std::uint8_t Flags = 0;    // As received.
    std::uint32_t ExecCtx = 0; // From the packet under the concurrent protocol; otherwise the controller fills it in.
    std::uint32_t Binding = 0; // The binding under which the dispatcher read the request. Never on the wire.
    RequestCharge Charge;      // Of the packets that it was read from, given back when the request is freed.
    RequestPiece Piece;        // Of its packet, for a request or a continuation of a split one.

protected:
    using Message::Message;
};

// Work for a card or a provider, or a further piece of it, as opposed to the upkeep of the session.
class MsgSCardPrimitiveH2C : public MsgSCardH2C
{
public:
    bool IsPrimitive() const final { return true; }

    virtual bool HasHContext() const { return false; }
    virtual SCARDCONTEXT GetHContext() const { return 0; }
    virtual bool HasHCard() const { return false; }
    virtual SCARDHANDLE GetHCard() const { return 0; }

    // The identifier that the request names, as the server wrote it; 0 for a request that names none.
    virtual std::uint32_t GetContextId() const { return 0; }
    virtual std::uint32_t GetCardId() const { return 0; }

    // An answer without data, fit to be sent as it is. Null for a continuation, which its request answers for.
    virtual MsgSCardPrimitiveC2HSp CreateResponse(std::uint32_t result) const = 0;

    // The server asks how large the results are. Only the responses that have a member of this name honour it.
    bool ResultsByteCountOnly = false;

    // Its context or card identifier stands for nothing: it was never handed out in this binding, it was given back, or
    // its binding has ended. The request is answered SCARD_E_INVALID_HANDLE without a call. Never on the wire.
    bool NamesNothing = false;

    // The answer for want of memory, written before the request is taken on, so that it needs none when it is due.
    // Null where nothing writes one in advance. Never on the wire.
    NimoIoDataSp Refusal;

protected:
    using MsgSCardH2C::MsgSCardH2C;
};

// What the driver sends.
class MsgSCardC2H : public Message
{
public:
    // The first packet, with any further ones as its continuations. Throws when memory runs out, and when a
    // notification has data that its fields cannot describe.
    NimoIoDataSp ToVcProtocol(const NimoCapabilities& caps) const;

    // The same with a given size, in place of the setting, above which the messages that can be split are split.
    virtual NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const = 0;

    VcCmd GetVcCmd() const noexcept { return MessageTypeToVcCmd(Type); }
    void Print(std::wostream& out) const override;

    std::uint32_t ExecCtx = 0; // Of the request that this answers.

protected:
    using Message::Message;
};

// The answer to a request, or the continuation of one.
class MsgSCardPrimitiveC2H : public MsgSCardC2H
{
public:
    // A response whose data its fields cannot describe goes out without them, as a "buffer too small" failure.
    NimoIoDataSp ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const override;
    void Print(std::wostream& out) const override;

    std::uint32_t Result = 0;

protected:
    using MsgSCardC2H::MsgSCardC2H;

    // Writes what follows the result, which is nothing unless overridden, and finishes the packet.
    virtual NimoIoDataSp Write(ResponseWriter& out) const;
};

// The base of every concrete message class: ties it to its row of the message table.
template <MessageType type, class Base>
class MessageOf : public Base
{
public:
    static constexpr MessageType kType = type;

    MessageOf() : Base(type) {}
};

// The base of every request that is answered: ties it to its response as well.
template <MessageType type, class ResponseClass, class Base = MsgSCardPrimitiveH2C>
class RequestOf : public MessageOf<type, Base>
{
public:
    using Response = ResponseClass;

    // CreateResponse for callers that go on to fill the response.
    lumo::RefPtr<Response> MakeResponse(std::uint32_t result = 0) const
    {
        auto response = lumo::MakeRef<Response>();
        response->ExecCtx = this->ExecCtx;
        response->Result = result;
        if constexpr (requires { response->ResultsByteCountOnly; })
        {
            response->ResultsByteCountOnly = this->ResultsByteCountOnly;
        }
        return response;
    }

    MsgSCardPrimitiveC2HSp CreateResponse(std::uint32_t result) const final { return MakeResponse(result); }

private:
    static_assert(static_cast<std::uint32_t>(Response::kType) == static_cast<std::uint32_t>(type) + 1024);
};

[[noreturn]] void ThrowUnexpectedMessage(const Message& message);

// The message as a T, which is a concrete class or the base of a family. Throws SCARD_F_INTERNAL_ERROR if it is none.
template <class T>
const T& MessageCast(const Message& message)
{
    const T* const cast = dynamic_cast<const T*>(&message);
    if (!cast)
    {
        ThrowUnexpectedMessage(message);
    }
    return *cast;
}

template <class T>
T& MessageCast(Message& message)
{
    return const_cast<T&>(MessageCast<T>(static_cast<const Message&>(message)));
}
