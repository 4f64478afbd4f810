/*
 * Builds, joins and measures the byte strings that tests send and compare.
 */
#include "tests/support/TestBytes.h"

#include <string>

Bytes FromHex(std::string_view digits)
{
    std::string pairs(digits);
    std::erase(pairs, ' ');
    Bytes bytes;
    for (std::size_t i = 0; i < pairs.size(); i += 2)
    {
        // An odd last digit stands alone, so "123" gives 0x12 and 0x03. std::stoi throws if a pair
        // does not start with a number.
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pairs.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes BytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

Bytes Pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        // Skips one value after every 251 bytes: index 250 gives 250, 251 gives 252, and 255 wraps
        // to 0. Blocks 256 bytes apart therefore differ, as index 256 gives 1.
        bytes[i] = static_cast<std::uint8_t>(i + i / 251);
    }
    return bytes;
}

Bytes Reversed(ByteSpan data)
{
    return {data.rbegin(), data.rend()};
}

Bytes operator+(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<std::size_t> SizesOf(const std::vector<Bytes>& packets)
{
    std::vector<std::size_t> sizes;
    sizes.reserve(packets.size());
    for (const Bytes& packet : packets)
    {
        sizes.push_back(packet.size());
    }
    return sizes;
}
