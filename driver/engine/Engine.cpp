#include "driver/engine/Engine.h"

#include "base/Ownership.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace
{

struct EngineLibrary
{
    const char* Module;
    const void* Table = nullptr;
};

EngineLibrary Libraries[] = {
    {"QVRMEM"},    {"QVRMODULE"}, {"QVRCLIB"},  {"QVRMOUSE"}, {"QVRTMR"}, {"QVRLOG"},
    {"QVRMEMINI"}, {"QVRKBD"},    {"QVROS"},    {"QVRWND"},   {"QVRENG"}, {"ZU.LIB.SUBLST"},
    {"QVRFILE"},   {"QVRPATH"},   {"QVRGRAPH"}, {"QVRSCA"},   {"QVRMMA"},
};

// No owner object: its destructor would call into the loader while this library is being unloaded.
HMODULE Plexkit = nullptr;
int (*DeinitPlexkit)() = nullptr;

// Null when the engine does not have the library.
const void* TableOf(std::string_view module)
{
    return std::find_if(std::begin(Libraries), std::end(Libraries),
                        [module](const EngineLibrary& library) { return library.Module == module; })
        ->Table;
}

} // namespace

void BindEngineLibraries(const EngineServiceTable* services)
{
    RequireArguments(services);
    for (EngineLibrary& library : Libraries)
    {
        services->BindLibrary(library.Module, nullptr, &library.Table);
    }
}

int GetEngineSetting(const char* section, const char* key, int fallback)
{
    const auto* store = static_cast<const SettingsStoreTable*>(TableOf("QVRMEMINI"));
    return store ? store->GetInteger(section, key, fallback) : fallback;
}

void LoadPlexkit(void* argument)
{
    // It is still there when the last open failed and was not followed by a close.
    lumo::UniqueModule earlier(Plexkit);

    lumo::UniqueModule plexkit(LoadLibraryW(L"plexkit.dll"));
    if (plexkit)
    {
        const auto init = lumo::GetExport<int (*)(const void*, void*)>(plexkit, "InitPlexkit");
        DeinitPlexkit = lumo::GetExport<int (*)()>(plexkit, "DeinitPlexkit");
        if (init)
        {
            init(TableOf("QVRENG"), argument);
        }
    }
    Plexkit = plexkit.Detach();
}

void UnloadPlexkit()
{
    if (const lumo::UniqueModule plexkit(std::exchange(Plexkit, nullptr)); plexkit)
    {
        if (const auto deinit = std::exchange(DeinitPlexkit, nullptr))
        {
            deinit();
        }
    }
}

ClientStatus CallLowerDriverProcedure(const DriverDataBlock& data, LowerProcedure index, void* record,
                                      std::uint16_t* size)
{
    const DriverLinkRecord* lower = data.LowerDriver;
    if (!lower)
    {
        return ClientStatus::InvalidParameter;
    }
    if (!lower->Procedures)
    {
        return ClientStatus::NoProcedureTable;
    }
    using Procedure = ClientStatus (*)(void*, void*, std::uint16_t*);
    return reinterpret_cast<Procedure>(lower->Procedures[static_cast<std::size_t>(index)])(lower->Data, record, size);
}
