#include "tests/stress/Crowd.h"

#include "tests/stress/Clients.h"
#include "tests/support/WaitUntil.h"

namespace stress
{

Crowd::Crowd(Binding& binding, const Desk& desk, Dice& dice) : Link(binding)
{
    // Now and then they all want the same card.
    const std::vector<const Seat*> both{&desk.GetKspSeat(), &desk.GetCspSeat()};
    const std::vector<const Seat*> wanted = dice.OneIn(3) ? std::vector{dice.Pick(both)} : both;

    for (auto count = Link.Agreed.Concurrent ? dice.Between(2, 8) : 1; count > 0; --count)
    {
        Add(UsePcsc, wanted, dice.Fork());
    }
    for (auto count = Link.Agreed.Crypto ? dice.Between(1, 3) : 0; count > 0; --count)
    {
        Add(UseCrypto, both, dice.Fork());
    }
}

Crowd::~Crowd()
{
    if (!Threads.empty())
    {
        Link.End();
        Link.Server.Reset();
    }
}

void Crowd::Add(void (*use)(Binding&, const Seat&, Dice&), std::vector<const Seat*> seats, Dice dice)
{
    Threads.push_back(std::async(std::launch::async, [this, use, seats = std::move(seats), dice]() mutable {
        do
        {
            try
            {
                use(Link, *dice.Pick(seats), dice);
            }
            catch (const Disturbed&)
            {
            }
            catch (const CutOff&)
            {
                return;
            }
            catch (const std::exception&)
            {
                Failed = true;
                throw;
            }
        } while (!Finishing);
    }));
}

void Crowd::AwaitAnswers(std::size_t count, const std::function<bool()>& orElse)
{
    const std::size_t goal = Link.CountAnswers() + count;
    const bool inTime = WaitUntil([&] { return Link.CountAnswers() >= goal || Failed || (orElse && orElse()); });
    if (Failed || !inTime)
    {
        Finish();
    }
    Require(inTime, "The answers have dried up");
}

void Crowd::Finish()
{
    Finishing = true;
    for (; !Threads.empty(); Threads.pop_back())
    {
        Threads.back().get();
    }
}

} // namespace stress
