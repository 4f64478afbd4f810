#pragma once

#include "base/Bytes.h"
#include "base/Sync.h"
#include "driver/engine/EngineRecords.h"

#include <atomic>
#include <cstdint>

class NimoController;
class NimoCryptSelector;
class NimoDynamicLinker;
class NimoIoReader;
class NimoIoWriter;
class NimoReaderMonitor;

// The object behind the engine's procedures: it opens the channel, owns the components from open to close, and is
// their only way to the engine. Failures are thrown, and the entry point turns them into a status.
class NimoDriver : public lumo::Object
{
public:
    // The one driver of the process, made on first use. The reference keeps it alive through a concurrent close.
    static lumo::RefPtr<NimoDriver> GetInstance();
    static void DropInstance() noexcept;
    static bool HasInstance() noexcept;

    NimoDriver();
    ~NimoDriver() override;

    // A failed open leaves nothing running. Close takes all its steps, and then throws the first failure.
    void Open(DriverDataBlock* data, DriverOpenRecord* open, std::uint16_t* size);
    void Close();

    void Info(const DriverDataBlock* data, DriverInfoRequest* request, std::uint16_t* size) const;
    static void QueryLastError(const DriverDataBlock* data, LastErrorRecord* record);
    static void QueryInformation(const DriverDataBlock* data, const InformationRequest* request, std::uint16_t* size);
    static void SetInformation(const DriverDataBlock* data, const InformationRequest* request, std::uint16_t* size);

    // Any engine thread, at any time: while the driver is not open these two do nothing.
    ClientStatus Poll() const;
    void OnDataArrival(std::uint16_t channel, const std::uint8_t* data, std::uint16_t length) const;

    // For the writer. Retry means that the engine is busy.
    bool IsQueuedWriteMode() const noexcept { return QueuedWrite != nullptr; }
    ClientStatus SendQueued(ByteSpan packet) const;
    ClientStatus SendClassic(ByteSpan packet) const;

    // Any thread. Each is null while the driver is not open; the selector also until it is created.
    lumo::RefPtr<NimoController> GetController() const;
    lumo::RefPtr<NimoIoWriter> GetWriter() const;
    lumo::RefPtr<NimoCryptSelector> GetCryptSelector() const;
    lumo::RefPtr<NimoReaderMonitor> GetReaderMonitor() const;

    // For the state machine. Returns the selector that exists already, if there is one.
    lumo::RefPtr<NimoCryptSelector> CreateCryptSelector();

    const lumo::RefPtr<NimoDynamicLinker>& GetLinker() const noexcept { return Linker; }
    bool IsCryptographicRedirectionEnabled() const noexcept { return CryptographicRedirection; }

private:
    // Most of them hold a reference to the driver in turn; dropping them at close breaks those cycles.
    struct Components
    {
        lumo::RefPtr<NimoIoReader> Reader;
        lumo::RefPtr<NimoIoWriter> Writer;
        lumo::RefPtr<NimoReaderMonitor> Monitor;
        lumo::RefPtr<NimoController> Controller;
        lumo::RefPtr<NimoCryptSelector> CryptSelector;
    };

    template <class Component>
    lumo::RefPtr<Component> Get(lumo::RefPtr<Component> Components::*component) const;
    Components Exchange(Components components);

    void OpenVirtualChannel(DriverDataBlock& data, DriverOpenRecord& open, std::uint16_t& size);
    void RegisterQueuedWrite(const DriverDataBlock& data);
    void MakeComponents();
    void StartComponents();
    ClientStatus StopComponents() noexcept;
    ClientStatus Shutdown() noexcept;

    const lumo::RefPtr<NimoDynamicLinker> Linker;

    // Written by open, while no component runs.
    bool CryptographicRedirection = false;
    WriteHookRecord WriteHook{};
    QueuedWriteProcedure QueuedWrite = nullptr;
    std::uint16_t MaxDataSize = 0;
    std::atomic<std::uint16_t> Channel{0}; // Read by data arrival, which nothing orders with open.

    mutable lumo::CriticalSection ComponentLock; // Never held while a component runs.
    Components Running;
};
