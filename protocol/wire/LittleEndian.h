#pragma once

#include "base/Bytes.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> ToLittleEndian(T value) noexcept
{
    std::array<std::uint8_t, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// The caller has checked that there are enough bytes.
template <std::unsigned_integral T>
constexpr T FromLittleEndian(ByteSpan bytes) noexcept
{
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
    {
        value = static_cast<T>(value | T{bytes[i]} << (8 * i));
    }
    return value;
}
