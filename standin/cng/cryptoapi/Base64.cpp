/*
 * Converts between bytes and Base64 text for two CryptoAPI calls, which accept the
 * CRYPT_STRING_BASE64 format alone. Each call converts the whole input first and turns to the
 * caller's buffer afterwards. The size argument carries the room on entry and the size needed or
 * written on return, and a null buffer asks for the size.
 */
#include "standin/cng/cryptoapi/Call.h"

#include <openssl/evp.h>

#include <algorithm>

using namespace standin::cng;

namespace
{

std::wstring Encode(ByteSpan data)
{
    // A multiple of 3, so a full line is 64 characters without padding, and "=" can occur only on
    // the last line.
    constexpr std::size_t kBytesPerLine = 48;
    std::wstring text;
    while (!data.empty())
    {
        const std::size_t count = std::min(data.size(), kBytesPerLine);
        // EVP_EncodeBlock adds a terminating zero, hence 64 + 1 bytes.
        BYTE line[kBytesPerLine / 3 * 4 + 1];
        text.append(line, line + EVP_EncodeBlock(line, data.data(), static_cast<int>(count))).append(L"\r\n");
        data = data.subspan(count);
    }
    return text;
}

// Blanks are skipped wherever they stand and padding may be missing, but a digit after "=" is
// refused.
Bytes Decode(std::wstring_view text)
{
    constexpr std::wstring_view kDigits = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::wstring_view kBlanks = L" \t\r\n";
    Bytes data;
    std::uint32_t bits = 0;
    int bitCount = 0;
    bool padded = false;
    for (const wchar_t character : text)
    {
        if (character == L'=')
        {
            padded = true;
        }
        else if (kBlanks.find(character) == std::wstring_view::npos)
        {
            const std::size_t digit = kDigits.find(character);
            Require(digit != std::wstring_view::npos && !padded, ERROR_INVALID_DATA);
            bits = bits << 6 | static_cast<std::uint32_t>(digit);
            bitCount += 6;
            if (bitCount >= 8)
            {
                bitCount -= 8;
                // For "TW" the digits 19 and 22 make the 12 bits 0x4D6; shifting out the lower 4
                // leaves 0x4D, and those 4 wait for the next digit. The cast drops older bits.
                data.push_back(static_cast<BYTE>(bits >> bitCount));
            }
        }
    }
    return data;
}

} // namespace

BOOL CryptBinaryToStringW(const BYTE* data, DWORD size, DWORD flags, LPWSTR out, DWORD* length)
{
    return RunCryptoApiCall([&] {
        RequireArgument(data != nullptr && size != 0 && flags == CRYPT_STRING_BASE64 && length != nullptr);
        const std::wstring text = Encode({data, size});

        // The terminator counts towards the room that is needed, but not towards the length of what was written.
        const DWORD room = *length;
        *length = static_cast<DWORD>(text.size() + 1);
        if (out != nullptr)
        {
            // The needed size is already stored, so a caller refused here knows how much to bring.
            Require(room >= *length, ERROR_MORE_DATA);
            std::copy_n(text.c_str(), *length, out);
            --*length;
        }
    });
}

BOOL CryptStringToBinaryW(LPCWSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skipped,
                          DWORD* format)
{
    return RunCryptoApiCall([&] {
        RequireArgument(text != nullptr && flags == CRYPT_STRING_BASE64 && size != nullptr);
        // A length of 0 means that the text runs to its terminator.
        const Bytes data = Decode(length != 0 ? std::wstring_view(text, length) : text);
        // The incoming size is read only when there is a buffer; in a size query it may be unset.
        WriteBuffer(data, out, out != nullptr ? *size : 0, size, ERROR_MORE_DATA);
        if (skipped != nullptr)
        {
            *skipped = 0;
        }
        if (format != nullptr)
        {
            *format = CRYPT_STRING_BASE64;
        }
    });
}
