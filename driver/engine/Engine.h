#pragma once

#include "driver/engine/EngineRecords.h"

#include <cstdint>

// What the driver calls in the engine and in the client's libraries. All of it runs inside open and close.

// Asks the engine for its library tables, which never have to be given back.
void BindEngineLibraries(const EngineServiceTable* services);

// The value from the engine's settings store.
int GetEngineSetting(const char* section, const char* key, int fallback);

// The driver needs nothing of plexkit, so neither a missing library nor a missing entry point is an error.
void LoadPlexkit(void* argument);
void UnloadPlexkit();

enum class LowerProcedure : std::uint16_t
{
    QueryInformation = 6,
    SetInformation = 7,
};

ClientStatus CallLowerDriverProcedure(const DriverDataBlock& data, LowerProcedure index, void* record,
                                      std::uint16_t* size);

// Queries or sets one information class of the lower driver. A refusal is thrown as ClientError.
template <class Record>
void AskLowerDriver(const DriverDataBlock& data, LowerProcedure index, InformationClass what, Record& record)
{
    InformationRequest request{what, 0, &record, sizeof(record), 0};
    std::uint16_t size = sizeof(request);
    if (const ClientStatus status = CallLowerDriverProcedure(data, index, &request, &size);
        status != ClientStatus::Success)
    {
        TRACE_ERROR("The lower driver refused information class " << static_cast<std::uint32_t>(what));
        throw ClientError(status);
    }
}
