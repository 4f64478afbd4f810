#include "standin/posix/Internal.h"

#include <algorithm>

namespace standin::posix
{
namespace
{

constexpr UINT kWesternCodePage = 1252;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHighSurrogates = 0xD800;
constexpr char32_t kLowSurrogates = 0xDC00;
constexpr char32_t kSupplementary = 0x10000;

// The bytes 0x80 to 0x9F of code page 1252. Every other byte is its own code point.
constexpr std::wstring_view kWesternExtras = L"€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8DŽ\x8F\x90‘’“”•–—˜™š›œ\x9DžŸ";
static_assert(kWesternExtras.size() == 32);

bool IsSurrogate(char32_t unit, char32_t kind)
{
    return (unit & ~0x3FFU) == kind;
}

bool IsCharacter(char32_t point)
{
    return point <= 0x10FFFF && !IsSurrogate(point, kHighSurrogates) && !IsSurrogate(point, kLowSurrogates);
}

// Removes one UTF-8 sequence from the front of the text.
char32_t TakeUtf8(std::string_view& text)
{
    const auto lead = static_cast<std::uint8_t>(text.front());
    text.remove_prefix(1);
    if (lead < 0xC2 || lead > 0xF4)
    {
        return lead < 0x80 ? lead : kReplacement;
    }

    const int trailers = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t point = lead & (0x3F >> trailers);
    for (int i = 0; i < trailers; ++i, text.remove_prefix(1))
    {
        if (text.empty() || (text.front() & 0xC0) != 0x80)
        {
            return kReplacement;
        }
        point = point << 6 | (text.front() & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, kSupplementary};
    return point >= kSmallest[trailers] && IsCharacter(point) ? point : kReplacement;
}

wchar_t WesternToUnit(std::uint8_t byte)
{
    return byte >= 0x80 && byte < 0xA0 ? kWesternExtras[byte - 0x80] : wchar_t{byte};
}

// Windows would try a look-alike before the question mark.
char UnitToWestern(wchar_t unit)
{
    if (const std::size_t extra = kWesternExtras.find(unit); extra != std::wstring_view::npos)
    {
        return static_cast<char>(0x80 + extra);
    }
    return WesternToUnit(static_cast<std::uint8_t>(unit)) == unit ? static_cast<char>(unit) : '?';
}

// The rules that both directions share: a length of -1 takes in the terminator, and no room asks for the size.
template <class From, class To>
int Convert(UINT codePage, DWORD flags, const From* text, int length, To* out, int room, auto utf8, auto western)
{
    const bool known = codePage == CP_ACP || codePage == kWesternCodePage || codePage == CP_UTF8;
    if (!known || !text || length == 0 || room < 0 || (room > 0 && !out))
    {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    if (flags != 0)
    {
        return Fail(ERROR_INVALID_FLAGS, 0);
    }

    const std::basic_string_view<From> source(text, length < 0 ? std::char_traits<From>::length(text) + 1 : length);
    std::basic_string<To> result(source.size(), 0);
    if (codePage == CP_UTF8)
    {
        result = utf8(source);
    }
    else
    {
        std::transform(source.begin(), source.end(), result.begin(), western);
    }

    const auto size = static_cast<int>(result.size());
    result.copy(out, room);
    SecureZeroMemory(result.data(), size * sizeof(To)); // It may be a PIN.
    return room == 0 || size <= room ? size : Fail(ERROR_INSUFFICIENT_BUFFER, 0);
}

} // namespace

std::string ToUtf8(std::wstring_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t point = text[i];
        if (IsSurrogate(point, kHighSurrogates) && i + 1 < text.size() && IsSurrogate(text[i + 1], kLowSurrogates))
        {
            point = kSupplementary + ((point - kHighSurrogates) << 10) + (text[++i] - kLowSurrogates);
        }
        point = IsCharacter(point) ? point : kReplacement;

        int trailers = point < 0x80 ? 0 : point < 0x800 ? 1 : point < kSupplementary ? 2 : 3;
        constexpr unsigned kLeads[] = {0x00, 0xC0, 0xE0, 0xF0};
        bytes += static_cast<char>(kLeads[trailers] | point >> 6 * trailers);
        while (trailers-- > 0)
        {
            bytes += static_cast<char>(0x80 | (point >> 6 * trailers & 0x3F));
        }
    }
    return bytes;
}

std::wstring FromUtf8(std::string_view text)
{
    std::wstring units;
    while (!text.empty())
    {
        char32_t point = TakeUtf8(text);
        if (point >= kSupplementary)
        {
            units += static_cast<wchar_t>(kHighSurrogates + ((point - kSupplementary) >> 10));
            point = kLowSurrogates + (point & 0x3FF);
        }
        units += static_cast<wchar_t>(point);
    }
    return units;
}

} // namespace standin::posix

using namespace standin::posix;

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out, int room)
{
    const PlatformCall platform;
    return Convert(codePage, flags, text, length, out, room, FromUtf8, WesternToUnit);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* text, int length, char* out, int room,
                        const char* defaultChar, BOOL* usedDefaultChar)
{
    const PlatformCall platform;
    if (defaultChar || usedDefaultChar)
    {
        return Fail(ERROR_NOT_SUPPORTED, 0);
    }
    return Convert(codePage, flags, text, length, out, room, ToUtf8, UnitToWestern);
}
