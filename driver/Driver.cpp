#include "driver/Driver.h"

#include "crypto/CryptSelector.h"
#include "driver/DynamicLinker.h"
#include "driver/ReaderMonitor.h"
#include "driver/channel/IoReader.h"
#include "driver/channel/IoWriter.h"
#include "driver/controller/Controller.h"
#include "driver/engine/Engine.h"

#include <winscard.h>

#include <limits>

namespace
{

// What the engine puts before each packet of a classic write.
constexpr std::uint32_t kChannelHeaderSize = 4;

lumo::CriticalSection InstanceLock;
lumo::RefPtr<NimoDriver> Instance;

ClientStatus NimoDriverDataArrival(void* /*context*/, std::uint16_t channel, const std::uint8_t* data,
                                   std::uint16_t length) noexcept
{
    // The engine has no use for a failure: the packet is lost, and the trace says why.
    Guarded("Data arrival", [&] { NimoDriver::GetInstance()->OnDataArrival(channel, data, length); });
    return ClientStatus::Success;
}

void ProbeSmartCardService()
{
    SCARDCONTEXT context = 0;
    LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result == SCARD_S_SUCCESS && context != 0)
    {
        result = SCardReleaseContext(context);
    }
    if (result != SCARD_S_SUCCESS)
    {
        TRACE_ERROR("The smart-card service is not available: " << lumo::Hex(result));
        throw ClientError(ClientStatus::NoSmartCardService);
    }
}

} // namespace

lumo::RefPtr<NimoDriver> NimoDriver::GetInstance()
{
    lumo::CriticalSectionLock lock(InstanceLock);
    if (!Instance)
    {
        Instance = lumo::MakeRef<NimoDriver>();
    }
    return Instance;
}

bool NimoDriver::HasInstance() noexcept
{
    lumo::CriticalSectionLock lock(InstanceLock);
    return static_cast<bool>(Instance);
}

void NimoDriver::DropInstance() noexcept
{
    lumo::CriticalSectionLock lock(InstanceLock);
    Instance = nullptr;
}

NimoDriver::NimoDriver() : Linker(lumo::MakeRef<NimoDynamicLinker>()) {}

NimoDriver::~NimoDriver() = default;

void NimoDriver::Open(DriverDataBlock* data, DriverOpenRecord* open, std::uint16_t* size)
{
    RequireArguments(data, open, size);

    // If the last open was never closed, its threads must end before their objects are replaced.
    StopComponents();

    lumo::trace::Register();
    lumo::trace::SetPrefix("Nimo:");
    try
    {
        // At once: the callback of an earlier open may still deliver, and its packets would find only stopped ones.
        MakeComponents();
        ProbeSmartCardService();
        CryptographicRedirection = GetEngineSetting("RVClient", "SmartCardCryptographicRedirection", 0) != 0;
        OpenVirtualChannel(*data, *open, *size);
        StartComponents();
    }
    catch (const std::exception&)
    {
        // Traced here, since the rollback ends the tracing.
        const ClientStatus status = StatusOfCurrentException("Opening the driver");
        Shutdown();
        throw ClientError(status);
    }
    TRACE_INFO("Open on channel " << Channel << ", queued writes: " << IsQueuedWriteMode()
                                  << ", cryptographic redirection: " << CryptographicRedirection);
}

void NimoDriver::OpenVirtualChannel(DriverDataBlock& data, DriverOpenRecord& open, std::uint16_t& size)
{
    data = {};
    data.LowerDriver = open.LowerDriver;
    size = sizeof(open);
    open.ChannelMask = 0;

    OpenChannelRecord opened{"QVRSCRD", 0, {}};
    AskLowerDriver(data, LowerProcedure::QueryInformation, InformationClass::OpenChannel, opened);
    Channel = opened.Channel;
    if (opened.Channel < std::numeric_limits<decltype(open.ChannelMask)>::digits)
    {
        open.ChannelMask = 1U << opened.Channel;
    }

    WriteHook = {};
    WriteHook.Channel = opened.Channel;
    WriteHook.Data = &data;
    WriteHook.DataArrival = NimoDriverDataArrival;
    AskLowerDriver(data, LowerProcedure::SetInformation, InformationClass::WriteHook, WriteHook);
    MaxDataSize = static_cast<std::uint16_t>(WriteHook.MaxWriteSize - 1);

    // Classic writes work with every engine, so a failure here does not fail the open.
    QueuedWrite = nullptr;
    Guarded("Registering for queued writes", [&] { RegisterQueuedWrite(data); });
}

