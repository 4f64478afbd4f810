#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <ios>

// Matches a response. Result codes are signed in one header and unsigned in the next; on the channel they are unsigned.
MATCHER_P(HasResult, code, (testing::Message() << "has the result 0x" << std::hex << code).GetString())
{
    *result_listener << "whose result is 0x" << std::hex << arg.Result;
    return arg.Result == static_cast<std::uint32_t>(code);
}

inline auto Succeeds()
{
    return HasResult(0);
}
