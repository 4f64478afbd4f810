#pragma once

#include "tests/stress/Binding.h"
#include "tests/stress/Desk.h"

// What applications on the server do with a card. Each function checks every answer and gives back what it took. It
// throws CutOff, Disturbed, or the driver's fault as a std::exception.
namespace stress
{

// From a new context to its release: connects, and talks to the card in transactions and outside them.
void UsePcsc(Binding& binding, const Seat& seat, Dice& dice);

// One operation with a key of the card.
void UseCrypto(Binding& binding, const Seat& seat, Dice& dice);

} // namespace stress
