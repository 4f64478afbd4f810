#pragma once

#include "tests/stress/Binding.h"
#include "tests/stress/Desk.h"

#include <functional>
#include <future>

namespace stress
{

// The server's threads, which use the cards again and again. Under the concurrent protocol there are more of them than
// the driver has workers; under the sequential one, one thread makes every request.
class Crowd
{
public:
    Crowd(Binding& binding, const Desk& desk, Dice& dice);
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Without a Finish() it ends the binding, and the threads give up their requests.
    ~Crowd();

    // Waits until that many more answers have come, or the condition holds. Throws what a thread has found.
    void AwaitAnswers(std::size_t count, const std::function<bool()>& orElse = nullptr);

    // Lets each thread finish what it has begun, and throws what one has found.
    void Finish();

private:
    using Use = void (*)(Binding&, const Desk&, const Seat&, Dice&);
    void Add(std::vector<Use> uses, std::vector<const Seat*> seats, Dice dice);

    Binding& Link;
    const Desk& World;
    std::atomic<bool> Finishing = false;
    std::atomic<bool> Failed = false;
    std::vector<std::future<void>> Threads;
};

} // namespace stress
