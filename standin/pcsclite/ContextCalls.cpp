// The calls on a context.

#include "standin/pcsclite/Translation.h"

namespace standin::pcsclite
{

WINDOWS_CALL win::Result WinEstablishContext(win::Dword scope, const void* reserved1, const void* reserved2,
                                             SCARDCONTEXT* context)
{
    return Call([&] {
        Check(SCardEstablishContext(scope, reserved1, reserved2, context));
        ledger::AddContext(*context);
    });
}

// pcsc-lite forgets the context even when it cannot tell the daemon.
WINDOWS_CALL win::Result WinReleaseContext(SCARDCONTEXT context)
{
    ledger::RemoveContext(context);
    return ResultToWindows(SCardReleaseContext(context));
}

WINDOWS_CALL win::Result WinIsValidContext(SCARDCONTEXT context)
{
    return ResultToWindows(SCardIsValidContext(context));
}

WINDOWS_CALL win::Result WinFreeMemory(SCARDCONTEXT /*context*/, const void* memory)
{
    return Call([&] { Require(!memory || ledger::Free(memory)); });
}

// pcsc-lite has one group, with every reader in it.
WINDOWS_CALL win::Result WinListReadersW(SCARDCONTEXT context, const char16_t* /*groups*/, char16_t* readers,
                                         win::Dword* length)
{
    return Call([&] {
        const Names names = ListReaders(context);
        Check(names.empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS);
        Deliver<char16_t>(NamesToWindows(names), readers, length);
    });
}

WINDOWS_CALL win::Result WinListReaderGroupsW(SCARDCONTEXT context, char16_t* groups, win::Dword* length)
{
    return Call([&] {
        char* list = nullptr;
        DWORD size = SCARD_AUTOALLOCATE;
        Check(SCardListReaderGroups(context, reinterpret_cast<char*>(&list), &size));
        Deliver<char16_t>(NamesToWindows(TakeNames(context, list)), groups, length);
    });
}

// These two answer as Windows does when its card database is empty.
WINDOWS_CALL win::Result WinListCardsW(SCARDCONTEXT /*context*/, const std::uint8_t* /*atr*/,
                                       const void* /*interfaces*/, win::Dword /*interfaceCount*/, char16_t* cards,
                                       win::Dword* length)
{
    return Call([&] { Deliver<char16_t>(NamesToWindows({}), cards, length); });
}

WINDOWS_CALL win::Result WinGetCardTypeProviderNameW(SCARDCONTEXT /*context*/, const char16_t* /*cardName*/,
                                                     win::Dword /*providerId*/, char16_t* /*provider*/,
                                                     win::Dword* /*length*/)
{
    return ResultToWindows(SCARD_E_UNKNOWN_CARD);
}

} // namespace standin::pcsclite
