#pragma once

#include "tests/stress/Binding.h"
#include "tests/stress/Desk.h"

// What applications on the server do with a card. Each function checks every answer and gives back what it took. It
// throws CutOff, Disturbed, or the rule that the driver broke.
namespace stress
{

// From a new context to its release: connects, and talks to the card in transactions and outside them, with the
// mistakes that servers make.
void UsePcsc(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice);

// One operation with a key of the card in the seat's reader; without crypto, a request that the driver must not run.
void UseCrypto(Binding& binding, const Desk& desk, const Seat& seat, Dice& dice);

} // namespace stress
