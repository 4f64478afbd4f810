#include "tests/stress/Desk.h"

#include "standin/PlatformCall.h"

#include "tests/stress/Binding.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestAllocator.h"

#include <atomic>
#include <stdexcept>
#include <utility>

using namespace standin;

namespace stress
{
namespace
{

constexpr const wchar_t* kThirdReader = L"Third Reader";
constexpr const wchar_t* kHubReaders[] = {L"Hub Reader 1", L"Hub Reader 2", L"Hub Reader 3"};
constexpr wchar_t kStrangersPin[] = L"stranger-pin";

DeskCard MakeDeskCard(const std::wstring& provider, std::uint8_t number, std::vector<TokenKey> keys,
                      const std::wstring& pin = kTestPin)
{
    return {
        MakeCard({.Keys = std::move(keys), .DefaultContainer = L"Logon", .Pin = pin}, {.Atr = {0x3B, 0x01, number}}),
        provider};
}

Seat MakeSeat(const std::wstring& reader, std::size_t home)
{
    return {{.Name = reader, .Icon = Dice(static_cast<std::uint32_t>(home + 1)).Data(3000)}, home};
}

// The driver's allocations that fail: on the pool's threads, where its state machine and workers run, and on the
// threads that it makes, the dispatcher, the monitor and the crypto workers. A platform call there reports a want of
// memory as an error of its own, if at all, so the stand-ins' allocations are left alone.
std::atomic<std::uint32_t> AllocationOdds = 0;
std::atomic<std::uint64_t> AllocationSeeds = 0x9E3779B97F4A7C15;
std::atomic<bool> RefusingOnItsThreads = false;
std::optional<RefusedAllocations> Refusals;

using Reading = std::shared_lock<std::shared_mutex>;
using Writing = std::unique_lock<std::shared_mutex>;

// Whether this thread holds a look at the desk.
thread_local bool ThreadIsLooking = false;

// Each allocation fails by chance, on its own: a refusal every so many allocations would meet, every time, a step that
// takes more than that many, and so hold up a retry for good as no shortage of a real process would.
bool FailsByChance(std::uint32_t odds) noexcept
{
    thread_local std::uint64_t state = 0;
    if (state == 0)
    {
        state = AllocationSeeds.fetch_add(0x9E3779B97F4A7C15) | 1;
    }
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % odds == 0;
}

bool IsUnlucky() noexcept
{
    const std::uint32_t odds = AllocationOdds.load();
    return odds != 0 && (posix::IsPoolThread() || (RefusingOnItsThreads && posix::IsCreatedThread())) &&
           !PlatformCall::IsUnderway() && FailsByChance(odds);
}

} // namespace

Desk::Desk()
    : Seats{MakeSeat(L"Left Reader", 0), MakeSeat(L"Right Reader", 1)},
      Cards{MakeDeskCard(kKspName, 1,
                         {MakeKey(L"Logon", AT_KEYEXCHANGE), MakeKey(L"Agreement", 0, BCRYPT_ECDH_P256_ALGORITHM)}),
            MakeDeskCard(kCspName, 2, {MakeKey(L"Logon", AT_KEYEXCHANGE, BCRYPT_RSA_ALGORITHM, 1)}),
            MakeDeskCard(kKspName, 3, {MakeKey(L"Logon", AT_KEYEXCHANGE, BCRYPT_RSA_ALGORITHM, 2)}),
            MakeDeskCard(kCspName, 4, {MakeKey(L"Logon", AT_KEYEXCHANGE, BCRYPT_RSA_ALGORITHM, 3)}),
            MakeDeskCard(kKspName, 5, {MakeKey(L"Logon", AT_KEYEXCHANGE, BCRYPT_RSA_ALGORITHM, 4)}, kStrangersPin)}
{
    providers::RegisterCsp();
    for (std::size_t i = 0; i < Cards.size(); ++i)
    {
        const DeskCard& card = Cards[i];
        const std::wstring name = L"Card " + std::to_wstring(i);
        card.Provider == kKspName ? service::RegisterCardType({name, card.Card.Atr, {}, kKspName, kCardModuleName})
                                  : service::RegisterCardType({name, card.Card.Atr, kCspName});
    }
    for (const Seat& seat : Seats)
    {
        Plug(seat);
    }
}

void Desk::Meddle(Dice& dice, Watch watch)
{
    const Seat& seat = dice.Pick(Seats);
    const std::wstring& reader = seat.Reader.Name;
    const std::uint32_t choice = dice.Between(0, 5);
    if (dice.OneIn(5) && !Omits("hub"))
    {
        Enumerate(dice);
    }
    else if (Unplugged.contains(reader))
    {
        // No real reader is back in use before a waiting thread has woken up. A stopped service has woken them all.
        if (watch == Watch::Watched)
        {
            AwaitMonitor();
        }
        Plug(seat);
    }
    else if (!CardIn(reader))
    {
        Insert(reader, Omits("swaps") ? seat.Home : AnyFreeCard(dice));
    }
    else if (choice == 0 && !Omits("removals"))
    {
        Remove(reader);
    }
    else if (choice == 1 && !Omits("resets"))
    {
        service::ResetCard(reader);
    }
    else if (choice == 2 && !Omits("swaps"))
    {
        Swap(seat, AnyFreeCard(dice));
    }
    else if (choice == 3 && !Omits("swaps"))
    {
        // Without a monitor at work, any swap goes unseen.
        const std::size_t card = AnyFreeCard(dice);
        if (watch == Watch::Watched)
        {
            SwapUnseen(seat, card);
        }
        else
        {
            Swap(seat, card);
        }
    }
    else if (choice == 4 && !Omits("replugged"))
    {
        if (watch == Watch::Watched)
        {
            ReplugWhileListing(seat);
        }
        else
        {
            Replug(seat);
        }
    }
    else if (choice == 5 && Unplugged.empty() && !Omits("unplugs"))
    {
        // One at most: without any reader the driver looks only once a second.
        if (dice.OneIn(2) && !Omits("listings"))
        {
            service::Fail(service::Api::ListReaders, SCARD_E_NO_READERS_AVAILABLE);
        }
        Unplug(reader);
    }
}

void Desk::Spoil(Dice& dice)
{
    using service::Api;
    // Each kind once at most, so that no call fails more often in a row than a few tries outlast: the driver's own
    // give-backs of what an unanswerable call opened meet these failures too.
    std::vector<Api> kinds = {Api::Disconnect,     Api::ReleaseContext,  Api::BeginTransaction,
                              Api::EndTransaction, Api::Transmit,        Api::ListReaders,
                              Api::ListCards,      Api::GetStatusChange, Api::Connect};
    for (auto count = Omits("failures") ? 0 : dice.Between(1, kMostFailingKinds); count > 0; --count)
    {
        const auto kind = kinds.begin() + dice.Between(0, static_cast<std::uint32_t>(kinds.size() - 1));
        service::Filter call = *kind;
        kinds.erase(kind);
        if (call.Function == Api::Disconnect || call.Function == Api::ReleaseContext)
        {
            if (Omits("givebacks"))
            {
                continue;
            }
            // Only the server's give-backs: its contexts have the system's scope. The driver tries its own again a
            // few times, and a provider gives up at once; refused more often than that, they would stay open whatever
            // the driver does.
            call.Condition = [](const service::Call& made) { return made.Scope == SCARD_SCOPE_SYSTEM; };
        }
        service::Fail(call, kInjected, dice.Between(1, kMostFailuresOfAKind));
    }
    for (auto count = Omits("failures") ? 0 : dice.Between(0, 2); count > 0; --count)
    {
        const providers::Filter call = dice.OneOf<providers::Filter>(
            {providers::Api::SignHash, providers::Api::Decrypt, providers::Api::OpenKey, providers::Api::CspSignHash,
             providers::Api::CspDecrypt, providers::Api::CspAcquireContext, providers::Api::SecretAgreement});
        providers::Fail(call, NTE_FAIL, dice.Between(1, 2));
    }
    if (kCanRefuseLibraryAllocations && !Omits("memory") && dice.OneIn(2))
    {
        AllocationOdds = dice.OneOf({50, 300, 2000});
        RefusingOnItsThreads = !Omits("threads");
        if (!Refusals)
        {
            Refusals.emplace(IsUnlucky);
        }
    }
}

void Desk::Calm()
{
    StopRefusingMemory();
    service::ForgetFailures();
    providers::ForgetFailures();
}

void Desk::StopRefusingMemory()
{
    AllocationOdds = 0;
    Refusals.reset();
}

void Desk::Restore()
{
    for (const Seat& seat : Seats)
    {
        if (Unplugged.contains(seat.Reader.Name))
        {
            Plug(seat);
        }
        if (CardIn(seat.Reader.Name) != seat.Home)
        {
            if (CardIn(seat.Reader.Name))
            {
                Remove(seat.Reader.Name);
            }
        }
    }
    for (const Seat& seat : Seats)
    {
        if (!CardIn(seat.Reader.Name))
        {
            Insert(seat.Reader.Name, seat.Home);
        }
    }
    for (const std::wstring& other : std::set(Others))
    {
        Unplug(other);
    }
}

std::set<std::wstring> Desk::ListReaders() const
{
    std::set<std::wstring> readers = Others;
    for (const Seat& seat : Seats)
    {
        if (!Unplugged.contains(seat.Reader.Name))
        {
            readers.insert(seat.Reader.Name);
        }
    }
    return readers;
}

// A thread that holds the lock must not take it again. glibc's shared mutex lets that pass, but MinGW's lets a waiting
// change go first, and then all wait for good; so it fails here at once, wherever it runs.
template <class Lock>
Lock Desk::Take() const
{
    if (ThreadIsLooking)
    {
        throw std::logic_error("a thread that looks at the desk locks it again");
    }
    return Lock(Changing);
}

Desk::Looking::Looking(const Desk& desk) : Lock(desk.Take<Reading>())
{
    ThreadIsLooking = true;
}

Desk::Looking::~Looking()
{
    ThreadIsLooking = false;
}

std::optional<std::size_t> Desk::CardIn(const std::wstring& reader) const
{
    const auto lock = Take<Reading>();
    const auto history = History.find(reader);
    return history == History.end() || history->second.empty() ? std::nullopt : history->second.back();
}

Sighting Desk::Sight(const std::wstring& reader) const
{
    const auto history = History.find(reader);
    return {&history->first, history->second.size() - 1, history->second.back()};
}

std::vector<std::size_t> Desk::SeenSince(const Sighting& sighting) const
{
    const auto lock = Take<Reading>();
    std::vector<std::size_t> cards;
    const auto& history = History.at(*sighting.Reader);
    for (std::size_t i = sighting.First; i < history.size(); ++i)
    {
        if (history[i])
        {
            cards.push_back(*history[i]);
        }
    }
    return cards;
}

std::size_t Desk::Swap(const Seat& seat, std::size_t card)
{
    Remove(seat.Reader.Name);
    Insert(seat.Reader.Name, card);
    return card;
}

void Desk::Pull(const Seat& seat)
{
    Remove(seat.Reader.Name);
}

void Desk::Put(const Seat& seat, std::size_t card)
{
    Insert(seat.Reader.Name, card);
}

void Desk::AwaitMonitor()
{
    Require(service::WaitUntilBlocked(service::Api::GetStatusChange), "the driver watches the readers",
            "the monitor no longer waits for a change");
}

void Desk::Insert(const std::wstring& reader, std::size_t card)
{
    const auto lock = Take<Writing>();
    service::InsertCard(reader, Cards[card].Card);
    History[reader].push_back(card);
}

void Desk::Remove(const std::wstring& reader)
{
    const auto lock = Take<Writing>();
    service::RemoveCard(reader);
    History[reader].push_back(std::nullopt);
}

void Desk::Unplug(const std::wstring& reader)
{
    {
        const auto lock = Take<Writing>();
        service::UnplugReader(reader);
        History[reader].push_back(std::nullopt);
    }
    if (!Others.erase(reader))
    {
        Unplugged.insert(reader);
    }
}

void Desk::Plug(const Seat& seat)
{
    const std::size_t card = CardIn(seat.Reader.Name).value_or(seat.Home);
    const auto lock = Take<Writing>();
    service::PlugReader(seat.Reader, Cards[card].Card);
    History[seat.Reader.Name].push_back(card);
    Unplugged.erase(seat.Reader.Name);
}

std::size_t Desk::AnyFreeCard(Dice& dice) const
{
    std::vector<std::size_t> free;
    for (std::size_t card = 0; card < kStranger; ++card)
    {
        if (std::ranges::none_of(Seats, [&](const Seat& seat) { return CardIn(seat.Reader.Name) == card; }))
        {
            free.push_back(card);
        }
    }
    return dice.Pick(free);
}

// The monitor is about to look again, after another change, and misses the empty reader in between.
void Desk::SwapUnseen(const Seat& seat, std::size_t card)
{
    service::Hold looks(service::Api::GetStatusChange);
    if (Others.erase(kThirdReader))
    {
        service::UnplugReader(kThirdReader);
    }
    else
    {
        service::PlugReader({kThirdReader});
        Others.insert(kThirdReader);
    }
    if (looks.WaitUntilHeld())
    {
        Swap(seat, card);
    }
}

// Unplugged and back, with a card, while the monitor lists the readers.
void Desk::ReplugWhileListing(const Seat& seat)
{
    if (!Unplugged.empty())
    {
        return;
    }
    service::Hold listing(service::Api::ListReaders);
    Unplug(seat.Reader.Name);
    if (listing.WaitUntilHeld())
    {
        Plug(seat);
    }
}

// Unplugged and back, with a card, while no monitor lists the readers.
void Desk::Replug(const Seat& seat)
{
    if (Unplugged.empty())
    {
        Unplug(seat.Reader.Name);
        Plug(seat);
    }
}

// A hub that comes and goes, its readers one by one, faster than the monitor lists them.
void Desk::Enumerate(Dice& dice)
{
    for (auto steps = dice.Between(1, 12); steps > 0; --steps)
    {
        const std::wstring reader =
            dice.OneOf<std::wstring>({kHubReaders[0], kHubReaders[1], kHubReaders[2], kThirdReader});
        if (Others.contains(reader))
        {
            Unplug(reader);
        }
        else
        {
            service::PlugReader({reader});
            Others.insert(reader);
        }
    }
}

} // namespace stress
