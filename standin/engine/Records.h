/*
 * Fixes the binary layout of the records that pass between engine and driver, so the order and
 * width of their fields are part of the contract. A Link joins the two sides: it holds the
 * driver's procedure table and data pointer beside the engine's service table. Through the
 * procedures, an InformationRequest carries a class number with a buffer and its length. The
 * offset checks hold only where pointers take eight bytes, so a 32-bit build stops at them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// What the engine and a channel driver hand each other, as the engine declares it. Bytes that mean nothing to this
// driver have names all the same, so that a test can see that they are left alone.
namespace standin::host
{

using Status = std::uint32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kTryLater = 30;
inline constexpr Status kUnexpectedError = 1000;
inline constexpr Status kBufferTooSmall = 1004;
inline constexpr Status kNoProcedureTable = 1011;
inline constexpr Status kEngineBusy = 1016;
inline constexpr Status kNoSmartCardService = 1029;
inline constexpr Status kBadArgument = 1043;
inline constexpr Status kEngineQueueFull = 2201;

// Unscoped with a fixed 32-bit type, so a value converts to InformationRequest::Class without a
// cast.
enum InformationClass : std::uint32_t
{
    kLastError = 0,
    kWriteHook = 10,
    kIgnoredQuery = 32,
    kOpenChannel = 33,
    kQueuedWriteOffer = 86,
    kQueuedWriteChoice = 92,
};

struct Link;

struct DataBlock
{
    std::uint32_t ChannelMask;
    Link* Lower;
    std::uint32_t LastError;
    std::uint64_t Unused;
};
// LastError takes 4 bytes at 16 and 4 bytes of padding follow, which puts Unused at 24 and the end
// at 32.
static_assert(offsetof(DataBlock, Lower) == 8 && offsetof(DataBlock, LastError) == 16 && sizeof(DataBlock) == 32);

struct OpenRecord
{
    std::uint64_t Unused0;
    Link* Lower;
    std::uint32_t ChannelMask;
    std::uint8_t Unused20[20];
    void* PlexkitArgument;
};
static_assert(offsetof(OpenRecord, ChannelMask) == 16 && offsetof(OpenRecord, PlexkitArgument) == 40);

struct InformationRequest
{
    std::uint32_t Class;
    std::uint32_t Zero;
    void* Buffer;
    std::uint32_t Length;
    std::uint32_t Returned;
};
static_assert(offsetof(InformationRequest, Length) == 16 && sizeof(InformationRequest) == 24);

struct InfoRequest
{
    void* Buffer;
    std::uint16_t Length;
};

// A caller finds an entry by its position, so entries must not be reordered or dropped. Load gets
// no data pointer; the others get one as their first argument.
struct Procedures
{
    Status (*Load)(Link* link);
    Status (*Unload)(void* data, Link* link);
    Status (*Open)(void* data, OpenRecord* record, std::uint16_t* size);
    Status (*Close)(void* data, void* record, std::uint16_t* size);
    Status (*Info)(void* data, InfoRequest* request, std::uint16_t* size);
    Status (*Poll)(void* data, void* record, std::uint16_t* size);
    Status (*QueryInformation)(void* data, InformationRequest* request, std::uint16_t* size);
    Status (*SetInformation)(void* data, InformationRequest* request, std::uint16_t* size);
};

struct ServiceTable
{
    void* Unused[2];
    Status (*GetLibraryTable)(const char* module, void* reserved, const void** table);
};

struct SettingsTable
{
    // Five pointers place GetInt at byte 40; with another count, calls would go through the wrong
    // slot.
    void* Unused[5];
    int (*GetInt)(const char* section, const char* key, int fallback);
};

struct Link
{
    std::uint32_t Unused0;
    std::uint16_t ProcedureCount;
    std::uint16_t Unused6;
    const Procedures* Table;
    void* Data;
    std::uint8_t Unused24[24];
    const ServiceTable* Services;
};
static_assert(offsetof(Link, Table) == 8 && offsetof(Link, Data) == 16 && offsetof(Link, Services) == 48);

struct OpenChannel
{
    const char* Name;
    std::uint16_t Channel;
};
static_assert(sizeof(OpenChannel) == 16);

using DataArrival = Status (*)(void* context, std::uint16_t channel, const std::uint8_t* data, std::uint16_t length);

// One record serves both directions, so the request and the answer share a buffer. Append and
// AppendHeader take 16-bit lengths, which limits one call to 65535 bytes, while Reserve takes 32
// bits.
struct WriteHook
{
    std::uint16_t Channel;
    std::uint8_t Unused2[6];
    void* Data;
    DataArrival OnData;

    // The engine's answer.
    std::uint64_t Context;
    Status (*Reserve)(std::uint64_t context, std::uint32_t length);
    Status (*Append)(std::uint64_t context, const std::uint8_t* data, std::uint16_t length);
    Status (*Write)(std::uint64_t context);
    Status (*AppendHeader)(std::uint64_t context, std::uint16_t channel, std::uint16_t length);
    std::uint16_t MaxWriteSize;
    std::uint8_t Unused66[14];
};
// MaxWriteSize ends at byte 66, and 14 more bytes bring the record to 80.
static_assert(offsetof(WriteHook, Context) == 24 && offsetof(WriteHook, MaxWriteSize) == 64 && sizeof(WriteHook) == 80);

struct QueuedWriteOffer
{
    std::uint16_t Offered;
    Status (*Write)(std::uint32_t context, std::uint16_t channel, const std::uint8_t* data, std::uint16_t length,
                    void* reserved, std::uint32_t flags);
    std::uint8_t Unused16[24];
};
static_assert(offsetof(QueuedWriteOffer, Write) == 8 && sizeof(QueuedWriteOffer) == 40);

struct QueuedWriteChoice
{
    std::uint64_t Context;
    std::uint32_t Flags[2];
};
static_assert(sizeof(QueuedWriteChoice) == 16);

} // namespace standin::host
