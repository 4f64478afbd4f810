#pragma once

// The state of the simulated service, shared by its WinSCard side and its controls.

#include "standin/card/service/Service.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace standin::service
{

using Lock = std::unique_lock<std::mutex>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Owns the transaction of the other application. No card handle has this value.
inline constexpr SCARDHANDLE kForeignHandle = 1;

// A reader while it is plugged in. Handles keep it alive beyond that.
struct Slot
{
    void EndTransaction();

    Reader Device;
    bool Plugged = true;
    std::shared_ptr<const Card> Inserted = nullptr;
    // Insertions and removals.
    DWORD Events = 0;
    DWORD Resets = 0;
    SCARDHANDLE TransactionOwner = 0;
    std::size_t TransactionDepth = 0;
    // The card is working on a command.
    bool Busy = false;
    std::size_t Waiters = 0;
};

struct Context
{
    // It dates from before a stop of the service.
    bool Stale = false;
    std::size_t Cancels = 0;
    DWORD Scope = SCARD_SCOPE_USER;
};

struct Connection
{
    SCARDCONTEXT Owner;
    std::shared_ptr<Slot> Place;
    DWORD ShareMode;
    DWORD Protocol;
    // The slot's counts as this handle last knew them.
    DWORD Events;
    DWORD Resets;
    bool Stale = false;

    bool IsOnCardOf(const Slot& slot) const { return !Stale && Place.get() == &slot && Events == slot.Events; }
};

struct Machine
{
    // Never destroyed, so that a call may outlast the program's main function.
    static Machine& Get();

    std::shared_ptr<Slot> FindSlot(const std::wstring& reader) const;
    OpenCounts CountOpen() const;
    std::uint64_t NextHandle() { return LastHandle += 0x10; }
    void SetRunning(bool running);

    // Makes every blocked call look again.
    void Changed();

    // Blocks a call until the next change; false when the deadline comes first.
    bool AwaitChange(Lock& lock, Api function, const Deadline& deadline = std::nullopt);

    // Guards all that follows.
    std::mutex Mutex;

    bool Running = true;
    bool CountsEvents = true; // In the high word of a reader's state.
    std::vector<std::shared_ptr<Slot>> Slots;
    std::vector<CardType> CardTypes;
    std::map<SCARDCONTEXT, Context> Contexts;
    std::map<SCARDHANDLE, Connection> Connections;
    std::map<const void*, Bytes> Allocations;
    // Exists while somebody refers to it.
    HANDLE StartedEvent = nullptr;
    std::size_t StartedEventReferences = 0;

    CallRules<Call, LONG> Failures;
    CallRules<Call, DWORD> Overstatements;
    std::array<CallTraps<Call>, 2> Traps; // By Hold::Moment.
    bool Logging = false;
    std::vector<std::shared_ptr<const Call>> Log;

    std::size_t RunningCalls = 0;
    // By function, the calls that have gone back to waiting since the last change.
    std::map<Api, std::size_t> Blocked;
    // Wakes held calls and the controls that wait.
    std::condition_variable Progress;

private:
    // A handle that was cut to 32 bits somewhere is no handle any more.
    std::uint64_t LastHandle = 0xCD00'0001'0000'0000;
    std::uint64_t Changes = 0;
    std::condition_variable Change;
};

// For mistakes of the caller that no result code can report.
[[noreturn]] void Abort(const char* mistake) noexcept;

} // namespace standin::service
