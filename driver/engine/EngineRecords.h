#pragma once

#include "driver/engine/ClientError.h"

#include <cstddef>
#include <cstdint>

// The records that the driver shares with the session engine. What is marked reserved belongs to the engine.

// An entry of a table of functions; each is cast to its own type before it is called.
using EngineProcedure = void (*)();

struct EngineServiceTable
{
    EngineProcedure Reserved[2];
    int (*BindLibrary)(const char* module, void* reserved, const void** table);
};
static_assert(offsetof(EngineServiceTable, BindLibrary) == 2 * sizeof(void*));

// The library "QVRMEMINI".
struct SettingsStoreTable
{
    EngineProcedure Reserved[5];
    int (*GetInteger)(const char* section, const char* key, int fallback);
};
static_assert(offsetof(SettingsStoreTable, GetInteger) == 5 * sizeof(void*));

// Describes a loaded driver: this one, or the one below it.
struct DriverLinkRecord
{
    std::uint8_t Reserved0[4];
    std::uint16_t ProcedureCount;
    const EngineProcedure* Procedures;
    void* Data; // The first argument of each procedure.
    std::uint8_t Reserved24[24];
    const EngineServiceTable* Services;
};
static_assert(offsetof(DriverLinkRecord, ProcedureCount) == 4);
static_assert(offsetof(DriverLinkRecord, Procedures) == 8);
static_assert(offsetof(DriverLinkRecord, Data) == 16);
static_assert(offsetof(DriverLinkRecord, Services) == 48);

struct DriverDataBlock
{
    std::uint32_t ChannelMask;
    std::uint32_t Reserved4;
    const DriverLinkRecord* LowerDriver;
    std::uint32_t LastError;
    std::uint8_t Reserved20[12];
};
static_assert(offsetof(DriverDataBlock, LowerDriver) == 8);
static_assert(offsetof(DriverDataBlock, LastError) == 16);
static_assert(sizeof(DriverDataBlock) == 32);

struct DriverOpenRecord
{
    std::uint8_t Reserved0[8];
    const DriverLinkRecord* LowerDriver;
    std::uint32_t ChannelMask;
    std::uint8_t Reserved20[20];
    void* PlexkitArgument;
};
static_assert(offsetof(DriverOpenRecord, LowerDriver) == 8);
static_assert(offsetof(DriverOpenRecord, ChannelMask) == 16);
static_assert(offsetof(DriverOpenRecord, PlexkitArgument) == 40);
static_assert(sizeof(DriverOpenRecord) == 48);

enum class InformationClass : std::uint32_t
{
    // Asked of this driver.
    LastError = 0,
    Ignored = 32, // Succeeds, and has nothing to report.

    // Asked of the lower driver.
    WriteHook = 10,
    OpenChannel = 33,
    QueuedWriteOffer = 86,
    QueuedWriteRegistration = 92,
};

struct InformationRequest
{
    InformationClass Class;
    std::uint32_t Reserved4;
    void* Buffer;
    std::uint32_t Length;
    std::uint32_t BytesReturned;
};
static_assert(offsetof(InformationRequest, Buffer) == 8);
static_assert(offsetof(InformationRequest, Length) == 16);
static_assert(offsetof(InformationRequest, BytesReturned) == 20);
static_assert(sizeof(InformationRequest) == 24);

struct DriverInfoRequest
{
    void* Buffer;
    std::uint16_t Length;
};
static_assert(offsetof(DriverInfoRequest, Length) == 8);
static_assert(sizeof(DriverInfoRequest) == 16);

// These two are written into a buffer of the engine's, at any alignment.
#pragma pack(push, 1)

struct ModuleInfoRecord
{
    std::uint16_t Length;
    std::uint8_t Reserved2;
    std::uint8_t Signature[3]; // Always 3, 1, 1.
    std::uint8_t Reserved6[30];
    std::uint32_t ChannelMask;
    std::uint16_t Zero;
    std::uint8_t Reserved42[6];
    std::uint16_t MaxDataSize;
};
static_assert(offsetof(ModuleInfoRecord, Signature) == 3);
static_assert(offsetof(ModuleInfoRecord, ChannelMask) == 36);
static_assert(offsetof(ModuleInfoRecord, Zero) == 40);
static_assert(offsetof(ModuleInfoRecord, MaxDataSize) == 48);
static_assert(sizeof(ModuleInfoRecord) == 50);

struct LastErrorRecord
{
    std::uint32_t Code;
    char Text[288];
};
static_assert(offsetof(LastErrorRecord, Text) == 4);
static_assert(sizeof(LastErrorRecord) == 292);

#pragma pack(pop)

// The buffers of the four requests to the lower driver.

struct OpenChannelRecord
{
    const char* Name;
    std::uint16_t Channel; // Out.
    std::uint8_t Reserved10[6];
};
static_assert(offsetof(OpenChannelRecord, Channel) == 8);
static_assert(sizeof(OpenChannelRecord) == 16);

using DataArrivalProcedure = ClientStatus (*)(void* context, std::uint16_t channel, const std::uint8_t* data,
                                              std::uint16_t length);

struct WriteHookRecord
{
    std::uint16_t Channel;
    std::uint8_t Reserved2[6];
    DriverDataBlock* Data;
    DataArrivalProcedure DataArrival;

    // Out.
    void* WriteContext;
    ClientStatus (*Reserve)(void* context, std::uint32_t length);
    ClientStatus (*Append)(void* context, const std::uint8_t* data, std::uint16_t length);
    ClientStatus (*Write)(void* context);
    ClientStatus (*AppendHeader)(void* context, std::uint16_t channel, std::uint16_t length);
    std::uint16_t MaxWriteSize;
    std::uint8_t Reserved66[14];
};
static_assert(offsetof(WriteHookRecord, Data) == 8);
static_assert(offsetof(WriteHookRecord, DataArrival) == 16);
static_assert(offsetof(WriteHookRecord, WriteContext) == 24);
static_assert(offsetof(WriteHookRecord, Reserve) == 32);
static_assert(offsetof(WriteHookRecord, Append) == 40);
static_assert(offsetof(WriteHookRecord, Write) == 48);
static_assert(offsetof(WriteHookRecord, AppendHeader) == 56);
static_assert(offsetof(WriteHookRecord, MaxWriteSize) == 64);
static_assert(sizeof(WriteHookRecord) == 80);

using QueuedWriteProcedure = ClientStatus (*)(std::uint32_t context, std::uint16_t channel, const std::uint8_t* data,
                                              std::uint16_t length, void* reserved, std::uint32_t flags);

struct QueuedWriteOfferRecord
{
    std::uint16_t Offered;
    std::uint8_t Reserved2[6];
    QueuedWriteProcedure QueuedWrite;
    std::uint8_t Reserved16[24];
};
static_assert(offsetof(QueuedWriteOfferRecord, QueuedWrite) == 8);
static_assert(sizeof(QueuedWriteOfferRecord) == 40);

struct QueuedWriteRegistrationRecord
{
    void* WriteContext;
    std::uint32_t Options[2];
};
static_assert(offsetof(QueuedWriteRegistrationRecord, Options) == 8);
static_assert(sizeof(QueuedWriteRegistrationRecord) == 16);
