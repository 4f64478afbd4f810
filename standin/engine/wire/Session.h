/*
 * Describes the messages as plain structs with their command bytes, and declares the Encode and
 * Decode overloads that turn them into bytes and back. A struct with an Encode is sent and one
 * with a Decode is received. Capabilities goes both ways: as the content of the two bind messages,
 * and as the response to BindRequest.
 */
#pragma once

#include "standin/engine/wire/Frame.h"

// The bind exchange, the resource manager and the readers. None of these messages has an execution-context word.
namespace standin::wire
{

inline constexpr std::uint16_t kClearPin = 0x1;
inline constexpr std::uint16_t kRsaEncryptedPin = 0x2;

struct StringEncoding
{
    std::uint8_t Types = 2;
    std::uint32_t Data = 0;

    bool operator==(const StringEncoding&) const = default;
};

struct CryptoRedirection
{
    std::uint32_t Level = 3;
    std::uint16_t PinEncryption = kClearPin | kRsaEncryptedPin;

    bool operator==(const CryptoRedirection&) const = default;
};

// The eight capability records, in the order of their types.
struct Capabilities
{
    // Empty means that the record is not sent, which differs from a present 0. On the wire the
    // number fills a 32-bit word, and Decode rejects one above 65535.
    std::optional<std::uint16_t> ReaderCount{};
    std::optional<StringEncoding> Encoding{};
    std::optional<std::uint32_t> CommandMask{};
    bool ReaderPnp = false;
    bool ResourceManagerStatus = false;
    bool Concurrent = false;
    bool ReaderInfo = false;
    std::optional<CryptoRedirection> Crypto{};

    bool operator==(const Capabilities&) const = default;
};

// All that a server offers that wants PC/SC only, and one that wants cryptographic redirection as well.
Capabilities PcscCapabilities();
Capabilities CryptoCapabilities(std::uint32_t level = 3, std::uint16_t pinEncryption = kClearPin | kRsaEncryptedPin);

struct BindRequest
{
    static constexpr std::uint8_t kCommand = 0x00;
    using Response = Capabilities;
    Capabilities Offer{};
};

struct BindCommit
{
    static constexpr std::uint8_t kCommand = 0x01;
    Capabilities Agreed{};
};

struct QueryRunning
{
    static constexpr std::uint8_t kCommand = 0x03;
};

struct CancelQueryRunning
{
    static constexpr std::uint8_t kCommand = 0x04;
};

// Decode casts a raw byte and accepts it up to Unplugged, so the values must run on from 0 without
// gaps and Unplugged must stay last.
enum class ReaderChange : std::uint8_t
{
    None,
    Plugged,
    Unplugged,
};

// The wire has another order: name, ATR, change, then state. An ATR has at most 255 bytes there,
// as its length is a single byte.
struct ReaderRecord
{
    std::wstring Name{};
    std::uint32_t State = 0;
    Bytes Atr{};
    ReaderChange Change = ReaderChange::None;

    bool operator==(const ReaderRecord&) const = default;
};

struct ReadersStatus
{
    static constexpr std::uint8_t kCommand = 0x82;
    std::vector<ReaderRecord> Readers;
};

struct ResourceManagerRunning
{
    static constexpr std::uint8_t kCommand = 0x83;
};

struct ResourceManagerStopped
{
    static constexpr std::uint8_t kCommand = 0x84;
};

Bytes Encode(const BindRequest& request, const Layout& layout);
Bytes Encode(const BindCommit& request, const Layout& layout);
Bytes Encode(const QueryRunning& request, const Layout& layout);
Bytes Encode(const CancelQueryRunning& request, const Layout& layout);

void Decode(const Packets& packets, const Layout& layout, Capabilities& out);
void Decode(const Packets& packets, const Layout& layout, ReadersStatus& out);
void Decode(const Packets& packets, const Layout& layout, ResourceManagerRunning& out);
void Decode(const Packets& packets, const Layout& layout, ResourceManagerStopped& out);

} // namespace standin::wire
