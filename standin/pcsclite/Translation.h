#pragma once

// Where Windows and pcsc-lite differ: results, constants, names and output buffers.

#include "standin/pcsclite/Ledger.h"
#include "standin/pcsclite/WindowsSide.h"

#include <winscard.h>

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace standin::pcsclite
{

// Ends a call with a result of pcsc-lite's.
struct Failure
{
    LONG Code;
};

void Check(LONG result);
void Require(bool validParameters);

win::Result ResultToWindows(LONG result);

// The frame of every exported call.
template <class Body>
win::Result Call(Body body) noexcept
{
    try
    {
        body();
        return SCARD_S_SUCCESS;
    }
    catch (const Failure& failure)
    {
        return ResultToWindows(failure.Code);
    }
    catch (const std::bad_alloc&)
    {
        return ResultToWindows(SCARD_E_NO_MEMORY);
    }
}

DWORD ProtocolsFromWindows(win::Dword protocols);
win::Dword ProtocolToWindows(DWORD protocol);
win::Dword CardStateToWindows(DWORD state, DWORD protocol);
DWORD ControlCodeFromWindows(win::Dword code);

// pcsc-lite's names are UTF-8.
using Names = std::vector<std::string>;
std::string NameFromWindows(const char16_t* name);
std::u16string NamesToWindows(const Names& names);

// Takes a multi-string that pcsc-lite has allocated, and frees it.
Names TakeNames(SCARDCONTEXT context, char* list);

// Empty when there is no reader.
Names ListReaders(SCARDCONTEXT context);

// Hands a result over as Windows does: into the caller's buffer, into a new one if the length asks for that, or as its
// length alone if there is no buffer. False when the buffer is too small.
template <class Unit>
bool TryDeliver(std::span<const Unit> result, Unit* buffer, win::Dword* length)
{
    Require(length);
    const win::Dword room = *length;
    *length = static_cast<win::Dword>(result.size());
    if (!buffer)
    {
        return true;
    }
    if (room == win::kAutoAllocate)
    {
        Unit** const address = reinterpret_cast<Unit**>(buffer);
        buffer = *address = static_cast<Unit*>(ledger::Allocate(result.size_bytes()));
    }
    else if (room < result.size())
    {
        return false;
    }
    std::copy(result.begin(), result.end(), buffer);
    return true;
}

template <class Unit>
void Deliver(std::span<const Unit> result, Unit* buffer, win::Dword* length)
{
    Check(TryDeliver(result, buffer, length) ? SCARD_S_SUCCESS : SCARD_E_INSUFFICIENT_BUFFER);
}

} // namespace standin::pcsclite
