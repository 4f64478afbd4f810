/*
 * Runs the clients on threads of their own, each repeating uses until told to finish, cut off or
 * failed. A thread's failure is kept in its future and raises a flag, so that AwaitAnswers() stops
 * early and Finish() throws it to the caller.
 */
#include "tests/stress/Crowd.h"

#include "tests/stress/Clients.h"
#include "tests/support/WaitUntil.h"

namespace stress
{

Crowd::Crowd(Binding& binding, const Desk& desk, Dice& dice) : Link(binding), World(desk)
{
    // Now and then they all want the same card.
    const std::vector<const Seat*> both{&desk.GetKspSeat(), &desk.GetCspSeat()};
    const std::vector<const Seat*> wanted = dice.OneIn(3) ? std::vector{dice.Pick(both)} : both;

    // Without crypto a server may still send a crypto request now and then.
    const bool crypto = Link.Agreed.Crypto || (dice.OneIn(4) && !Omits("uninvited"));
    // Set before the first thread starts, since its first request may already be refused for
    // memory.
    Link.Crowded = true;
    if (Link.IsSequential())
    {
        Add(crypto ? std::vector<Use>{UsePcsc, UseCrypto} : std::vector<Use>{UsePcsc}, both, dice.Fork());
        return;
    }
    for (auto count = dice.Between(2, 8); count > 0; --count)
    {
        Add({UsePcsc}, wanted, dice.Fork());
    }
    for (auto count = crypto ? dice.Between(1, 3) : 0; count > 0; --count)
    {
        Add({UseCrypto}, both, dice.Fork());
    }
}

Crowd::~Crowd()
{
    if (!Threads.empty())
    {
        // Destroying the futures waits for their threads, which would go on for good if their
        // requests were not cut off first.
        Link.End();
        Link.Server.Reset();
    }
}

void Crowd::Add(std::vector<Use> uses, std::vector<const Seat*> seats, Dice dice)
{
    Threads.push_back(
        std::async(std::launch::async, [this, uses = std::move(uses), seats = std::move(seats), dice]() mutable {
            // Each thread makes at least one use, even if Finish() comes at once. A disturbed use
            // just leads to the next.
            do
            {
                try
                {
                    dice.Pick(uses)(Link, World, *dice.Pick(seats), dice);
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
    // The goal counts from now: with 40 answers so far and a count of 10, it is 50.
    const std::size_t goal = Link.CountAnswers() + count;
    const bool inTime = WaitUntil([&] { return Link.CountAnswers() >= goal || Failed || (orElse && orElse()); });
    if (Failed || !inTime)
    {
        // What a thread has found is thrown from here, ahead of the vaguer complaint below.
        Finish();
    }
    Require(inTime, rule::kAnswered, "the answers have dried up");
}

void Crowd::Finish()
{
    Finishing = true;
    for (; !Threads.empty(); Threads.pop_back())
    {
        // If this throws, the future stays in the list, so the destructor still ends the binding
        // for the threads that remain.
        Threads.back().get();
    }
    Link.Crowded = false;
}

} // namespace stress
