#pragma once

#include "base/Bytes.h"

#include <cstddef>
#include <string_view>
#include <vector>

// Pairs of hexadecimal digits; spaces are for the eye.
Bytes FromHex(std::string_view digits);

// One byte for each character, and no terminator.
Bytes BytesOf(std::string_view text);

// 0, 1, 2 and so on up to 250. No two nearby stretches are alike, so a piece out of place shows.
Bytes Pattern(std::size_t size);

Bytes Reversed(ByteSpan data);
Bytes operator+(Bytes head, const Bytes& tail);

std::vector<std::size_t> SizesOf(const std::vector<Bytes>& packets);
