#include "tests/stress/Desk.h"

#include "tests/stress/Binding.h"

#include <utility>

using namespace standin;

namespace stress
{
namespace
{

constexpr const wchar_t* kThirdReader = L"Third Reader";

Seat MakeSeat(const std::wstring& reader, const std::wstring& provider, std::uint8_t number, std::vector<TokenKey> keys)
{
    const Card card = MakeCard({.Keys = std::move(keys), .DefaultContainer = L"Logon"}, {.Atr = {0x3B, 0x01, number}});
    return {{.Name = reader, .Icon = Dice(number).Data(3000)}, card, provider};
}

} // namespace

Desk::Desk()
    : Seats{MakeSeat(L"Left Reader", kKspName, 1,
                     {MakeKey(L"Logon", AT_KEYEXCHANGE), MakeKey(L"Agreement", 0, BCRYPT_ECDH_P256_ALGORITHM)}),
            MakeSeat(L"Right Reader", kCspName, 2, {MakeKey(L"Logon", AT_KEYEXCHANGE, BCRYPT_RSA_ALGORITHM, 1)})}
{
    providers::RegisterCsp();
    service::RegisterCardType({L"KSP Card", GetKspSeat().Card.Atr, {}, kKspName, kCardModuleName});
    service::RegisterCardType({L"CSP Card", GetCspSeat().Card.Atr, kCspName});
    for (const Seat& seat : Seats)
    {
        service::PlugReader(seat.Reader, seat.Card);
    }
}

void Desk::Meddle(Dice& dice)
{
    const Seat& seat = dice.Pick(Seats);
    const std::wstring& reader = seat.Reader.Name;
    const std::uint32_t choice = dice.Between(0, 2);
    if (dice.OneIn(4))
    {
        ThirdPlugged = !ThirdPlugged;
        ThirdPlugged ? service::PlugReader({kThirdReader}) : service::UnplugReader(kThirdReader);
    }
    else if (!IsPlugged(seat))
    {
        // No real reader is back in use before a waiting thread has woken up.
        AwaitMonitor();
        Replug();
    }
    else if (!service::FindCard(reader))
    {
        service::InsertCard(reader, seat.Card);
    }
    else if (choice == 0)
    {
        service::RemoveCard(reader);
    }
    else if (choice == 1)
    {
        service::ResetCard(reader);
    }
    else if (!Unplugged)
    {
        service::UnplugReader(reader);
        Unplugged = &seat;
    }
}

void Desk::Restore()
{
    Replug();
    for (const Seat& seat : Seats)
    {
        if (!service::FindCard(seat.Reader.Name))
        {
            service::InsertCard(seat.Reader.Name, seat.Card);
        }
    }
}

void Desk::AwaitMonitor()
{
    Require(service::WaitUntilBlocked(service::Api::GetStatusChange), "The driver no longer watches the readers");
}

void Desk::Replug()
{
    if (const Seat* seat = std::exchange(Unplugged, nullptr))
    {
        service::PlugReader(seat->Reader, seat->Card);
    }
}

} // namespace stress
