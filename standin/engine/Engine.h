#pragma once

#include "base/Bytes.h"
#include "base/Win32.h"
#include "standin/Patience.h"
#include "standin/engine/Plexkit.h"
#include "standin/engine/Records.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin
{

enum class WriteOffer
{
    Queued,
    Classic,
    // Two offers that are none, and leave the driver with classic writes.
    FlagOnly,
    ProcedureOnly,
};

enum class WriteStep
{
    Queued,
    Reserve,
    AppendHeader,
    Append,
    Write,
};

// The driver library of this build.
std::wstring BuiltLibraryPath();

struct EngineOptions
{
    std::wstring Library = BuiltLibraryPath();
    WriteOffer Writes = WriteOffer::Queued;
    // "SmartCardCryptographicRedirection" in the settings store.
    std::optional<int> CryptographicRedirection = 1;
    std::uint16_t Channel = 5;
    std::uint16_t MaxWriteSize = 2048;
    bool Plexkit = true;
    // Whether the log for TakeCalls() is kept.
    bool Log = false;
    // Called as soon as the driver has installed its data callback, before its open returns and with no lock held: the
    // moment at which an engine may deliver what the server has sent already.
    std::function<void()> OnDataCallbackInstalled = nullptr;
};

// The session engine of the client, with the lower driver that a channel driver writes to. Its callbacks have no
// context to find it by, so there is one at a time.
//
// One thread loads, opens, closes and frees; any thread may do the rest. What the driver does wrong in a callback
// cannot be thrown at it, and is kept for TakeFaults().
class Engine
{
public:
    explicit Engine(EngineOptions options = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // May be changed while the library is not open; Library and Plexkit count at Load().
    EngineOptions Options;

    // Maps the library and calls its entry point.
    void Load();
    // Loads if need be. Open() throws when the driver fails.
    host::Status TryOpen();
    void Open();
    host::Status Poll();
    host::Status Close();
    // Closes if need be, unloads and frees the library. A pool callback may keep it mapped for a while.
    void Free();
    bool IsMapped() const;
    void WaitUntilUnmapped() const;

    // Polls every millisecond until StopPolling() or Free(). Classic writes and refused packets need polls.
    void StartPolling();
    void StopPolling();

    // Hands the driver a packet from the server; it is lost if the driver has not installed its callback.
    void Deliver(ByteSpan packet);
    void Deliver(ByteSpan packet, std::uint16_t channel);
    // Gets every packet that the driver has written, on the thread that wrote it.
    void SetReceiver(std::function<void(ByteSpan)> receiver);

    // Asked before each step of a write, with no lock held. Anything but 0 is the step's result, and the packet is
    // not sent.
    using WritePolicy = std::function<host::Status(WriteStep)>;
    void SetWritePolicy(WritePolicy policy);
    void RefuseWrites(host::Status code = host::kEngineBusy);
    void AcceptWrites();

    // The lower driver answers that class with this code from now on; 0 makes it work again.
    void FailInformation(host::InformationClass informationClass, host::Status code);

    // The driver's calls so far, such as "table QVRMEM", "setting", "InitPlexkit", "query 33", "set 10", "queued 12",
    // "reserve 16", "header 12", "append 12" and "write"; for writes the number is the length.
    std::vector<std::string> TakeCalls();
    std::vector<std::string> TakeFaults();

    // For calls that no well-behaved engine makes. The records are valid from Load() on.
    host::Procedures Procedures{};
    host::Link Link{};
    host::Link LowerLink{};
    host::OpenRecord OpenRecord{};
    host::Status TryOpen(void* data, host::OpenRecord* record, std::uint16_t* size);

private:
    struct Callbacks;

    static inline std::atomic<Engine*> Current;

    static const PlexkitObserver& GetPlexkitObserver();
    void ResetRecords();

    host::Status OnInformation(bool isQuery, void* data, host::InformationRequest* request, const std::uint16_t* size);
    host::Status AnswerInformation(bool isQuery, void* data, host::InformationRequest* request,
                                   const std::uint16_t* size);
    void OnOpenChannel(host::OpenChannel& record);
    void OnWriteHook(host::WriteHook& record);
    void OnQueuedWriteOffer(host::QueuedWriteOffer& record);
    void OnQueuedWriteChoice(const host::QueuedWriteChoice& record);
    host::Status OnWrite(WriteStep step, bool rightAddress, std::size_t length, const std::uint8_t* data);
    void TakeWriteStep(WriteStep step, std::size_t length, const std::uint8_t* data);

    // These two need Lock.
    void NoteCall(const char* name, std::optional<std::size_t> number = {});
    bool Require(bool condition, const char* fault);

    HMODULE Library = nullptr;
    HMODULE Plexkit = nullptr;

    std::thread Poller;
    std::atomic<bool> Polling = false;

    // Held while the driver takes a packet, so that its code cannot be freed meanwhile.
    std::mutex DeliveryLock;
    host::DataArrival OnData = nullptr;
    void* OnDataContext = nullptr;

    std::atomic<int> Writers = 0;

    // Guards all that follows.
    std::mutex Lock;
    bool IsOpen = false;
    bool QueuedWritesChosen = false;
    WriteStep NextClassicStep = WriteStep::Reserve;
    Bytes ClassicPacket;
    std::shared_ptr<const WritePolicy> Policy;
    std::function<void(ByteSpan)> Receiver;
    std::map<std::uint32_t, host::Status> InformationFailures;
    std::vector<std::string> Calls;
    std::vector<std::string> Faults;
};

} // namespace standin
