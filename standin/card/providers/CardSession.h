#pragma once

#include "standin/card/providers/Token.h"

#include <memory>
#include <string>

namespace standin::providers
{

// What MakeCard attaches to a card. The counts are under the providers' lock.
struct Chip
{
    const Token Contents;
    PinCounts Pin;
};

// One handle's use of a card, under the providers' lock. Once the card has left its reader, nothing works any more but
// clearing the PIN, which concerns only the provider's memory.
class CardSession
{
public:
    explicit CardSession(std::wstring reader);

    const Token& Read() const;

    // Key spec 0 takes the container's first key. Null when there is none.
    const TokenKey* FindKey(const std::wstring& container, DWORD keySpec) const;

    void PresentPin(const std::wstring& pin);
    void ClearPin();

    // Without a PIN a provider would ask the user, unless it has to be silent; here the user declines.
    void RequirePin(bool silent) const;

private:
    Chip& Connect() const;

    std::wstring ReaderName;
    std::shared_ptr<const Card> Inserted;
    bool PinSet = false;
};

} // namespace standin::providers
