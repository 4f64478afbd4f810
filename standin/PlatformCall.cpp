#include "standin/PlatformCall.h"

namespace standin
{
namespace
{

thread_local unsigned Depth = 0;

} // namespace

PlatformCall::PlatformCall() noexcept
{
    ++Depth;
}

PlatformCall::~PlatformCall()
{
    --Depth;
}

bool PlatformCall::IsUnderway() noexcept
{
    return Depth != 0;
}

CallerCode::CallerCode() noexcept : Depth(standin::Depth)
{
    standin::Depth = 0;
}

CallerCode::~CallerCode()
{
    standin::Depth = Depth;
}

} // namespace standin
