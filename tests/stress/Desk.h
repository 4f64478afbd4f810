#pragma once

#include "standin/card/providers/Providers.h"
#include "tests/stress/Dice.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace stress
{

// Parts of the world that a run leaves out, to see what the others find, as the names in kUsage of StressTests.cpp.
inline std::string LeftOut;

inline bool Omits(std::string_view part)
{
    return LeftOut.find(part) != std::string::npos;
}

// A card of the desk and the provider that its type names. Each card has its own key; all but the stranger share a PIN.
struct DeskCard
{
    standin::Card Card;
    std::wstring Provider;
};

// A reader that the server's applications use, and the card that it starts with.
struct Seat
{
    standin::Reader Reader;
    std::size_t Home;
};

// The card that was in a reader when a request was sent, and the cards that came before its answer: the driver may
// hear of a change only after the request has run on the new card.
struct Sighting
{
    const std::wstring* Reader;
    std::size_t First;
    std::optional<std::size_t> Card;
};

// The user's machine: readers and cards that come and go, and a service that stops and fails now and then. Any thread
// may look at the cards; the rest is for the test's own thread.
class Desk
{
public:
    // Plugs everything in. The registry has to be the test's own by then.
    Desk();

    const Seat& GetKspSeat() const { return Seats[0]; }
    const Seat& GetCspSeat() const { return Seats[1]; }

    // One change that a desk may see: a card taken out, put back, reset or swapped for another (also while the monitor
    // does not look), a reader unplugged, or plugged back under its name while the monitor lists, a hub that keeps
    // enumerating, a listing that fails. While the service is stopped no monitor is at work, so nothing may wait for
    // one: its readers come and go, and its cards change, as they would unseen.
    enum class Watch
    {
        Watched,
        ServiceStopped,
    };
    void Meddle(Dice& dice, Watch watch = Watch::Watched);

    // Service calls, provider calls and, where the build allows, the driver's allocations fail now and then until
    // Calm().
    void Spoil(Dice& dice);
    void Calm();

    // Until the next Spoil(), the driver's allocations no longer fail.
    void StopRefusingMemory();

    // Brings the seats' readers and their own cards back, and unplugs the rest.
    void Restore();

    // The readers that the service lists now.
    std::set<std::wstring> ListReaders() const;

    // The index of the card in the reader, if any.
    std::optional<std::size_t> CardIn(const std::wstring& reader) const;

    // Holds the cards still while a request goes out. Until it ends, its thread calls nothing else of the desk but
    // Sight(), which needs it.
    class Looking
    {
    public:
        explicit Looking(const Desk& desk);
        Looking(const Looking&) = delete;
        Looking& operator=(const Looking&) = delete;
        ~Looking();

    private:
        std::shared_lock<std::shared_mutex> Lock;
    };
    Looking Look() const { return Looking(*this); }
    Sighting Sight(const std::wstring& reader) const;

    // The cards that a reader held from the sighting on.
    std::vector<std::size_t> SeenSince(const Sighting& sighting) const;

    // Swaps the card of a seat for another, one that is not in a reader. Gives the index of the card put in.
    std::size_t Swap(const Seat& seat, std::size_t card);
    void Pull(const Seat& seat);
    void Put(const Seat& seat, std::size_t card);

    // Unplugged and back under its name, with its card, while the monitor lists the readers.
    void ReplugWhileListing(const Seat& seat);

    // Until the driver's monitor has reported all that has happened so far to the state machine.
    static void AwaitMonitor();

    const std::array<Seat, 2> Seats;

    // The seats' own cards first: the first card has an RSA and an ECDH key, the others an RSA key. The last card is a
    // stranger with a PIN of its own, which no client names unless it is in the reader.
    const std::array<DeskCard, 5> Cards;
    static constexpr std::size_t kStranger = 4;

private:
    void Insert(const std::wstring& reader, std::size_t card);
    void Remove(const std::wstring& reader);
    void Unplug(const std::wstring& reader);
    void Plug(const Seat& seat);
    std::size_t AnyFreeCard(Dice& dice) const;
    void SwapUnseen(const Seat& seat, std::size_t card);
    void Replug(const Seat& seat);
    void Enumerate(Dice& dice);

    // Shared by requests on their way out, taken alone while a card moves; always through Take().
    mutable std::shared_mutex Changing;
    template <class Lock>
    Lock Take() const;

    // Under Changing: the cards that each reader held, in order, with a null for each time it was empty.
    std::map<std::wstring, std::vector<std::optional<std::size_t>>> History;

    std::set<std::wstring> Unplugged;
    std::set<std::wstring> Others;
};

} // namespace stress
