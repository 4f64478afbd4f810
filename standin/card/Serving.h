#pragma once

// What the calls of the service and of the providers have in common.

#include "base/Win32.h"

#include <string>

namespace standin
{

// Ends the call that is being served, with this code.
struct Refusal
{
    LONG Code;
};

// Result codes are signed in one header and unsigned in the next.
template <class Code>
void Require(bool condition, Code code)
{
    if (!condition)
    {
        throw Refusal{static_cast<LONG>(code)};
    }
}

// For the log, where a null pointer reads as nothing.
inline std::wstring TextOf(const wchar_t* text)
{
    return text ? text : L"";
}

} // namespace standin
