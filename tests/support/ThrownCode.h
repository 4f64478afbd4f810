#pragma once

#include "base/Win32Error.h"

#include <cstdint>

// The code of the Win32Error that the action throws; 0 if it returns.
template <class Action>
std::uint32_t ThrownCode(Action action)
{
    try
    {
        action();
        return 0;
    }
    catch (const lumo::Win32Error& error)
    {
        return error.GetCode();
    }
}
