#pragma once

// Controls the simulated smart-card service behind winscard.dll (CMake target standin_winscard). There is one service
// in a process, and any thread may call anything here.
//
// On Windows the library has a C++ runtime of its own, so no exception may pass in either direction: callbacks must not
// throw, and a mistake such as naming an unknown reader ends the program with a message.

#include "base/Bytes.h"
#include "base/Win32.h"
#include "standin/card/Interception.h"

#include <winscard.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32) && defined(standin_winscard_EXPORTS)
#define STANDIN_SERVICE_API __declspec(dllexport)
#else
#define STANDIN_SERVICE_API
#endif

namespace standin
{

struct Card
{
    Bytes Atr = {0x3B, 0x84, 0x01, 'N', 'i', 'm', 'o', 0xA0};
    DWORD Protocol = SCARD_PROTOCOL_T1;

    // Answers one command at a time, on the caller's thread and outside the service's lock. Without it the card echoes
    // the command, followed by 90 00.
    std::function<Bytes(ByteSpan command)> Answer = nullptr;

    // For whoever simulates the rest of the card; see FindCard.
    std::shared_ptr<void> Attachment = nullptr;
};

// SCardControl answers any code with its input in reverse order. A reader without an icon fails to give one.
struct Reader
{
    std::wstring Name;
    DWORD DeviceType = SCARD_READER_TYPE_USB;
    Bytes Icon = {};
    std::map<DWORD, Bytes> Attributes = {};
};

// An entry of the card database. An empty name means that no provider of that kind is registered.
struct CardType
{
    std::wstring Name;
    Bytes Atr;
    std::wstring Csp = {};
    std::wstring Ksp = {};
    std::wstring CardModule = {};
};

namespace service
{

// Returns to the state at start: running, with no readers, card types, rules, log or open objects. Calls that are held
// or blocked return first.
STANDIN_SERVICE_API void Reset() noexcept;

// The machine

// A stop ends all transactions and waits. Contexts and card handles from before it stay useless for good and give
// SCARD_E_SERVICE_STOPPED, but such a context still has to be released.
STANDIN_SERVICE_API void Stop() noexcept;
STANDIN_SERVICE_API void Start() noexcept;

// Readers are listed in the order in which they were plugged in.
STANDIN_SERVICE_API void PlugReader(Reader reader, std::optional<Card> card = std::nullopt) noexcept;
STANDIN_SERVICE_API void UnplugReader(const std::wstring& reader) noexcept;
STANDIN_SERVICE_API void InsertCard(const std::wstring& reader, Card card = {}) noexcept;
STANDIN_SERVICE_API void RemoveCard(const std::wstring& reader) noexcept;
STANDIN_SERVICE_API void RegisterCardType(CardType type) noexcept;

// The card in that reader, or the one that the handle is connected to; null when there is none (any more).
STANDIN_SERVICE_API std::shared_ptr<const Card> FindCard(const std::wstring& reader) noexcept;
STANDIN_SERVICE_API std::shared_ptr<const Card> FindCard(SCARDHANDLE handle) noexcept;

// Another application

// Takes a transaction on the card; false when somebody has one already.
STANDIN_SERVICE_API bool BeginForeignTransaction(const std::wstring& reader) noexcept;
STANDIN_SERVICE_API void EndForeignTransaction(const std::wstring& reader) noexcept;

// Every handle gives SCARD_W_RESET_CARD until it reconnects.
STANDIN_SERVICE_API void ResetCard(const std::wstring& reader) noexcept;

// A service that leaves the high word of a reader's state at zero, so that only the ATR tells one card from the next.
STANDIN_SERVICE_API void CountEvents(bool counts) noexcept;

// Calls

enum class Api
{
    AccessStartedEvent,
    ReleaseStartedEvent,
    EstablishContext,
    ReleaseContext,
    IsValidContext,
    Cancel,
    FreeMemory,
    ListReaders,
    ListReaderGroups,
    ListCards,
    GetCardTypeProviderName,
    GetStatusChange,
    GetDeviceTypeId,
    GetReaderIcon,
    Connect,
    Reconnect,
    Disconnect,
    BeginTransaction,
    EndTransaction,
    Status,
    Transmit,
    Control,
    GetAttrib,
    SetAttrib,
};

struct Call
{
    Api Function;

