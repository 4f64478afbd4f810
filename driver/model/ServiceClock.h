#pragma once

#include <atomic>
#include <cstdint>

// Orders what the driver learns of the smart-card service on different threads: when a call that may have opened a
// card handle returned, and when the reader monitor asked the service something. A later mark is a larger one.
class NimoServiceClock
{
public:
    static std::uint64_t Now() noexcept { return Last.fetch_add(1) + 1; }

private:
    static inline std::atomic<std::uint64_t> Last{0};
};
