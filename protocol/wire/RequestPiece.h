#pragma once

#include "protocol/MessageTable.h"

#include <cstdint>

// Where a packet from the server stands in the request that it belongs to. The arrival decides it once for every packet
// that it takes on, and everything after it goes by that decision rather than by the packet's command and flags: so the
// queue, the dispatcher, the controller and the crypto selector cannot disagree on where a split request begins or
// ends, however the server spells its continuations. Only a piece that is lost on its way changes it: it then ends its
// request as refused, and the pieces after it continue nothing.
struct RequestPiece
{
    enum class Kind : std::uint8_t
    {
        Whole, // A request in one packet, or a packet of the session's upkeep.
        First, // Of a split request.
        Middle,
        Last,
    };

    bool IsSplit() const noexcept { return Of != Kind::Whole; }
    bool IsContinuation() const noexcept { return Of == Kind::Middle || Of == Kind::Last; }
    bool IsLast() const noexcept { return Of == Kind::Whole || Of == Kind::Last; }

    VcCmd Command{}; // Of the request that a piece of a split one belongs to: transmit, control or a crypto command.
    Kind Of = Kind::Whole;

    // This last piece ends its request unanswered, for a new binding has begun. What came of the request is let go.
    bool Abandoned = false;
};
