// The WinSCard calls that make a card handle or are made on one.

#include "standin/card/service/Visit.h"

#include <algorithm>
#include <cstring>

using namespace standin;
using namespace standin::service;

namespace
{

constexpr DWORD kKnownProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT;

Bytes BytesOf(const void* data, std::size_t size)
{
    const auto* const first = static_cast<const BYTE*>(data);
    return data ? Bytes(first, first + size) : Bytes();
}

// Checks that the card can be had in that way beside the other handles, and gives the protocol to speak with it.
DWORD Negotiate(const Visit& visit, const Slot& slot, SCARDHANDLE self, DWORD shareMode, DWORD protocols)
{
    Require(shareMode >= SCARD_SHARE_EXCLUSIVE && shareMode <= SCARD_SHARE_DIRECT, SCARD_E_INVALID_VALUE);
    Require((protocols & ~kKnownProtocols) == 0, SCARD_E_INVALID_VALUE);
    Require(slot.Plugged, SCARD_E_READER_UNAVAILABLE);
    for (const auto& [handle, other] : visit->Connections)
    {
        const bool bothShare = shareMode == SCARD_SHARE_SHARED && other.ShareMode == SCARD_SHARE_SHARED;
        Require(bothShare || handle == self || !other.IsOnCardOf(slot), SCARD_E_SHARING_VIOLATION);
    }

    if (shareMode == SCARD_SHARE_DIRECT && (protocols == SCARD_PROTOCOL_UNDEFINED || !slot.Inserted))
    {
        return SCARD_PROTOCOL_UNDEFINED;
    }
    Require(slot.Inserted != nullptr, SCARD_W_REMOVED_CARD);
    Require((protocols & slot.Inserted->Protocol) != 0, SCARD_E_PROTO_MISMATCH);
    return slot.Inserted->Protocol;
}

// Whoever resets the card knows of it; the other handles find out at their next call.
void Dispose(Connection& connection, DWORD disposition)
{
    if (disposition != SCARD_LEAVE_CARD && connection.IsOnCardOf(*connection.Place))
    {
        connection.Resets = ++connection.Place->Resets;
    }
}

// Transmit and control know no question for the size: no buffer is a buffer too small.
void DeliverAnswer(Visit& visit, const Bytes& answer, BYTE* buffer, DWORD* length)
{
    Require(buffer || answer.empty(), SCARD_E_INSUFFICIENT_BUFFER);
    visit.Deliver(answer, buffer, length);
}

} // namespace

