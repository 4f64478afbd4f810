#pragma once

// What the callers of this library see. The familiar names (DWORD, LONG, SCARD_...) are pcsc-lite's throughout this
// folder, and its DWORD and LONG have 64 bits. Handles and input numbers pass from one side to the other as they are.

#include <cstdint>

#define WINDOWS_CALL extern "C" __attribute__((ms_abi))

namespace standin::win
{

using Dword = std::uint32_t;
using Result = std::int32_t;
using Handle = void*;

inline constexpr Dword kAutoAllocate = 0xFFFFFFFF;
inline constexpr Dword kInfinite = 0xFFFFFFFF;

struct IoRequest
{
    Dword Protocol;
    Dword Length;
};

struct ReaderState
{
    const char16_t* Reader;
    void* UserData;
    Dword CurrentState;
    Dword EventState;
    Dword AtrLength;
    std::uint8_t Atr[36];
};
static_assert(sizeof(ReaderState) == 64);

// From Wine's kernel32, which only threads that Wine has started may call.
inline constexpr Dword kUtf8 = 65001;
WINDOWS_CALL int MultiByteToWideChar(Dword codePage, Dword flags, const char* text, int length, char16_t* out,
                                     int room);
WINDOWS_CALL int WideCharToMultiByte(Dword codePage, Dword flags, const char16_t* text, int length, char* out, int room,
                                     const char* replacement, int* replaced);
WINDOWS_CALL Handle CreateEventW(void* security, int manualReset, int isSet, const char16_t* name);
WINDOWS_CALL int SetEvent(Handle event);
WINDOWS_CALL int ResetEvent(Handle event);
WINDOWS_CALL int QueueUserWorkItem(Dword(__attribute__((ms_abi)) * work)(void*), void* argument, Dword flags);

} // namespace standin::win
