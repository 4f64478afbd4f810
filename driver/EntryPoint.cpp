// The library's only export, and the procedures that it hands to the engine.

#include "driver/Driver.h"
#include "driver/engine/Engine.h"
#include "protocol/wire/RequestBudget.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

// Declared ahead of its definition because the procedure table, which stands before that, lists it
// as the first entry.
extern "C" ClientStatus Load(DriverLinkRecord* link) noexcept;

namespace
{

DriverDataBlock DataBlock;
// Set by Load and read by DriverOpen, so the engine has to call Load first.
const EngineServiceTable* Services = nullptr;

ClientStatus NimoDriverOpen(DriverDataBlock* data, DriverOpenRecord* open, std::uint16_t* size) noexcept
{
    return Guarded("Open", [&] { NimoDriver::GetInstance()->Open(data, open, size); });
}

ClientStatus NimoDriverClose() noexcept
{
    // The status is kept while the instance is dropped, which happens even after a failed close.
    // The next open then gets a new driver from GetInstance.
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
    // Two results are kept apart: what the flush returned, and whether the call threw. If it
    // threw, this one is still Success, so the status from the guard is returned instead.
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

// Only empties the link record that Load filled; stopping the driver is the work of DriverClose.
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
    // Both libraries are prepared before the driver opens, and a failure returns with the data
    // block untouched. The two pointers are checked in here because the lines after the guard
    // dereference them; the size is left to the check in NimoDriver::Open.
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
    // Stored after the open, since opening the channel clears the whole data block and works out
    // the mask only then: channel 5 gives 1 << 5, which is 32. DriverInfo later reports the mask
    // from this block.
    data->ChannelMask = open->ChannelMask;
    return status;
}

ClientStatus DriverClose(DriverDataBlock* /*data*/, void* /*record*/, std::uint16_t* /*size*/) noexcept
{
    // The driver stops its threads before Plexkit is unloaded. The unload happens even if the
    // close failed, and the engine still gets the status of the close.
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
    // A null request also takes this way, so that the driver's own argument check answers it.
    if (!request || request->Class != InformationClass::LastError)
    {
        return NimoDriverQueryInformation(data, request, size);
    }
    // The length is checked before the buffer is written, since the record is filled in place.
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

// Each request holds its charge until it is answered or dropped, and whatever holds a request keeps the library loaded.
// So when the library is freed after a close, nothing may be charged any more: a charge that is left outlived its
// request, and every later session in this image would have that much less room. Tracing has ended by then, so a
// debugger is told.
void ReportChargesLeftBehind() noexcept
{
    std::size_t held = RequestBudget::GetHeldBytes();
    // While a driver exists, its requests may rightly hold charges. HasInstance only looks,
    // whereas GetInstance would make a new driver during the unload.
    if (held == 0 || NimoDriver::HasInstance())
    {
        return;
    }
    constexpr std::wstring_view kText = L" bytes of the request budget were never given back\n";
    // Room for the prefix of 6 characters and the 20 digits of the largest 64-bit count, 26 of the
    // 32. What is left stays zero and ends the string.
    std::array<wchar_t, 32 + kText.size()> text{};
    std::size_t digits = 0;
    std::array<wchar_t, 24> reversed{};
    // Digits come out lowest first, so 4096 is stored as 6, 9, 0, 4 and turned round by the
    // reverse copy below.
    do
    {
        reversed[digits++] = static_cast<wchar_t>(L'0' + held % 10);
        held /= 10;
    } while (held != 0);
    const std::wstring_view prefix = L"Nimo: ";
    auto out = std::copy(prefix.begin(), prefix.end(), text.begin());
    out = std::reverse_copy(reversed.begin(), reversed.begin() + static_cast<std::ptrdiff_t>(digits), out);
    std::copy(kText.begin(), kText.end(), out);
    OutputDebugStringW(text.data());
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

// Hands over pointers and keeps the service table, nothing more: no driver is made until the
// engine calls one of the procedures. What the link points at is static, so it stays valid for as
// long as the library is loaded.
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

// The last argument is non-null when the whole process ends. Its other threads are gone by then
// and may have left locks held, such as the one that HasInstance takes, so the cleanup runs only
// when the library alone is freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, void* processEnding)
{
    // A registration that outlived the library would leave the system with a callback into unmapped code.
    if (reason == DLL_PROCESS_DETACH && !processEnding)
    {
        lumo::trace::Unregister();
        ReportChargesLeftBehind();
    }
    return TRUE;
}
