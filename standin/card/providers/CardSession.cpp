#include "standin/card/providers/CardSession.h"

#include "standin/card/providers/Runtime.h"

#include <utility>

namespace standin::providers
{

CardSession::CardSession(std::wstring reader) : ReaderName(std::move(reader)), Inserted(service::FindCard(ReaderName))
{
    Require(Inserted != nullptr, SCARD_E_NO_SMARTCARD);
    Require(Inserted->Attachment != nullptr, SCARD_E_CARD_UNSUPPORTED);
}

Chip& CardSession::Connect() const
{
    Require(service::FindCard(ReaderName) == Inserted, SCARD_W_REMOVED_CARD);
    return *static_cast<Chip*>(Inserted->Attachment.get());
}

const Token& CardSession::Read() const
{
    return Connect().Contents;
}

const TokenKey* CardSession::FindKey(const std::wstring& container, DWORD keySpec) const
{
    for (const TokenKey& key : Read().Keys)
    {
        if (key.Container == container && (keySpec == 0 || key.KeySpec == keySpec))
        {
            return &key;
        }
    }
    return nullptr;
}

void CardSession::PresentPin(const std::wstring& pin)
{
    Chip& chip = Connect();
    ++chip.Pin.Presented;
    Require(chip.Pin.AttemptsLeft != 0, SCARD_W_CHV_BLOCKED);
    --chip.Pin.AttemptsLeft;
    chip.Pin.Wrong += pin == chip.Contents.Pin ? 0 : 1;
    Require(pin == chip.Contents.Pin, SCARD_W_WRONG_CHV);
    chip.Pin.AttemptsLeft = kPinAttempts;
    if (!std::exchange(PinSet, true))
    {
        ++Open().Pins;
    }
}

void CardSession::ClearPin()
{
    if (std::exchange(PinSet, false))
    {
        --Open().Pins;
    }
}

void CardSession::RequirePin(bool silent) const
{
    Connect();
    Require(PinSet, silent ? NTE_SILENT_CONTEXT : SCARD_W_CANCELLED_BY_USER);
}

} // namespace standin::providers
