// The engine as the driver meets it: the tables that it is given, the lower driver's information calls and the writes.

#include "standin/PlatformCall.h"
#include "standin/engine/Engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace standin
{
namespace
{

// Both halves are set: classic writes must bring all of it back, queued writes the lower half.
constexpr std::uint64_t kWriteContext = 0x0BAD'F00D'5EED'CAFE;
// Reserve counts these bytes as part of its length, whereas the header and append calls give the
// length of the data alone.
constexpr std::size_t kChannelHeaderSize = 4;

// Only the addresses of these matter.
char LowerData;
char PlexkitArgument;
// Handed out for "QVRENG" and expected back in InitPlexkit. The two tables are separate objects,
// so their addresses tell them apart.
void* const kEngineTable[8] = {};
void* const kOtherTable[8] = {};

// Looks at raw bytes, so padding that was left unset counts as well.
bool IsZero(const void* memory, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

} // namespace

// The plain functions that the driver is given.
struct Engine::Callbacks
{
    // Without an engine there is no fault list to write to and no result to give, so the process
    // ends with a message.
    static Engine& CurrentEngine()
    {
        Engine* engine = Current;
        if (!engine)
        {
            std::fputs("The driver called an engine that no longer exists\n", stderr);
            std::abort();
        }
        return *engine;
    }

    static host::Status GetLibraryTable(const char* module, void* reserved, const void** table)
    {
        const PlatformCall platform;
        static constexpr host::SettingsTable kSettings{{}, GetInt};
        Engine& engine = CurrentEngine();
        const std::lock_guard lock(engine.Lock);
        const std::string name = module;
        engine.NoteCall(("table " + name).c_str());
        // With wrong arguments *table is left alone, as the pointer may be null. The status is
        // success all the same, and the fault list tells of the mistake.
        if (engine.Require(!reserved && table, "Wrong arguments for a library table"))
        {
            const void* plainTable = name == "QVRENG" ? kEngineTable : kOtherTable;
            *table = name == "QVRMEMINI" ? &kSettings : plainTable;
        }
        return host::kSuccess;
    }

    static int GetInt(const char* section, const char* key, int fallback)
    {
        const PlatformCall platform;
        Engine& engine = CurrentEngine();
        const std::lock_guard lock(engine.Lock);
        engine.NoteCall("setting");
        engine.Require(std::string_view(section) == "RVClient" &&
                           std::string_view(key) == "SmartCardCryptographicRedirection",
                       "An unknown setting was read");
        // An empty option stands for a setting that is absent from the store: the driver gets back
        // the default it passed in.
        return engine.Options.CryptographicRedirection.value_or(fallback);
    }

    static void OnInitPlexkit(const void* engineTable, void* argument)
    {
        const PlatformCall platform;
        Engine& engine = CurrentEngine();
        const std::lock_guard lock(engine.Lock);
        engine.NoteCall("InitPlexkit");
        engine.Require(engineTable == kEngineTable && argument == &PlexkitArgument, "Wrong arguments for InitPlexkit");
    }

    static void OnDeinitPlexkit()
    {
        const PlatformCall platform;
        Engine& engine = CurrentEngine();
        const std::lock_guard lock(engine.Lock);
        engine.NoteCall("DeinitPlexkit");
    }

    static host::Status QueryInformation(void* data, host::InformationRequest* request, std::uint16_t* size)
    {
        const PlatformCall platform;
        return CurrentEngine().OnInformation(true, data, request, size);
    }

    static host::Status SetInformation(void* data, host::InformationRequest* request, std::uint16_t* size)
    {
        const PlatformCall platform;
        return CurrentEngine().OnInformation(false, data, request, size);
    }

    static host::Status QueuedWrite(std::uint32_t context, std::uint16_t channel, const std::uint8_t* data,
                                    std::uint16_t length, void* reserved, std::uint32_t flags)
    {
        const PlatformCall platform;
        Engine& engine = CurrentEngine();
        // This call has only 32 bits for the context, so 0x0BADF00D5EEDCAFE must come back as
        // 0x5EEDCAFE. The classic calls below must return all 64 bits.
        const bool right = context == static_cast<std::uint32_t>(kWriteContext) && channel == engine.Options.Channel &&
                           !reserved && flags == 1;
        return engine.OnWrite(WriteStep::Queued, right, length, data);
    }

    static host::Status Reserve(std::uint64_t context, std::uint32_t length)
    {
        const PlatformCall platform;
        // The length covers the channel header too. There are no data yet, hence the null pointer.
        return CurrentEngine().OnWrite(WriteStep::Reserve, context == kWriteContext, length, nullptr);
    }

    static host::Status AppendHeader(std::uint64_t context, std::uint16_t channel, std::uint16_t length)
    {
        const PlatformCall platform;
        Engine& engine = CurrentEngine();
        const bool right = context == kWriteContext && channel == engine.Options.Channel;
        return engine.OnWrite(WriteStep::AppendHeader, right, length, nullptr);
    }

    static host::Status Append(std::uint64_t context, const std::uint8_t* data, std::uint16_t length)
    {
        const PlatformCall platform;
        return CurrentEngine().OnWrite(WriteStep::Append, context == kWriteContext, length, data);
    }

    static host::Status Write(std::uint64_t context)
    {
        const PlatformCall platform;
        return CurrentEngine().OnWrite(WriteStep::Write, context == kWriteContext, 0, nullptr);
    }
};

const PlexkitObserver& Engine::GetPlexkitObserver()
{
    // Static, because its address is handed to Plexkit and has to stay valid after this call.
    static constexpr PlexkitObserver kObserver{Callbacks::OnInitPlexkit, Callbacks::OnDeinitPlexkit};
    return kObserver;
}

void Engine::ResetRecords()
{
    // Both tables are static, as the records keep pointers to them after this function returns.
    static constexpr host::ServiceTable kServices{{}, Callbacks::GetLibraryTable};
    // The lower driver offers only the last two of the eight procedures, the information calls.
    // Their position in the list is what the driver goes by.
    static constexpr host::Procedures kLowerProcedures{
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Callbacks::QueryInformation, Callbacks::SetInformation};

    LowerLink = {};
    LowerLink.ProcedureCount = 8;
    LowerLink.Table = &kLowerProcedures;
    LowerLink.Data = &LowerData;

    OpenRecord = {};
    OpenRecord.Lower = &LowerLink;
    OpenRecord.PlexkitArgument = &PlexkitArgument;

    // Everything but Services is zero, so the check in Load() can tell whether the driver has
    // filled in its count, table and data.
    Link = {};
    Link.Services = &kServices;
}

host::Status Engine::OnInformation(bool isQuery, void* data, host::InformationRequest* request,
                                   const std::uint16_t* size)
{
    const host::Status status = AnswerInformation(isQuery, data, request, size);
    // Runs after AnswerInformation() has released both locks, since the handler may call
    // Deliver(), which takes DeliveryLock. The status is tested first because a malformed request,
    // which may be null, never yields success.
    if (status == host::kSuccess && !isQuery && request->Class == host::kWriteHook && Options.OnDataCallbackInstalled)
    {
        Options.OnDataCallbackInstalled();
    }
    return status;
}

host::Status Engine::AnswerInformation(bool isQuery, void* data, host::InformationRequest* request,
                                       const std::uint16_t* size)
{
    // A write hook changes OnData, which DeliveryLock guards, and the rest needs Lock. Taking both
    // in one step cannot deadlock, whatever order another thread uses.
    const std::scoped_lock lock(DeliveryLock, Lock);
    // The order matters: the pointers are tested before the size and the request are read through
    // them.
    if (!Require(data == &LowerData && request && size && *size == sizeof(*request) && request->Zero == 0 &&
                     request->Buffer,
                 "A malformed information request"))
    {
        return host::kBadArgument;
    }
    NoteCall(isQuery ? "query" : "set", request->Class);
    // A class that was never set to fail gets a new entry of 0, which reads as no failure. A
    // chosen failure returns before the record is touched.
    if (const host::Status failure = InformationFailures[request->Class])
    {
        return failure;
    }

    // Direction, class and length must all fit. A known class with the wrong length therefore ends
    // in the last branch as a fault.
    const auto is = [&](bool query, host::InformationClass informationClass, std::size_t length) {
        return isQuery == query && request->Class == informationClass && request->Length == length;
    };
    if (is(true, host::kOpenChannel, sizeof(host::OpenChannel)))
    {
        OnOpenChannel(*static_cast<host::OpenChannel*>(request->Buffer));
    }
    else if (is(false, host::kWriteHook, sizeof(host::WriteHook)))
    {
        OnWriteHook(*static_cast<host::WriteHook*>(request->Buffer));
    }
    else if (is(true, host::kQueuedWriteOffer, sizeof(host::QueuedWriteOffer)))
    {
        OnQueuedWriteOffer(*static_cast<host::QueuedWriteOffer*>(request->Buffer));
    }
    else if (is(false, host::kQueuedWriteChoice, sizeof(host::QueuedWriteChoice)))
    {
        OnQueuedWriteChoice(*static_cast<host::QueuedWriteChoice*>(request->Buffer));
    }
    else
    {
        Require(false, "An information request of an unknown class or the wrong length");
        return host::kBadArgument;
    }
    // Faults found inside the handlers are only noted: the driver still sees success and carries
    // on.
    return host::kSuccess;
}

void Engine::OnOpenChannel(host::OpenChannel& record)
{
    Require(record.Name && std::string_view(record.Name) == "QVRSCRD", "The wrong channel was opened");
    record.Channel = Options.Channel;
}

void Engine::OnWriteHook(host::WriteHook& record)
{
    // The driver fills in its own fields and must leave zero everything from Context to the end of
    // the record, which is the part the engine fills in below.
    Require(record.Channel == Options.Channel && record.Data == Link.Data && record.OnData &&
                IsZero(record.Unused2, sizeof(record.Unused2)) &&
                IsZero(&record.Context, sizeof(record) - offsetof(host::WriteHook, Context)),
            "A malformed write hook");
    // From here on Deliver() reaches the driver. The caller holds DeliveryLock, so no delivery
    // sees the callback without its context.
    OnData = record.OnData;
    OnDataContext = record.Data;

    record.Context = kWriteContext;
    record.Reserve = Callbacks::Reserve;
    record.Append = Callbacks::Append;
    record.Write = Callbacks::Write;
    record.AppendHeader = Callbacks::AppendHeader;
    record.MaxWriteSize = Options.MaxWriteSize;
}

void Engine::OnQueuedWriteOffer(host::QueuedWriteOffer& record)
{
    // Checked first, before the engine writes its own answer into the record.
    Require(IsZero(&record, sizeof(record)), "The record for the offer of queued writes was not zeroed");
    // Flag and procedure are set independently. Queued sets both, FlagOnly and ProcedureOnly one
    // each, and Classic neither, which leaves the record zeroed though the request succeeds.
    if (Options.Writes == WriteOffer::Queued || Options.Writes == WriteOffer::FlagOnly)
    {
        record.Offered = 0x100;
    }
    if (Options.Writes == WriteOffer::Queued || Options.Writes == WriteOffer::ProcedureOnly)
    {
        record.Write = Callbacks::QueuedWrite;
    }
}

void Engine::OnQueuedWriteChoice(const host::QueuedWriteChoice& record)
{
    Require(Options.Writes == WriteOffer::Queued, "Queued writes were chosen without an offer");
    Require(record.Context == kWriteContext && record.Flags[0] == 1 && record.Flags[1] == 1,
            "A malformed choice of queued writes");
    // From now on OnWrite() accepts nothing but queued writes, until the next open that follows a
    // close.
    QueuedWritesChosen = true;
}

host::Status Engine::OnWrite(WriteStep step, bool rightAddress, std::size_t length, const std::uint8_t* data)
{
    // Indexed by WriteStep, so the names must stay in the order of its enumerators.
    static constexpr const char* kNames[] = {"queued", "reserve", "header", "append", "write"};

    // Counted before Lock is taken. Behind the lock two writers would come one after the other,
    // and their overlap would go unnoticed.
    const bool alone = ++Writers == 1;
    std::unique_lock lock(Lock);
    NoteCall(kNames[static_cast<int>(step)], step == WriteStep::Write ? std::nullopt : std::optional(length));
    Require(alone, "Two threads wrote at once");
    // Only noted: a write with a wrong address still goes on, unlike one out of order.
    Require(rightAddress, "A write with the wrong context, channel or flags");
    const WriteStep expected = QueuedWritesChosen ? WriteStep::Queued : NextClassicStep;
    // A step out of order is refused before the policy is asked.
    host::Status status = Require(step == expected, "A write call out of order") ? host::kSuccess : host::kBadArgument;

    // The copy of the shared pointer keeps this policy alive while the lock is released.
    if (const auto policy = Policy; policy && status == host::kSuccess)
    {
        // Unlocked, so that the policy may itself call the engine, for instance AcceptWrites().
        // Writers stays raised, so a second writer in this gap is still caught.
        lock.unlock();
        status = (*policy)(step);
        lock.lock();
    }
    if (status == host::kSuccess)
    {
        TakeWriteStep(step, length, data);
    }
    else
    {
        // A refused step abandons the whole packet. If Append is refused, the driver must begin
        // again with Reserve, and a repeated Append would be out of order.
        NextClassicStep = WriteStep::Reserve;
    }
    --Writers;
    return status;
}

// Runs with Lock held and only for a step that was accepted. A classic packet is gathered over
// four calls, a queued one arrives complete.
void Engine::TakeWriteStep(WriteStep step, std::size_t length, const std::uint8_t* data)
{
    const auto send = [this](ByteSpan packet) {
        // A packet written after close is noted and not passed on. The receiver runs with Lock
        // held, so it must not call an engine method that takes Lock, such as TakeCalls().
        if (Require(IsOpen, "A packet was written after close") && Receiver)
        {
            Receiver(packet);
        }
    };
    switch (step)
    {
    case WriteStep::Queued:
        send({data, length});
        break;
    case WriteStep::Reserve:
        // Makes room for the data alone: reserving 16 leaves 12. The maximum keeps a length below
        // 4 from wrapping around, so reserving 2 gives 0.
        ClassicPacket.resize(std::max(length, kChannelHeaderSize) - kChannelHeaderSize);
        NextClassicStep = WriteStep::AppendHeader;
        break;
    case WriteStep::AppendHeader:
        // After Reserve with 16 the header must announce 12. A mismatch is noted, but the sequence
        // goes on.
        Require(length == ClassicPacket.size(), "The channel header does not match the room reserved");
        NextClassicStep = WriteStep::Append;
        break;
    case WriteStep::Append:
        Require(length == ClassicPacket.size(), "The data do not match the room reserved");
        // Takes the length given, so after a mismatch the packet holds what the driver really
        // appended. The copy is needed because the packet is sent only at the next step.
        ClassicPacket.assign(data, data + length);
        NextClassicStep = WriteStep::Write;
        break;
    case WriteStep::Write:
        send(ClassicPacket);
        NextClassicStep = WriteStep::Reserve;
        break;
    }
}

void Engine::NoteCall(const char* name, std::optional<std::size_t> number)
{
    // Noted even when the log is off, because Log governs only the list for TakeCalls().
    if (!IsOpen)
    {
        Faults.push_back(std::string("A call outside open and close: ") + name);
    }
    if (Options.Log)
    {
        // The parentheses build a string first, giving "reserve 16". Without them, name + ' '
        // would move the pointer instead of joining text.
        Calls.push_back(number ? name + (' ' + std::to_string(*number)) : name);
    }
}

// Returns the condition, so that a caller can note a fault and branch on it in one expression.
bool Engine::Require(bool condition, const char* fault)
{
    if (!condition)
    {
        Faults.emplace_back(fault);
    }
    return condition;
}

} // namespace standin
