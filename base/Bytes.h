#pragma once

#include <cstdint>
#include <span>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Platform calls want a null pointer for an empty buffer, which data() does not promise.
template <class Container>
auto DataOrNull(Container& container) noexcept
{
    return container.empty() ? nullptr : container.data();
}

// The number of elements, as the 32 bits that platform calls take.
template <class Container>
std::uint32_t SizeOf(const Container& container) noexcept
{
    return static_cast<std::uint32_t>(container.size());
}
