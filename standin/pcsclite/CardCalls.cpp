// The calls on a card. Share modes, dispositions and attribute numbers are the same on both sides.

#include "standin/pcsclite/Translation.h"

namespace standin::pcsclite
{
namespace
{

// Value is deduced from both arguments, so a plain value must have exactly the type that the
// pointer points to. A null pointer means that the caller does not want the value.
template <class Value>
void Store(Value* optional, Value value)
{
    if (optional)
    {
        *optional = value;
    }
}

} // namespace

WINDOWS_CALL win::Result WinConnectW(SCARDCONTEXT context, const char16_t* reader, win::Dword shareMode,
                                     win::Dword protocols, SCARDHANDLE* card, win::Dword* protocol)
{
    return Call([&] {
        // Checked before connecting, so that a bad argument cannot leave behind an open handle
        // that the caller never hears of.
        Require(protocol);
        // The DWORD of pcsc-lite is 64 bits wide on 64-bit Linux, so it is written to a local
        // variable and not through the caller's pointer.
        DWORD active = 0;
        Check(SCardConnect(context, NameFromWindows(reader).c_str(), shareMode, ProtocolsFromWindows(protocols), card,
                           &active));
        // Reached only after success. The entry stays until WinDisconnect succeeds or the context
        // is released.
        ledger::AddHandle(context, *card);
        *protocol = ProtocolToWindows(active);
    });
}

WINDOWS_CALL win::Result WinReconnect(SCARDHANDLE card, win::Dword shareMode, win::Dword protocols,
                                      win::Dword initialization, win::Dword* protocol)
{
    return Call([&] {
        DWORD active = 0;
        Check(SCardReconnect(card, shareMode, ProtocolsFromWindows(protocols), initialization, &active));
        Store(protocol, ProtocolToWindows(active));
    });
}

WINDOWS_CALL win::Result WinDisconnect(SCARDHANDLE card, win::Dword disposition)
{
    return Call([&] {
        // A failed disconnect ends the call here, so the handle still counts as given out.
        Check(SCardDisconnect(card, disposition));
        ledger::RemoveHandle(card);
    });
}

WINDOWS_CALL win::Result WinBeginTransaction(SCARDHANDLE card)
{
    return ResultToWindows(SCardBeginTransaction(card));
}

WINDOWS_CALL win::Result WinEndTransaction(SCARDHANDLE card, win::Dword disposition)
{
    return ResultToWindows(SCardEndTransaction(card, disposition));
}

WINDOWS_CALL win::Result WinStatusW(SCARDHANDLE card, char16_t* names, win::Dword* namesLength, win::Dword* state,
                                    win::Dword* protocol, std::uint8_t* atr, win::Dword* atrLength)
{
    return Call([&] {
        char reader[MAX_READERNAME + 1] = {};
        std::uint8_t cardAtr[MAX_ATR_SIZE];
        // One byte less than the buffer, which starts as zeros, so the name is terminated whatever
        // pcsc-lite writes.
        DWORD readerSize = MAX_READERNAME;
        DWORD atrSize = MAX_ATR_SIZE;
        DWORD stages = 0;
        DWORD active = 0;
        Check(SCardStatus(card, reader, &readerSize, &stages, &active, cardAtr, &atrSize));

        // State and protocol are stored before the lengths are checked, so the caller gets them
        // even with SCARD_E_INSUFFICIENT_BUFFER.
        Store(state, CardStateToWindows(stages, active));
        Store(protocol, ProtocolToWindows(active));
        // The caller learns both lengths, whichever buffer is too small.
        const bool namesFit = !namesLength || TryDeliver<char16_t>(NamesToWindows({reader}), names, namesLength);
        const bool atrFits = !atrLength || TryDeliver<std::uint8_t>({cardAtr, atrSize}, atr, atrLength);
        Check(namesFit && atrFits ? SCARD_S_SUCCESS : SCARD_E_INSUFFICIENT_BUFFER);
    });
}

// pcsc-lite carries no protocol bytes behind the header of either PCI.
WINDOWS_CALL win::Result WinTransmit(SCARDHANDLE card, const win::IoRequest* sendPci, const std::uint8_t* command,
                                     win::Dword commandLength, win::IoRequest* receivePci, std::uint8_t* answer,
                                     win::Dword* answerLength)
{
    return Call([&] {
        // Checked before the card sees the command, since a command cannot be taken back.
        Require(sendPci && answerLength);
        const SCARD_IO_REQUEST sent{ProtocolsFromWindows(sendPci->Protocol), sizeof(SCARD_IO_REQUEST)};
        // Large enough for an extended answer, whatever room the caller has. The card has already
        // run the command when Deliver gets to see that room.
        std::vector<std::uint8_t> received(MAX_BUFFER_SIZE_EXTENDED);
        DWORD size = received.size();
        Check(SCardTransmit(card, &sent, command, commandLength, nullptr, received.data(), &size));

        // pcsc-lite is given no PCI to fill, so the answer is reported with the protocol of the
        // request.
        Store(receivePci, {sendPci->Protocol, sizeof(win::IoRequest)});
        Deliver<std::uint8_t>({received.data(), size}, answer, answerLength);
    });
}

WINDOWS_CALL win::Result WinControl(SCARDHANDLE card, win::Dword code, const void* input, win::Dword inputLength,
                                    void* output, win::Dword room, win::Dword* outputLength)
{
    return Call([&] {
        DWORD size = 0;
        // Control codes differ: SCARD_CTL_CODE(3400) is 0x313520 on Windows and 0x42000D48 in
        // pcsc-lite.
        const LONG result = SCardControl(card, ControlCodeFromWindows(code), input, inputLength, output, room, &size);
        // Stored before the result is checked, so a failed call reports a length as well, 0 if
        // pcsc-lite set none.
        Store(outputLength, static_cast<win::Dword>(size));
        Check(result);
    });
}

WINDOWS_CALL win::Result WinGetAttrib(SCARDHANDLE card, win::Dword id, std::uint8_t* value, win::Dword* length)
{
    return Call([&] {
        std::uint8_t attribute[MAX_BUFFER_SIZE];
        DWORD size = MAX_BUFFER_SIZE;
        Check(SCardGetAttrib(card, id, attribute, &size));
        Deliver<std::uint8_t>({attribute, size}, value, length);
    });
}

WINDOWS_CALL win::Result WinSetAttrib(SCARDHANDLE card, win::Dword id, const std::uint8_t* value, win::Dword length)
{
    return ResultToWindows(SCardSetAttrib(card, id, value, length));
}

} // namespace standin::pcsclite
