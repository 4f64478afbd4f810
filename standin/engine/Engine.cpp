/*
 * Runs a driver library through its life: map it, call its Load, open, poll, close, unload and
 * free it. Load() fills Link and copies the driver's procedure table, through which the later
 * calls go. Free() undoes the steps in an order that leaves no thread inside code about to be
 * unmapped. Packets for the driver go through Deliver() under DeliveryLock, while Lock guards the
 * session's state, the policies and the logs. Neither a driver procedure nor the poller's join is
 * called with Lock held, because the driver's callbacks take it.
 */
#include "standin/engine/Engine.h"

#include <stdexcept>
#include <utility>

namespace standin
{
namespace
{

HMODULE Map(const std::wstring& path)
{
    const HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
    {
        // Read before the message is built, since later calls may overwrite the thread's last
        // error.
        const DWORD error = GetLastError();
        throw std::runtime_error("Cannot load " + std::string(path.begin(), path.end()) + ": error " +
                                 std::to_string(error));
    }
    return module;
}

template <class Function>
Function Export(HMODULE module, const char* name)
{
    const auto address = GetProcAddress(module, name);
    if (!address)
    {
        throw std::runtime_error(std::string("The library does not export ") + name);
    }
    // The detour through void (*)() avoids the compiler's warning about casts between unlike
    // function types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

} // namespace

std::wstring BuiltLibraryPath()
{
    return L"" NIMO_LIBRARY_PATH;
}

Engine::Engine(EngineOptions options) : Options(std::move(options))
{
    // Claims the single slot atomically. When this throws, the destructor does not run, so the
    // first engine keeps its place.
    if (Engine* none = nullptr; !Current.compare_exchange_strong(none, this))
    {
        throw std::logic_error("There is an engine already");
    }
}

Engine::~Engine()
{
    // Must come before Current is cleared: closing and unloading may still call back, and a
    // callback that finds no engine aborts the process.
    Free();
    Current = nullptr;
}

void Engine::Load()
{
    if (Library)
    {
        throw std::logic_error("The library is loaded already");
    }
    // Plexkit lies outside the loader's search path: the driver finds it by name only while it is mapped.
    if (Options.Plexkit && !Plexkit)
    {
        Plexkit = Map(L"" NIMO_PLEXKIT_PATH);
        // The observer is in place before the driver is mapped, so that no call the driver makes
        // to Plexkit is missed.
        Export<void (*)(const PlexkitObserver*)>(Plexkit, "SetPlexkitObserver")(&GetPlexkitObserver());
    }

    ResetRecords();
    Library = Map(Options.Library);
    // A failure here leaves the library mapped but Procedures empty. Free() then skips Unload and
    // still releases the module.
    if (Export<decltype(Procedures.Load)>(Library, "Load")(&Link) != host::kSuccess || Link.ProcedureCount != 8 ||
        !Link.Table || !Link.Data)
    {
        throw std::runtime_error("Load did not fill the link record");
    }
    Procedures = *Link.Table;
}

host::Status Engine::TryOpen()
{
    if (!Library)
    {
        Load();
    }
    std::uint16_t size = 0;
    const host::Status status = TryOpen(Link.Data, &OpenRecord, &size);

    // Taken only after the open has returned, because the callbacks made during it need this lock.
    // The size is checked only for an open that succeeded.
    const std::lock_guard lock(Lock);
    Require(status != host::kSuccess || size == sizeof(OpenRecord), "Open did not report the size of its record");
    return status;
}

host::Status Engine::TryOpen(void* data, host::OpenRecord* record, std::uint16_t* size)
{
    {
        const std::lock_guard lock(Lock);
        // A session that was never closed may go on writing in its own way until this open has stopped it.
        QueuedWritesChosen = QueuedWritesChosen && IsOpen;
        // Set before the driver runs, as NoteCall() counts calls made while this is false as
        // faults. It stays set after a failed open, so that Free() closes that one too.
        IsOpen = true;
    }
    return Procedures.Open(data, record, size);
}

void Engine::Open()
{
    if (const host::Status status = TryOpen(); status != host::kSuccess)
    {
        throw std::runtime_error("The driver's open failed with " + std::to_string(status));
    }
}

host::Status Engine::Poll()
{
    return Procedures.Poll(Link.Data, nullptr, nullptr);
}

host::Status Engine::Close()
{
    // IsOpen is still true here, so what the driver writes while closing is accepted. After the
    // reset below it is a fault.
    const host::Status status = Procedures.Close(Link.Data, nullptr, nullptr);

    const std::lock_guard lock(Lock);
    IsOpen = false;
    return status;
}

void Engine::Free()
{
    // Only this thread changes IsOpen. A failed open is closed too.
    if (IsOpen)
    {
        const host::Status status = Close();
        const std::lock_guard lock(Lock);
        Require(status == host::kSuccess, "Close failed");
    }
    // The poller must be joined before Unload, or it could call Poll in a library that is gone.
    StopPolling();
    {
        // Waits for a delivery in progress to leave the driver. Later ones find no callback and
        // are dropped.
        const std::lock_guard lock(DeliveryLock);
        OnData = nullptr;
    }
    if (Procedures.Unload)
    {
        const host::Status status = Procedures.Unload(Link.Data, &Link);
        // Emptied so that a second Free() does not unload again.
        Procedures = {};
        const std::lock_guard lock(Lock);
        Require(status == host::kSuccess && Link.ProcedureCount == 0 && !Link.Table && !Link.Data,
                "Unload did not clear the link record");
    }
    if (Library)
    {
        FreeLibrary(std::exchange(Library, nullptr));
    }
    if (Plexkit)
    {
        FreeLibrary(std::exchange(Plexkit, nullptr));
        // The handle is null only when no reference is left, so one that the driver still holds
        // shows up here.
        const bool gone = !GetModuleHandleW(L"plexkit.dll");
        const std::lock_guard lock(Lock);
        Require(gone, "The driver did not free plexkit.dll");
    }
}

bool Engine::IsMapped() const
{
    return GetModuleHandleW(Options.Library.c_str()) != nullptr;
}

void Engine::WaitUntilUnmapped() const
{
    // The loader has nothing to wait on.
    const auto deadline = Patience::Deadline();
    while (IsMapped())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            Patience::Spend("Engine::WaitUntilUnmapped");
            throw std::runtime_error("The library stays mapped after it was freed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Engine::StartPolling()
{
    if (!Polling.exchange(true))
    {
        Poller = std::thread([this] {
            while (Polling)
            {
                Poll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
}

void Engine::StopPolling()
{
    // Only the call that clears the flag joins, since a thread can be joined just once.
    if (Polling.exchange(false))
    {
        Poller.join();
    }
}

void Engine::Deliver(ByteSpan packet)
{
    Deliver(packet, Options.Channel);
}

void Engine::Deliver(ByteSpan packet, std::uint16_t channel)
{
    // The callback takes a 16-bit length: 65536 bytes would be announced as 0.
    if (packet.size() > UINT16_MAX)
    {
        throw std::logic_error("A packet has at most 65535 bytes");
    }
    // A copy that ends with the call and with the packet's last byte, where a sanitizer sees any read beyond either.
    const Bytes copy(packet.begin(), packet.end());

    const std::lock_guard lock(DeliveryLock);
    if (OnData)
    {
        OnData(OnDataContext, channel, copy.data(), static_cast<std::uint16_t>(copy.size()));
    }
}

void Engine::SetReceiver(std::function<void(ByteSpan)> receiver)
{
    const std::lock_guard lock(Lock);
    Receiver = std::move(receiver);
}

void Engine::SetWritePolicy(WritePolicy policy)
{
    const std::lock_guard lock(Lock);
    // Shared, so that OnWrite() can keep the policy alive while it runs unlocked, even if another
    // thread replaces it meanwhile. An empty function becomes null, which accepts every step.
    Policy = policy ? std::make_shared<const WritePolicy>(std::move(policy)) : nullptr;
}

void Engine::RefuseWrites(host::Status code)
{
    SetWritePolicy([code](WriteStep) { return code; });
}

void Engine::AcceptWrites()
{
    SetWritePolicy(nullptr);
}

void Engine::FailInformation(host::InformationClass informationClass, host::Status code)
{
    const std::lock_guard lock(Lock);
    InformationFailures[informationClass] = code;
}

std::vector<std::string> Engine::TakeCalls()
{
    const std::lock_guard lock(Lock);
    return std::exchange(Calls, {});
}

std::vector<std::string> Engine::TakeFaults()
{
    const std::lock_guard lock(Lock);
    return std::exchange(Faults, {});
}

} // namespace standin
