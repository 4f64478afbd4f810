#pragma once

#include "tests/support/WaitUntil.h"

#include <condition_variable>
#include <mutex>

// Holds threads until that many have come. MinGW's std::latch would do the same, but now and then loses the wake-up.
class Rendezvous
{
public:
    explicit Rendezvous(int threads) : Missing(threads) {}

    // False if the others never came.
    [[nodiscard]] bool ArriveAndWait(WaitSite where = WaitSite::Here())
    {
        std::unique_lock lock(Mutex);
        --Missing;
        Arrived.notify_all();
        return standin::WaitPatiently(
            Arrived, lock, [this] { return Missing == 0; }, where.Describe());
    }

private:
    std::mutex Mutex;
    std::condition_variable Arrived;
    int Missing;
};
