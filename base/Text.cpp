#include "base/Text.h"

#include "base/Win32Error.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cwchar>

using namespace std::string_view_literals;

namespace
{

constexpr std::size_t kUnitSize = 2;
constexpr std::wstring_view kMultiStringEnd = L"\0\0"sv;

std::wstring DecodeUnits(ByteSpan bytes)
{
    std::wstring text(bytes.size() / kUnitSize, L'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        text[i] = static_cast<wchar_t>(bytes[kUnitSize * i] | bytes[kUnitSize * i + 1] << 8);
    }
    return text;
}

// What is left of the size after the text is zero.
Bytes EncodeUnits(std::wstring_view text, std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        bytes[kUnitSize * i] = static_cast<std::uint8_t>(text[i]);
        bytes[kUnitSize * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return bytes;
}

// Asks a code-page conversion for its size and runs it into a buffer with room for the given number of NULs more.
template <class Buffer, class Conversion>
Buffer Convert(bool empty, std::size_t terminators, const char* call, Conversion conversion)
{
    if (empty)
    {
        return Buffer(terminators, 0);
    }
    const int size = conversion(nullptr, 0);
    if (size == 0)
    {
        THROW_LAST_ERROR(call << " cannot size the text");
    }
    Buffer buffer(size + terminators, 0);
    if (conversion(buffer.data(), size) == 0)
    {
        THROW_LAST_ERROR(call << " cannot convert the text");
    }
    return buffer;
}

template <class Buffer>
Buffer Widen(std::string_view text, unsigned codePage, std::size_t terminators)
{
    return Convert<Buffer>(text.empty(), terminators, "MultiByteToWideChar", [&](wchar_t* out, int room) {
        return MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out, room);
    });
}

template <class Number>
std::wstring FormatNumber(const wchar_t* format, Number value)
{
    std::array<wchar_t, 32> text{};
    lumo::FormatString(text.data(), text.size(), format, value);
    return text.data();
}

} // namespace

std::wstring BytesToString(ByteSpan bytes)
{
    std::wstring text = DecodeUnits(bytes);
    text.resize(std::min(text.size(), text.find(L'\0')));
    return text;
}

std::wstring BytesToMultiString(ByteSpan bytes)
{
    if (bytes.empty())
    {
        return {};
    }
    std::wstring text = bytes.size() < 2 * kUnitSize ? std::wstring() : DecodeUnits(bytes);
    if (!text.ends_with(kMultiStringEnd))
    {
        text += kMultiStringEnd;
    }
    return text;
}

Bytes StringToBytes(std::wstring_view text)
{
    return EncodeUnits(text, StringByteSize(text));
}

std::size_t StringByteSize(std::wstring_view text) noexcept
{
    return text.empty() ? 0 : kUnitSize * (text.size() + 1);
}

Bytes MultiStringToBytes(std::wstring_view text)
{
    return EncodeUnits(text.size() == 1 ? std::wstring_view() : text, MultiStringByteSize(text));
}

std::size_t MultiStringByteSize(std::wstring_view text) noexcept
{
    if (text.size() < 2)
    {
        return text.empty() ? 0 : kUnitSize * kMultiStringEnd.size();
    }
    return kUnitSize * (text.size() + (text.ends_with(kMultiStringEnd) ? 0 : kMultiStringEnd.size()));
}

std::vector<std::wstring> SplitString(std::wstring_view text, wchar_t delimiter)
{
    std::vector<std::wstring> pieces;
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t end = std::min(text.size(), text.find(delimiter, start));
        if (end > start)
        {
            pieces.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

std::wstring JoinMultiString(const std::vector<std::wstring>& items)
{
    std::wstring text;
    for (const std::wstring& item : items)
    {
        text += item;
        text += L'\0';
    }
    if (!text.empty())
    {
        text += L'\0';
    }
    return text;
}

std::wstring MultiStringToDisplayString(std::wstring_view text)
{
    std::wstring display(text.substr(0, text.size() - std::min(text.size(), kMultiStringEnd.size())));
    std::replace(display.begin(), display.end(), L'\0', L'|');
    return display;
}

lumo::SecretVector<wchar_t> MultiByteToWideVector(const char* text, unsigned codePage)
{
    return Widen<lumo::SecretVector<wchar_t>>(text ? text : "", codePage, /*terminators=*/1);
}

lumo::SecretVector<std::uint8_t> WideToMultiByteVector(const wchar_t* text, unsigned codePage)
{
    const std::wstring_view wide = text ? text : L"";
    return Convert<lumo::SecretVector<std::uint8_t>>(
        wide.empty(), /*terminators=*/1, "WideCharToMultiByte", [&](std::uint8_t* out, int room) {
            return WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                       reinterpret_cast<char*>(out), room, nullptr, nullptr);
        });
}

namespace lumo
{

std::wstring StringToWString(std::string_view text, unsigned codePage)
{
    return Widen<std::wstring>(text, codePage, /*terminators=*/0);
}

int FormatString(wchar_t* buffer, std::size_t size, const wchar_t* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vswprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<std::size_t>(length) < size)
    {
        return length;
    }
    if (size != 0)
    {
        buffer[0] = L'\0'; // What was written so far may lack its terminator.
    }
    return -1;
}

std::wstring ToHexString8(std::uint8_t value)
{
    return FormatNumber(L"%02X", unsigned{value});
}

std::wstring ToHexString16(std::uint16_t value)
{
    return FormatNumber(L"%04X", unsigned{value});
}

std::wstring ToHexString32(std::uint32_t value)
{
    return FormatNumber(L"%08X", value);
}

std::wstring ToHexString64(std::uint64_t value)
{
    return FormatNumber(L"%016llX", static_cast<unsigned long long>(value));
}

std::wstring ToDecimalString16(std::uint16_t value)
{
    return FormatNumber(L"%d", int{value});
}

std::wstring BytesToHexString(const std::uint8_t* bytes, std::size_t count)
{
    return bytes ? BytesToHexString(ByteSpan(bytes, count)) : L"<null>";
}

std::wstring BytesToHexString(ByteSpan bytes)
{
    std::wstring text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes)
    {
        text += ToHexString8(byte);
    }
    return text;
}

} // namespace lumo