extern "C"
{

LONG WINAPI SCardConnectW(SCARDCONTEXT context, const wchar_t* reader, DWORD shareMode, DWORD protocols,
                          SCARDHANDLE* card, DWORD* protocol)
{
    const PlatformCall platform;
    return Visit::Run({Api::Connect, context, {shareMode, protocols}, TextOf(reader)}, [&](Visit& visit) {
        visit.ValidContext(context);
        Require(card && protocol, SCARD_E_INVALID_PARAMETER);
        const auto slot = visit.KnownSlot(reader);
        visit.AwaitCard(*slot, 0, [&] { visit.ValidContext(context); });
        *protocol = Negotiate(visit, *slot, 0, shareMode, protocols);
        *card = visit.Open();
        visit->Connections.emplace(*card, Connection{context, slot, shareMode, *protocol, slot->Events, slot->Resets});
        visit->Changed();
    });
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization, DWORD* protocol)
{
    const PlatformCall platform;
    return Visit::Run({Api::Reconnect, card, {shareMode, protocols, initialization}}, [&](Visit& visit) {
        const auto slot = visit.ValidConnection(card).Place;
        Require(initialization <= SCARD_UNPOWER_CARD, SCARD_E_INVALID_VALUE);
        visit.AwaitCard(*slot, card, [&] { visit.ValidConnection(card); });

        Connection& connection = visit.ValidConnection(card);
        connection.Protocol = Negotiate(visit, *slot, card, shareMode, protocols);
        connection.ShareMode = shareMode;
        connection.Events = slot->Events;
        connection.Resets = slot->Resets;
        Dispose(connection, initialization);
        if (protocol)
        {
            *protocol = connection.Protocol;
        }
        visit->Changed();
    });
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition)
{
    const PlatformCall platform;
    return Visit::Run({Api::Disconnect, card, {disposition}}, [&](Visit& visit) {
        const auto slot = visit.ValidConnection(card).Place;
        Require(disposition <= SCARD_EJECT_CARD, SCARD_E_INVALID_VALUE);
        if (disposition != SCARD_LEAVE_CARD)
        {
            visit.AwaitCard(*slot, card, [&] { visit.ValidConnection(card); });
        }

        Dispose(visit.ValidConnection(card), disposition);
        if (slot->TransactionOwner == card)
        {
            slot->EndTransaction();
        }
        visit->Connections.erase(card);
        visit->Changed();
    });
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card)
{
    const PlatformCall platform;
    return Visit::Run({Api::BeginTransaction, card}, [&](Visit& visit) {
        Slot& slot = *visit.AwaitCard(card).Place;
        slot.TransactionOwner = card;
        ++slot.TransactionDepth;
    });
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition)
{
    const PlatformCall platform;
    return Visit::Run({Api::EndTransaction, card, {disposition}}, [&](Visit& visit) {
        Connection& connection = visit.UsableConnection(card);
        Require(disposition <= SCARD_EJECT_CARD, SCARD_E_INVALID_VALUE);
        Require(connection.Place->TransactionOwner == card, SCARD_E_NOT_TRANSACTED);
        Dispose(connection, disposition);
        if (--connection.Place->TransactionDepth == 0)
        {
            connection.Place->EndTransaction();
        }
        visit->Changed();
    });
}

LONG WINAPI SCardStatusW(SCARDHANDLE card, wchar_t* names, DWORD* namesLength, DWORD* state, DWORD* protocol, BYTE* atr,
                         DWORD* atrLength)
{
    const PlatformCall platform;
    return Visit::Run({Api::Status, card, {ValueOf(namesLength), ValueOf(atrLength)}}, [&](Visit& visit) {
        const Connection& connection = visit.AwaitCard(card);
        const Slot& slot = *connection.Place;
        // The ATR goes first, so that its length is known to a caller whose buffer for the names is too small.
        if (atrLength)
        {
            visit.Deliver(slot.Inserted ? slot.Inserted->Atr : Bytes(), atr, atrLength);
        }
        if (namesLength)
        {
            visit.Deliver(slot.Device.Name + L'\0' + L'\0', names, namesLength);
        }
        if (state)
        {
            *state = slot.Inserted ? SCARD_SPECIFIC : SCARD_ABSENT;
        }
        if (protocol)
        {
            *protocol = connection.Protocol;
        }
    });
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command, DWORD commandLength,
                          SCARD_IO_REQUEST* receivePci, BYTE* answer, DWORD* answerLength)
{
    const PlatformCall platform;
    const DWORD receivePciSize = receivePci ? receivePci->cbPciLength : 0;
    Call call{Api::Transmit, card, {receivePciSize, ValueOf(answerLength)}};
    call.Data = BytesOf(command, commandLength);
    call.SendPci = BytesOf(sendPci, sendPci ? sendPci->cbPciLength : 0);
    return Visit::Run(std::move(call), [&](Visit& visit) {
        const Connection connection = visit.AwaitCard(card);
        Require(command && commandLength > 0 && answerLength, SCARD_E_INVALID_PARAMETER);
        Require(!sendPci || sendPci->cbPciLength >= sizeof(SCARD_IO_REQUEST), SCARD_E_INVALID_PARAMETER);
        Require(!receivePci || receivePciSize >= sizeof(SCARD_IO_REQUEST), SCARD_E_INVALID_PARAMETER);
        Require(connection.Place->Inserted != nullptr, SCARD_W_REMOVED_CARD);
        Require(!sendPci || sendPci->dwProtocol == connection.Protocol, SCARD_E_PROTO_MISMATCH);

        const Bytes reply = visit.Exchange(connection.Place, {command, commandLength});
        Require(connection.Events == connection.Place->Events, SCARD_W_REMOVED_CARD);
        DeliverAnswer(visit, reply, answer, answerLength);
        if (receivePci)
        {
            std::memset(receivePci, 0, receivePciSize);
            *receivePci = {connection.Protocol, visit.Reported(sizeof(SCARD_IO_REQUEST))};
        }
    });
}

LONG WINAPI SCardControl(SCARDHANDLE card, DWORD code, const void* input, DWORD inputLength, void* output, DWORD room,
                         DWORD* outputLength)
{
    const PlatformCall platform;
    Bytes data = BytesOf(input, inputLength);
    return Visit::Run({Api::Control, card, {code, room}, {}, data}, [&](Visit& visit) {
        visit.AwaitCard(card);
        Require((input || inputLength == 0) && (output || room == 0) && outputLength, SCARD_E_INVALID_PARAMETER);
        std::ranges::reverse(data);
        DeliverAnswer(visit, data, static_cast<BYTE*>(output), &room);
        *outputLength = room;
    });
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE card, DWORD id, BYTE* value, DWORD* length)
{
    const PlatformCall platform;
    return Visit::Run({Api::GetAttrib, card, {id, ValueOf(length)}}, [&](Visit& visit) {
        const Slot& slot = *visit.AwaitCard(card).Place;
        if (id == SCARD_ATTR_ATR_STRING && slot.Inserted)
        {
            visit.Deliver(slot.Inserted->Atr, value, length);
            return;
        }
        Require(slot.Device.Attributes.contains(id), ERROR_NOT_SUPPORTED);
        visit.Deliver(slot.Device.Attributes.at(id), value, length);
    });
}

LONG WINAPI SCardSetAttrib(SCARDHANDLE card, DWORD id, const BYTE* value, DWORD length)
{
    const PlatformCall platform;
    const Bytes data = BytesOf(value, length);
    return Visit::Run({Api::SetAttrib, card, {id}, {}, data}, [&](Visit& visit) {
        Slot& slot = *visit.AwaitCard(card).Place;
        Require(value || length == 0, SCARD_E_INVALID_PARAMETER);
        slot.Device.Attributes[id] = data;
    });
}

} // extern "C"
