#pragma once

#include "standin/cng/bcrypt/Call.h"

#include <wincrypt.h>

namespace standin::cng
{

// A refusal becomes FALSE and the last error, which is set only once the body has let go of all that it held.
BOOL RunCryptoApiCall(auto body)
{
    const PlatformCall platform;
    const ThreadStateScope scope;
    try
    {
        body();
        return TRUE;
    }
    catch (const Refusal& refusal)
    {
        SetLastError(refusal.Code);
        return FALSE;
    }
}

inline void RequireArgument(bool condition)
{
    Require(condition, ERROR_INVALID_PARAMETER);
}

} // namespace standin::cng