    // The context or card handle that it was made on.
    std::uint64_t Handle = 0;

    // Its DWORD arguments in their order, among them the size of each output buffer but not that of an input. For a
    // transmit: the sizes of the receive PCI and of the answer's buffer.
    std::vector<DWORD> Numbers = {};

    // The reader's or card's name, or the groups with all their terminators.
    std::wstring Text = {};

    // The command, the control input or the attribute's value.
    Bytes Data = {};
    Bytes SendPci = {};

    // Known once the call has returned: its result, and the context or card handle that it opened.
    std::optional<LONG> Result = std::nullopt;
    std::uint64_t Opened = 0;

    // For a release or a disconnect: the scope of the context that it gives back, or that its handle belongs to.
    DWORD Scope = 0;
};

using Filter = CallFilter<Call>;

inline constexpr std::size_t kAlways = SIZE_MAX;

// The next so many of these calls do nothing but return the code.
STANDIN_SERVICE_API void Fail(Filter calls, LONG code, std::size_t times = 1) noexcept;

// Drops the failures of Fail that no call has met yet.
STANDIN_SERVICE_API void ForgetFailures() noexcept;

// The next of these calls claims to have filled each output buffer with that much more than it did.
STANDIN_SERVICE_API void OverstateLengths(Filter calls, DWORD excess) noexcept;

// Keeps calls from going on, from its construction until it is released or destroyed.
class STANDIN_SERVICE_API Hold
{
public:
    enum Moment
    {
        BeforeEffect,
        AfterEffect,
    };

    explicit Hold(Filter calls, Moment moment = BeforeEffect) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // Until that many calls have been caught, counting those let go since.
    [[nodiscard]] bool WaitUntilHeld(std::size_t count = 1) const noexcept;

    // Lets the oldest call go, and goes on catching others.
    void ReleaseOne() noexcept;
    void Release() noexcept;

private:
    Moment When;
    std::uint64_t Id;
};

// Empties the log and records every call from now on, in the order of their beginning.
STANDIN_SERVICE_API void StartLog() noexcept;
STANDIN_SERVICE_API std::vector<Call> Calls() noexcept;
STANDIN_SERVICE_API std::vector<Call> Calls(const Filter& calls) noexcept;

// Open objects

// What callers still have to give back; all zero when nothing has leaked. A nested transaction counts once.
struct OpenCounts
{
    std::size_t Contexts = 0;
    std::size_t Handles = 0;
    std::size_t Transactions = 0;
    std::size_t Allocations = 0;
    std::size_t StartedEvents = 0;

    bool operator==(const OpenCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const OpenCounts& open)
{
    return out << open.Contexts << " contexts, " << open.Handles << " handles, " << open.Transactions
               << " transactions, " << open.Allocations << " allocations, " << open.StartedEvents << " started events";
}

STANDIN_SERVICE_API OpenCounts CountOpen() noexcept;

// The calls of any function that have seen all that has happened so far and still wait.
STANDIN_SERVICE_API std::size_t CountBlocked() noexcept;

// Waiting. Like Hold::WaitUntilHeld, each gives false when it runs out of patience (standin/Patience.h).

// Until the log has that many such calls that have returned.
[[nodiscard]] STANDIN_SERVICE_API bool WaitUntilReturned(const Filter& calls, std::size_t count = 1) noexcept;

// Until that many calls have seen all that has happened so far and still wait, for a status change or for the card.
[[nodiscard]] STANDIN_SERVICE_API bool WaitUntilBlocked(Api function, std::size_t count = 1) noexcept;

// Until no call is running and nothing is open.
[[nodiscard]] STANDIN_SERVICE_API bool WaitUntilIdle() noexcept;

// Until CountOpen gives just this, whatever calls are running.
[[nodiscard]] STANDIN_SERVICE_API bool WaitUntilOpen(const OpenCounts& open) noexcept;

} // namespace service
} // namespace standin
