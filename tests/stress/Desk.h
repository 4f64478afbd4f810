#pragma once

#include "standin/card/providers/Providers.h"
#include "tests/stress/Dice.h"

#include <array>

namespace stress
{

// A reader and the card that belongs in it. The card echoes every command.
struct Seat
{
    standin::Reader Reader;
    standin::Card Card;
    std::wstring Provider;
};

// The user's machine. Any thread may look at the seats; the rest is for the test's own.
class Desk
{
public:
    // Plugs everything in. The registry has to be the test's own by then.
    Desk();

    const Seat& GetKspSeat() const { return Seats[0]; }
    const Seat& GetCspSeat() const { return Seats[1]; }

    // Takes a card or a reader away or brings it back, or resets a card. A third reader, which nobody uses, comes and
    // goes as well.
    void Meddle(Dice& dice);

    // Brings the seats' readers and cards back.
    void Restore();

    // Until the driver's monitor has reported all that has happened so far to the state machine.
    static void AwaitMonitor();

    // The first card has an RSA and an ECDH key, the second an RSA key.
    const std::array<Seat, 2> Seats;

private:
    bool IsPlugged(const Seat& seat) const { return &seat != Unplugged; }
    void Replug();

    // One at most: without any reader the driver looks only once a second.
    const Seat* Unplugged = nullptr;
    bool ThirdPlugged = false;
};

} // namespace stress
