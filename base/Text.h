#pragma once

#include "base/Bytes.h"
#include "base/Ownership.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Each wchar_t holds one UTF-16 unit, however wide the type is. A multi-string is a wide string of NUL-terminated
// items with one more NUL at its end.

// From UTF-16LE, up to the first NUL. An odd last byte is ignored.
std::wstring BytesToString(ByteSpan bytes);

// From UTF-16LE, with its inner NULs. Unless it is empty, the result ends in two NULs.
std::wstring BytesToMultiString(ByteSpan bytes);

// To UTF-16LE with a terminator. An empty string has no bytes at all.
Bytes StringToBytes(std::wstring_view text);
std::size_t StringByteSize(std::wstring_view text) noexcept;

// To UTF-16LE that ends in two NULs. An empty string has no bytes at all.
Bytes MultiStringToBytes(std::wstring_view text);
std::size_t MultiStringByteSize(std::wstring_view text) noexcept;

// The pieces between the delimiters, without the empty ones.
std::vector<std::wstring> SplitString(std::wstring_view text, wchar_t delimiter);
std::wstring JoinMultiString(const std::vector<std::wstring>& items);

// The items with "|" between them.
std::wstring MultiStringToDisplayString(std::wstring_view text);

// These two convert PINs, up to the first NUL; the text may be null. The result is NUL-terminated and wipes itself.
lumo::SecretVector<wchar_t> MultiByteToWideVector(const char* text, unsigned codePage);
lumo::SecretVector<std::uint8_t> WideToMultiByteVector(const wchar_t* text, unsigned codePage);

namespace lumo
{

// Converts the whole string, inner NULs included.
std::wstring StringToWString(std::string_view text, unsigned codePage);

// The number of characters written, or -1 and an empty text when they do not fit.
int FormatString(wchar_t* buffer, std::size_t size, const wchar_t* format, ...);

// Upper-case digits, as many as the type has.
std::wstring ToHexString8(std::uint8_t value);
std::wstring ToHexString16(std::uint16_t value);
std::wstring ToHexString32(std::uint32_t value);
std::wstring ToHexString64(std::uint64_t value);
std::wstring ToDecimalString16(std::uint16_t value);

// "<null>" for a null pointer; an empty span gives an empty string.
std::wstring BytesToHexString(const std::uint8_t* bytes, std::size_t count);
std::wstring BytesToHexString(ByteSpan bytes);

} // namespace lumo
