#pragma once

// What all calls of the library have in common: how they fail, and how they take and give buffers.

#include "base/Bytes.h"
#include "standin/PlatformCall.h"
#include "standin/Refusal.h"

#include <bcrypt.h>
#include <ntstatus.h>
#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace standin::cng
{

// A refusal's code is an NTSTATUS in a BCrypt call and a last error in a CryptoAPI call. The commonest, that of a wrong
// argument to BCrypt, goes without saying.
using standin::Refusal;
using standin::Require;

inline void Require(bool condition)
{
    Require(condition, STATUS_INVALID_PARAMETER);
}

// The status that a test has ordered for this call of the function, or success.
NTSTATUS TakeOrderedFailure(std::string_view function);

// Has OpenSSL free what it keeps for the calling thread. Once thread numbers have wrapped around, the leak checker of
// clang 14 can take a live pool thread for one that has ended, and would report that memory as lost.
struct ThreadStateScope
{
    ~ThreadStateScope() { OPENSSL_thread_stop(); }
};

NTSTATUS RunCall(std::string_view function, auto body)
{
    const PlatformCall platform;
    const ThreadStateScope scope;
    try
    {
        const NTSTATUS ordered = TakeOrderedFailure(function);
        Require(ordered == STATUS_SUCCESS, ordered);
        body();
        return STATUS_SUCCESS;
    }
    catch (const Refusal& refusal)
    {
        return refusal.Code;
    }
}

std::wstring ReadName(LPCWSTR name);
ByteSpan ReadBuffer(const void* data, ULONG size);

// Reports the size, and copies the data unless only the size was asked for.
void WriteBuffer(ByteSpan data, BYTE* out, ULONG room, ULONG* size, LONG tooSmall = STATUS_BUFFER_TOO_SMALL);

Bytes Join(std::initializer_list<ByteSpan> pieces);

} // namespace standin::cng
