#pragma once

#include "base/Trace.h"
#include "base/Win32.h"

#include <array>
#include <cstdint>
#include <exception>

namespace lumo
{

// An exception that is nothing but a 32-bit code. Its text is a prefix and that code in hexadecimal.
class CodedError : public std::exception
{
public:
    std::uint32_t GetCode() const noexcept { return Code; }
    const char* what() const noexcept override;

protected:
    CodedError(const char* prefix, std::uint32_t code) noexcept : Prefix(prefix), Code(code) {}

private:
    const char* Prefix;
    std::uint32_t Code;
    mutable std::array<char, 32> Message{}; // Built on first use, and without allocating: memory may have run out.
};

// A Win32, PC/SC (SCARD_*) or CryptoAPI (NTE_*) failure.
class Win32Error : public CodedError
{
public:
    explicit Win32Error(std::uint32_t code) noexcept : CodedError("Win32 error: 0x", code) {}
};

// For use inside a handler of std::exception: traces the exception in flight and returns the result code for it,
// which is a Win32Error's own or one of the two given.
std::uint32_t CodeOfCurrentException(std::uint32_t outOfMemory, std::uint32_t anyOther);

} // namespace lumo

// Traces the text at error level, with the code, and throws the code.
#define THROW_WIN32(code, ...)                                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        const auto thrownCode = static_cast<std::uint32_t>(code);                                                      \
        TRACE_ERROR(__VA_ARGS__ << ": " << ::lumo::Hex(thrownCode));                                                   \
        throw ::lumo::Win32Error(thrownCode);                                                                          \
    } while (false)

#define THROW_LAST_ERROR(...) THROW_WIN32(GetLastError(), __VA_ARGS__)
