#include "base/ErrorMaps.h"

#include "tests/base/Helpers.h"

#include <map>

// The server goes by the numbers, so they are spelled out.
namespace
{

using Codes = std::map<std::uint32_t, std::uint32_t>;

constexpr std::uint32_t kFail = 0x80090020;

TEST(ErrorMaps, TranslatesNativeStatusCodes)
{
    const Codes codes = {
        {0, 0},
        {0xC0000008, 0x80090026},
        {0xC000000D, 0x80090027},
        {0xC0000017, 0x8009000E},
        {0xC0000023, 0x80090028},
        {0xC00000BB, 0x80090029},
        {0xC0000225, 0x80090011},
        {0xC0000001, kFail},
        {0x00000103, kFail},
        {0x80090005, kFail},
    };
    for (const auto& [status, expected] : codes)
    {
        EXPECT_EQ(static_cast<std::uint32_t>(NtStatusToNteError(status)), expected) << std::hex << status;
    }
}

TEST(ErrorMaps, TranslatesPassesOnOrFailsEveryCodeInAndAroundTheKnownRanges)
{
    Codes codes = {
        {0, 0},
        {6, 0x80090026},
        {8, 0x8009000E},
        {87, 0x80090027},
        {111, 0x80090028},
        {122, 0x80090028},
        {259, 0x8009002A},
        {1168, 0x80090011},
        {1359, 0x8009002D},
        {0x80100001, 0x8009002D},
        {0x80100003, 0x80090026},
        {0x80100004, 0x80090027},
        {0x80100006, 0x8009000E},
        {0x80100008, 0x80090028},
        {0x8010000C, 0x80090035},
        {0x80100011, 0x80090027},
        {0x80100022, 0x80090029},
        {0x8010002E, 0x80090035},
        {0x80100030, 0x80090019},
    };
    const Codes passedOn = {
        {0x80090001, 0x80090038}, {0x80100005, 0x80100005}, {0x80100007, 0x80100007}, {0x80100009, 0x8010000B},
        {0x8010000D, 0x80100010}, {0x80100012, 0x80100013}, {0x80100015, 0x80100021}, {0x80100023, 0x8010002D},
        {0x8010002F, 0x8010002F}, {0x80100031, 0x80100034}, {0x80100065, 0x80100072},
    };
    for (const auto& [first, last] : passedOn)
    {
        for (std::uint32_t code = first; code <= last; ++code)
        {
            codes[code] = code;
        }
    }

    for (const std::uint32_t base : {0U, 0x80090000U, 0x80100000U})
    {
        for (std::uint32_t code = base; code < base + 2000; ++code)
        {
            EXPECT_EQ(ErrorToNteError(code), codes.contains(code) ? codes[code] : kFail) << std::hex << code;
        }
    }
}

} // namespace
