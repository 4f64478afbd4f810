#pragma once

// The smart-card calls in use, for Linux. The result codes are in winerror.h. What the Windows toolchain's header lacks
// is missing here too, so that the product declares it once for both targets.

#include <windows.h>

using SCARDCONTEXT = ULONG_PTR;
using SCARDHANDLE = ULONG_PTR;

// In place of a buffer's size: the service allocates the buffer, and SCardFreeMemory gives it back.
#define SCARD_AUTOALLOCATE 0xFFFFFFFFu

#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_SYSTEM 2

#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

#define SCARD_PROTOCOL_UNDEFINED 0x0
#define SCARD_PROTOCOL_T0 0x1
#define SCARD_PROTOCOL_T1 0x2
#define SCARD_PROTOCOL_RAW 0x10000
#define SCARD_PROTOCOL_DEFAULT 0x80000000

// What becomes of the card when a connection or a transaction ends.
#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

// A card's state, from SCardStatusW.
#define SCARD_ABSENT 1
#define SCARD_SPECIFIC 6

// A reader's state, from SCardGetStatusChangeW. The high 16 bits count events.
#define SCARD_STATE_IGNORE 0x1
#define SCARD_STATE_CHANGED 0x2
#define SCARD_STATE_UNKNOWN 0x4
#define SCARD_STATE_EMPTY 0x10
#define SCARD_STATE_PRESENT 0x20
#define SCARD_STATE_EXCLUSIVE 0x80
#define SCARD_STATE_INUSE 0x100

#define SCARD_ATTR_ATR_STRING 0x90303

#define SCARD_READER_TYPE_USB 0x20

#define SCARD_PROVIDER_CSP 2

// Protocol bytes may follow this header; cbPciLength counts both.
struct SCARD_IO_REQUEST
{
    DWORD dwProtocol;
    DWORD cbPciLength;
};

struct SCARD_READERSTATEW
{
    const wchar_t* szReader;
    void* pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
};

#pragma GCC visibility push(default)
extern "C"
{

HANDLE SCardAccessStartedEvent();
void SCardReleaseStartedEvent();

LONG SCardEstablishContext(DWORD scope, const void* reserved1, const void* reserved2, SCARDCONTEXT* context);
LONG SCardReleaseContext(SCARDCONTEXT context);
LONG SCardIsValidContext(SCARDCONTEXT context);
LONG SCardCancel(SCARDCONTEXT context);
LONG SCardFreeMemory(SCARDCONTEXT context, const void* memory);

LONG SCardListReadersW(SCARDCONTEXT context, const wchar_t* groups, wchar_t* readers, DWORD* length);
LONG SCardListReaderGroupsW(SCARDCONTEXT context, wchar_t* groups, DWORD* length);
LONG SCardListCardsW(SCARDCONTEXT context, const BYTE* atr, const GUID* interfaces, DWORD interfaceCount,
                     wchar_t* cards, DWORD* length);
LONG SCardGetCardTypeProviderNameW(SCARDCONTEXT context, const wchar_t* cardName, DWORD providerId, wchar_t* provider,
                                   DWORD* length);
LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count);

LONG SCardConnectW(SCARDCONTEXT context, const wchar_t* reader, DWORD shareMode, DWORD protocols, SCARDHANDLE* card,
                   DWORD* protocol);
LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization, DWORD* protocol);
LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition);
LONG SCardBeginTransaction(SCARDHANDLE card);
LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition);
LONG SCardStatusW(SCARDHANDLE card, wchar_t* names, DWORD* namesLength, DWORD* state, DWORD* protocol, BYTE* atr,
                  DWORD* atrLength);
LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command, DWORD commandLength,
                   SCARD_IO_REQUEST* receivePci, BYTE* answer, DWORD* answerLength);
LONG SCardControl(SCARDHANDLE card, DWORD code, const void* input, DWORD inputLength, void* output, DWORD room,
                  DWORD* outputLength);
LONG SCardGetAttrib(SCARDHANDLE card, DWORD id, BYTE* value, DWORD* length);
LONG SCardSetAttrib(SCARDHANDLE card, DWORD id, const BYTE* value, DWORD length);

} // extern "C"
#pragma GCC visibility pop
