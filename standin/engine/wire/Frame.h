#pragma once

#include "base/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The channel protocol from the server's side. It shares nothing with the driver's own, on purpose.
namespace standin::wire
{

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kDefaultPacketLimit = 2043;

inline constexpr std::uint8_t kMoreFragments = 0x02;
inline constexpr std::uint8_t kSizeOnly = 0x04;
inline constexpr std::uint8_t kHasId = 0x08;

// In the command byte of everything that the driver sends.
inline constexpr std::uint8_t kFromClient = 0x80;

// The driver broke a rule of the protocol.
struct ProtocolError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// What decides the layout of one request and its response.
struct Layout
{
    // The execution-context word; only the concurrent protocol has one.
    std::optional<std::uint32_t> Id{};
    std::uint32_t CryptoLevel = 0;
};

// The packets of one message, in their order.
using Packets = std::vector<Bytes>;

// Cuts a transmit, control or crypto request into packets of at most that size. Other requests stay whole.
Packets Split(Bytes request, std::size_t limit);

// The first packet followed by the others without their headers. Throws unless they were cut by the command's rule.
Bytes Join(const Packets& packets);

// Whether the driver splits the messages of this command when they exceed its limit.
bool IsSplittable(std::uint8_t responseCommand);

std::string ToHex(ByteSpan bytes);

// Builds a request: the fixed fields in order, then what they refer to in the same order.
class Writer
{
public:
    explicit Writer(std::uint8_t command, std::optional<std::uint32_t> id = {}, bool sizeOnly = false);

    Writer& U8(std::uint8_t value);
    Writer& U16(std::uint16_t value);
    Writer& U32(std::uint32_t value);
    // A reference of two u16 or two u32. A length that its field cannot hold becomes the largest that it can, which
    // suits the last item of a split request.
    Writer& Ref16(Bytes item);
    Writer& Ref32(Bytes item);

    Bytes Finish();

private:
    struct Reference
    {
        std::size_t Position;
        std::size_t Width;
        Bytes Item;
    };

    Writer& Refer(std::size_t width, Bytes item);

    Bytes Out;
    std::vector<Reference> References;
};

// Reads a message of the driver, and takes no liberty: items follow the fixed fields in order, with nothing between
// or behind them.
class Reader
{
public:
    // The size of the header and the fixed fields does not count the execution-context word.
    Reader(const Packets& packets, const Layout& layout, std::size_t fixedSize, bool mayBeSizeOnly = false);

    bool SizeOnly() const { return (Message[3] & kSizeOnly) != 0; }
    std::size_t NextItemOffset() const { return ItemOffset; }

    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();

    // An empty item has offset 0.
    Bytes Item(std::size_t offset, std::size_t length);
    Bytes Ref16();
    // Even an empty item has its place.
    Bytes PlacedItem(std::size_t offset, std::size_t length);

    // Makes the bytes of the next item the fixed fields to read; for a list of records.
    void EnterRecord(std::size_t fixedSize);

    void Require(bool condition, const char* rule) const;
    void Finish() const;

private:
    std::uint32_t Number(std::size_t width);

    Bytes Message;
    std::size_t Position = kHeaderSize;
    std::size_t ItemOffset;
};

// Makes the length in the header that of the packet.
void SetLength(Bytes& packet);

void AppendNumber(Bytes& out, std::uint32_t value, std::size_t width);
std::uint32_t NumberAt(ByteSpan bytes, std::size_t position, std::size_t width);

// UTF-16LE with a terminator after each string, and one more after a list. What is empty has no bytes.
using Names = std::vector<std::wstring>;
Bytes FromString(const std::wstring& text);
Bytes FromNames(const Names& names);
std::wstring ToString(ByteSpan bytes);
Names ToNames(ByteSpan bytes);

} // namespace standin::wire
