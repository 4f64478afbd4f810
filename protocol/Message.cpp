#include "protocol/Message.h"

#include "base/Settings.h"
#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/ResponseWriter.h"

Message::Message(MessageType type) noexcept : Type(type), Name(MessageTypeToClassName(type)) {}

void Message::Print(std::wostream& out) const
{
    out << Name;
}

void MsgSCardH2C::Print(std::wostream& out) const
{
    out << Name << ": ExecCtx: " << ExecCtx;
}

NimoIoDataSp MsgSCardC2H::ToVcProtocol(const NimoCapabilities& caps) const
{
    return ToPackets(caps, Settings::MaxVdPacketDataSize());
}

void MsgSCardC2H::Print(std::wostream& out) const
{
    out << Name << ": ExecCtx: " << ExecCtx;
}

NimoIoDataSp MsgSCardPrimitiveC2H::ToPackets(const NimoCapabilities& caps, std::size_t packetLimit) const
{
    try
    {
        ResponseWriter out(*this, caps, packetLimit);
        return Write(out);
    }
    catch (const FieldOverflow&)
    {
        TRACE_ERROR("Too large to send, answering without data: " << *this);
        const bool crypt = kCryptResponseTypes.Contains(Type);
        ResponseWriter out(*this, caps, packetLimit, crypt ? NTE_BUFFER_TOO_SMALL : SCARD_E_INSUFFICIENT_BUFFER);
        return Write(out);
    }
}

NimoIoDataSp MsgSCardPrimitiveC2H::Write(ResponseWriter& out) const
{
    return out.Finish();
}

void MsgSCardPrimitiveC2H::Print(std::wostream& out) const
{
    MsgSCardC2H::Print(out);
    FieldPrinter(out).Hex("Result", Result);
}

void ThrowUnexpectedMessage(const Message& message)
{
    THROW_WIN32(SCARD_F_INTERNAL_ERROR, "A " << message.Name << " is not expected here");
}
