#pragma once

#include "base/Bytes.h"
#include "base/Win32Error.h"

#include <algorithm>
#include <cstdint>
#include <string>

// The platform reports a failure in one of three ways. Each of these traces it and throws it as a Win32Error.
void ThrowIfFailed(std::uint32_t status, const char* call); // NCrypt, PC/SC and card modules: zero is success.
void ThrowIfFalse(BOOL succeeded, const char* call);        // CryptoAPI: the code is the thread's last error.
void ThrowIfNtError(NTSTATUS status, const char* call);     // BCrypt: the status is mapped to an NTE_* code.

// For a call whose failure changes nothing. True when it succeeded.
bool TraceIfFailed(std::uint32_t status, const char* call) noexcept;
bool TraceIfFalse(BOOL succeeded, const char* call) noexcept;

// Runs a step that has a code of its own for running out of memory. It throws nothing but Win32Error.
template <class Step>
auto WithOutOfMemoryCode(std::uint32_t outOfMemory, Step step)
{
    try
    {
        return step();
    }
    catch (const std::exception&)
    {
        throw lumo::Win32Error(lumo::CodeOfCurrentException(outOfMemory, NTE_FAIL));
    }
}

// Many calls declare a buffer as writable although they only read it.
template <class T>
BYTE* AsInput(const T* data) noexcept
{
    return reinterpret_cast<BYTE*>(const_cast<T*>(data));
}

// CryptoAPI has its numbers least significant byte first, CNG most significant byte first.
inline void SwapByteOrder(Bytes& number) noexcept
{
    std::reverse(number.begin(), number.end());
}

// The text in a buffer that somebody else filled: up to the first NUL, or all of it when there is none.
template <class Char>
std::basic_string<Char> TextWithin(const Char* buffer, std::size_t capacity)
{
    return {buffer, std::find(buffer, buffer + capacity, Char{})};
}

// Passes a size that a provider asks for, unless no result could be that large.
DWORD CheckWantedSize(DWORD size);

// Passes the size that a provider says it wrote, unless that is more than the room it had.
DWORD CheckWrittenSize(DWORD size, DWORD room);

// Passes a size that is not zero.
DWORD CheckNotEmpty(DWORD size, std::uint32_t whenEmpty);

// Asks a call for the size of its result and then for the result. The call takes (out, room, size) and throws when
// it fails; *size starts as the room, for the interfaces that have one parameter for both.
template <class Buffer = Bytes, class Call>
Buffer ReadSized(Call call, std::uint32_t whenEmpty = NTE_INTERNAL_ERROR, bool sizeOnly = false)
{
    DWORD size = 0;
    call(nullptr, 0, &size);
    Buffer buffer(CheckWantedSize(CheckNotEmpty(size, whenEmpty)));
    if (!sizeOnly)
    {
        call(buffer.data(), SizeOf(buffer), &size);
        buffer.resize(CheckWrittenSize(CheckNotEmpty(size, whenEmpty), SizeOf(buffer)));
    }
    return buffer;
}

// The result of a request. If the server wants only its size, zeros stand in for it and the card is spared the work.
template <class Buffer = Bytes, class Call>
Buffer ReadResult(bool resultsByteCountOnly, Call call)
{
    return ReadSized<Buffer>(call, NTE_INTERNAL_ERROR, resultsByteCountOnly);
}
