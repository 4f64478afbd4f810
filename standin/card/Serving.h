#pragma once

// What the calls of the service and of the providers have in common.

#include "standin/PlatformCall.h"
#include "standin/Refusal.h"

#include <string>

namespace standin
{

// For the log, where a null pointer reads as nothing.
inline std::wstring TextOf(const wchar_t* text)
{
    return text ? text : L"";
}

} // namespace standin