void NimoDriver::RegisterQueuedWrite(const DriverDataBlock& data)
{
    QueuedWriteOfferRecord offer{};
    AskLowerDriver(data, LowerProcedure::QueryInformation, InformationClass::QueuedWriteOffer, offer);
    if (offer.Offered != 0 && offer.QueuedWrite)
    {
        QueuedWriteRegistrationRecord registration{WriteHook.WriteContext, {1, 1}};
        AskLowerDriver(data, LowerProcedure::SetInformation, InformationClass::QueuedWriteRegistration, registration);
        QueuedWrite = offer.QueuedWrite;
    }
}

// A stopped controller cannot be started again, so each open gets one of its own. They are there before the channel
// is open, since the engine may deliver from then on: the reader holds what comes until it starts.
void NimoDriver::MakeComponents()
{
    Exchange({lumo::MakeRef<NimoIoReader>(*this), lumo::MakeRef<NimoIoWriter>(*this),
              lumo::MakeRef<NimoReaderMonitor>(*this), lumo::MakeRef<NimoController>(*this), nullptr});
}

void NimoDriver::StartComponents()
{
    Components components;
    {
        lumo::CriticalSectionLock lock(ComponentLock);
        components = Running;
    }
    Linker->Load();
    components.Controller->Start();
    components.Reader->Start();
    components.Writer->Start();
    components.Monitor->Start();
}

void NimoDriver::Close()
{
    TRACE_INFO("Closing");
    if (const ClientStatus status = Shutdown(); status != ClientStatus::Success)
    {
        throw ClientError(status);
    }
}

ClientStatus NimoDriver::Shutdown() noexcept
{
    const ClientStatus status = StopComponents();
    Linker->Unload();
    Exchange({});
    lumo::trace::Unregister();
    return status;
}

// A step that was skipped would leave a thread running in a library that is about to be freed.
ClientStatus NimoDriver::StopComponents() noexcept
{
    ClientStatus firstFailure = ClientStatus::Success;
    const auto step = [&firstFailure](const char* operation, const auto& work) {
        const ClientStatus status = Guarded(operation, work);
        if (firstFailure == ClientStatus::Success)
        {
            firstFailure = status;
        }
    };
    const auto stop = [&step](const char* operation, const auto& component) {
        if (component)
        {
            step(operation, [&] { component->Stop(); });
        }
    };

    // The controller goes first: that releases a dispatcher that waits for it, and no selector is created afterwards.
    // By then the dispatcher must take no further packet, or a queued crypto request could still cost a PIN try.
    if (const auto reader = Get(&Components::Reader))
    {
        step("Stopping the dispatcher", [&] { reader->StopDispatching(); });
    }
    stop("Stopping the controller", GetController());
    stop("Stopping the reader", Get(&Components::Reader));
    stop("Stopping the writer", GetWriter());
    stop("Stopping the monitor", GetReaderMonitor());
    stop("Stopping the crypto selector", GetCryptSelector());
    return firstFailure;
}

void NimoDriver::Info(const DriverDataBlock* data, DriverInfoRequest* request, std::uint16_t* size) const
{
    RequireArguments(data, request, size);
    *size = sizeof(*request);
    if (std::exchange(request->Length, sizeof(ModuleInfoRecord)) < sizeof(ModuleInfoRecord))
    {
        throw ClientError(ClientStatus::BufferTooSmall);
    }

    auto* record = static_cast<ModuleInfoRecord*>(request->Buffer);
    RequireArguments(record);
    record->Length = sizeof(*record);
    record->Signature[0] = 3;
    record->Signature[1] = 1;
    record->Signature[2] = 1;
    record->ChannelMask = data->ChannelMask;
    record->Zero = 0;
    record->MaxDataSize = MaxDataSize;
}

