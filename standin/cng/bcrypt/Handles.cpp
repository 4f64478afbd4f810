#include "standin/cng/bcrypt/Handles.h"

#include "standin/cng/Control.h"

namespace standin::cng
{

constinit Counters counters{};

std::uintptr_t NewHandleValue()
{
    // Above 32 bits, so that a truncated handle is noticed too.
    static constinit std::atomic<std::uintptr_t> next = 0xC46'0000'0000;
    return next += 16;
}

} // namespace standin::cng

STANDIN_CNG_API void standin::CngReadCounts(CngCounts* counts)
{
    using cng::counters;
    *counts = {counters.Providers,        counters.Keys,           counters.Secrets,
               counters.CryptoApiHandles, counters.InvalidHandles, counters.ProvidersClosedEarly};
}
