#pragma once

#include "base/Bytes.h"

#include <string_view>

namespace demo
{

// What the demos' card does with an APDU, as ISO 7816-4 has it. It has one application with one file, and knows SELECT
// and READ BINARY.
class Applet
{
public:
    // T=1, with the card's name as the historical bytes.
    static inline const Bytes kAtr = {0x3B, 0x89, 0x01, 'N', 'i', 'm', 'o', ' ', 'd', 'e', 'm', 'o', 0x8E};
    static constexpr std::string_view kHolder = "Alice Example";

    Bytes Answer(ByteSpan command);

private:
    enum class Selection
    {
        Nothing,
        Application,
        HolderFile,
    };

    Bytes Select(std::uint8_t method, ByteSpan name);
    Bytes ReadBinary(std::size_t offset, std::size_t length) const;

    Selection Selected = Selection::Nothing;
};

} // namespace demo
