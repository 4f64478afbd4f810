#pragma once

// As much of windows.h as our bcrypt.h needs in a Winelib library, whose callers are Windows code: their characters
// have two bytes, and their calling convention is not the compiler's.

#include <cstdint>

#define WINAPI __attribute__((ms_abi))

using BYTE = std::uint8_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LPCWSTR = const char16_t*;
