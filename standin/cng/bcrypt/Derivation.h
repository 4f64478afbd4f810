#pragma once

#include "standin/cng/bcrypt/Call.h"

namespace standin::cng
{

struct Secret
{
    Bytes Value; // Big-endian.
    ULONG CurveBits;
};

// All the bytes that the function yields; standin/cng/Control.h has the formulas.
Bytes Derive(const Secret& secret, std::wstring_view function, const BCryptBufferDesc* parameters, ULONG flags);

} // namespace standin::cng
