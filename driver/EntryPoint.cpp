// The library's only export, and the procedures that it hands to the engine.

#include "driver/Driver.h"
#include "driver/engine/Engine.h"

#include <iterator>

extern "C" ClientStatus Load(DriverLinkRecord* link) noexcept;

namespace
{

DriverDataBlock DataBlock;
const EngineServiceTable* Services = nullptr;

ClientStatus NimoDriverOpen(DriverDataBlock* data, DriverOpenRecord* open, std::uint16_t* size) noexcept
{
    return Guarded("Open", [&] { NimoDriver::GetInstance()->Open(data, open, size); });
}

ClientStatus NimoDriverClose() noexcept
{
    const ClientStatus status = Guarded("Close", [] { NimoDriver::GetInstance()->Close(); });
    NimoDriver::DropInstance();
    return status;
}

ClientStatus NimoDriverInfo(DriverDataBlock* data, DriverInfoRequest* request, std::uint16_t* size) noexcept
{
    return Guarded("Info", [&] { NimoDriver::GetInstance()->Info(data, request, size); });
}

ClientStatus NimoDriverPoll() noexcept
{
    ClientStatus flushed = ClientStatus::Success;
    const ClientStatus status = Guarded("Poll", [&] { flushed = NimoDriver::GetInstance()->Poll(); });
    return status == ClientStatus::Success ? flushed : status;
}

ClientStatus NimoDriverQueryLastError(DriverDataBlock* data, LastErrorRecord* record) noexcept
{
    return Guarded("QueryLastError", [&] { NimoDriver::QueryLastError(data, record); });
}

ClientStatus NimoDriverQueryInformation(DriverDataBlock* data, InformationRequest* request,
                                        std::uint16_t* size) noexcept
{
    return Guarded("QueryInformation", [&] { NimoDriver::QueryInformation(data, request, size); });
}

ClientStatus NimoDriverSetInformation(DriverDataBlock* data, InformationRequest* request, std::uint16_t* size) noexcept
{
    return Guarded("SetInformation", [&] { NimoDriver::SetInformation(data, request, size); });
}

ClientStatus DriverUnload(DriverDataBlock* /*data*/, DriverLinkRecord* link) noexcept
{
    if (!link)
    {
        return ClientStatus::InvalidParameter;
    }
    link->ProcedureCount = 0;
    link->Procedures = nullptr;
    link->Data = nullptr;
    return ClientStatus::Success;
}

ClientStatus DriverOpen(DriverDataBlock* data, DriverOpenRecord* open, std::uint16_t* size) noexcept
{
    const ClientStatus prepared = Guarded("Open", [&] {
        RequireArguments(data, open);
        BindEngineLibraries(Services);
        LoadPlexkit(open->PlexkitArgument);
    });
    if (prepared != ClientStatus::Success)
    {
        return prepared;
    }

    *data = {};
    data->LowerDriver = open->LowerDriver;
    const ClientStatus status = NimoDriverOpen(data, open, size);
    data->ChannelMask = open->ChannelMask;
    return status;
}

ClientStatus DriverClose(DriverDataBlock* /*data*/, void* /*record*/, std::uint16_t* /*size*/) noexcept
{
    const ClientStatus status = NimoDriverClose();
    UnloadPlexkit();
    return status;
}

ClientStatus DriverInfo(DriverDataBlock* data, DriverInfoRequest* request, std::uint16_t* size) noexcept
{
    return NimoDriverInfo(data, request, size);
}

ClientStatus DriverPoll(DriverDataBlock* /*data*/, void* /*record*/, std::uint16_t* /*size*/) noexcept
{
    return NimoDriverPoll();
}

ClientStatus DriverQueryInformation(DriverDataBlock* data, InformationRequest* request, std::uint16_t* size) noexcept
{
    if (!request || request->Class != InformationClass::LastError)
    {
        return NimoDriverQueryInformation(data, request, size);
    }
    if (request->Length < sizeof(LastErrorRecord))
    {
        return ClientStatus::BufferTooSmall;
    }
    const ClientStatus status = NimoDriverQueryLastError(data, static_cast<LastErrorRecord*>(request->Buffer));
    request->BytesReturned = sizeof(LastErrorRecord);
    return status;
}

ClientStatus DriverSetInformation(DriverDataBlock* data, InformationRequest* request, std::uint16_t* size) noexcept
{
    return NimoDriverSetInformation(data, request, size);
}

// The engine calls these by their position.
const EngineProcedure kProcedures[] = {
    reinterpret_cast<EngineProcedure>(Load),
    reinterpret_cast<EngineProcedure>(DriverUnload),
    reinterpret_cast<EngineProcedure>(DriverOpen),
    reinterpret_cast<EngineProcedure>(DriverClose),
    reinterpret_cast<EngineProcedure>(DriverInfo),
    reinterpret_cast<EngineProcedure>(DriverPoll),
    reinterpret_cast<EngineProcedure>(DriverQueryInformation),
    reinterpret_cast<EngineProcedure>(DriverSetInformation),
};

} // namespace

extern "C" ClientStatus Load(DriverLinkRecord* link) noexcept
{
    if (!link)
    {
        return ClientStatus::InvalidParameter;
    }
    link->ProcedureCount = std::size(kProcedures);
    link->Procedures = kProcedures;
    link->Data = &DataBlock;
    Services = link->Services;
    return ClientStatus::Success;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, void* processEnding)
{
    // A registration that outlived the library would leave the system with a callback into unmapped code.
    if (reason == DLL_PROCESS_DETACH && !processEnding)
    {
        lumo::trace::Unregister();
    }
    return TRUE;
}
