#pragma once

// How a stand-in's call fails: a check deep inside throws the code, and the call's entry point returns it.

#include "base/Win32.h"

namespace standin
{

// Ends the call that is being served, with the code that it is to return or to leave as the last error.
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

} // namespace standin