void NimoDriver::QueryLastError(const DriverDataBlock* data, LastErrorRecord* record)
{
    RequireArguments(data, record);
    record->Code = data->LastError;
    record->Text[0] = '\0';
}

void NimoDriver::QueryInformation(const DriverDataBlock* data, const InformationRequest* request, std::uint16_t* size)
{
    RequireArguments(data, request, size);
    *size = sizeof(*request);
    if (request->Class != InformationClass::Ignored)
    {
        throw ClientError(ClientStatus::InvalidParameter);
    }
}

void NimoDriver::SetInformation(const DriverDataBlock* data, const InformationRequest* request, std::uint16_t* size)
{
    RequireArguments(data, request, size);
    *size = sizeof(*request);
}

ClientStatus NimoDriver::Poll() const
{
    const auto writer = GetWriter();
    return writer ? writer->Flush() : ClientStatus::Success;
}

void NimoDriver::OnDataArrival(std::uint16_t channel, const std::uint8_t* data, std::uint16_t length) const
{
    const auto reader = Get(&Components::Reader);
    if (!reader || channel != Channel)
    {
        return;
    }
    if (length > 0)
    {
        RequireArguments(data);
    }
    reader->Push(ByteSpan(data, length));
}

ClientStatus NimoDriver::SendQueued(ByteSpan packet) const
{
    // This call alone takes the lower half of the write context.
    const auto context = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(WriteHook.WriteContext));
    const ClientStatus status =
        QueuedWrite(context, Channel, packet.data(), static_cast<std::uint16_t>(packet.size()), nullptr, 1);
    const bool busy = status == ClientStatus::NoWriteBuffer || status == ClientStatus::WriteQueueFull;
    return busy ? ClientStatus::Retry : status;
}

ClientStatus NimoDriver::SendClassic(ByteSpan packet) const
{
    void* const context = WriteHook.WriteContext;
    const auto length = static_cast<std::uint16_t>(packet.size());
    if (WriteHook.Reserve(context, length + kChannelHeaderSize) != ClientStatus::Success)
    {
        return ClientStatus::Retry;
    }

    ClientStatus status = WriteHook.AppendHeader(context, Channel, length);
    if (status == ClientStatus::Success)
    {
        status = WriteHook.Append(context, packet.data(), length);
    }
    return status == ClientStatus::Success ? WriteHook.Write(context) : status;
}

lumo::RefPtr<NimoController> NimoDriver::GetController() const
{
    return Get(&Components::Controller);
}

lumo::RefPtr<NimoIoWriter> NimoDriver::GetWriter() const
{
    return Get(&Components::Writer);
}

lumo::RefPtr<NimoCryptSelector> NimoDriver::GetCryptSelector() const
{
    return Get(&Components::CryptSelector);
}

lumo::RefPtr<NimoReaderMonitor> NimoDriver::GetReaderMonitor() const
{
    return Get(&Components::Monitor);
}

lumo::RefPtr<NimoCryptSelector> NimoDriver::CreateCryptSelector()
{
    auto selector = GetCryptSelector();
    if (!selector)
    {
        selector = lumo::MakeRef<NimoCryptSelector>(*this);
        lumo::CriticalSectionLock lock(ComponentLock);
        Running.CryptSelector = selector;
    }
    return selector;
}

template <class Component>
lumo::RefPtr<Component> NimoDriver::Get(lumo::RefPtr<Component> Components::*component) const
{
    lumo::CriticalSectionLock lock(ComponentLock);
    return Running.*component;
}

// The old components are returned, so that their destructors run outside the lock.
NimoDriver::Components NimoDriver::Exchange(Components components)
{
    lumo::CriticalSectionLock lock(ComponentLock);
    return std::exchange(Running, std::move(components));
}
