#pragma once

#include <chrono>

namespace standin
{

// How long a stand-in or a test waits for what is bound to happen. Only a failure takes that long.
inline constexpr std::chrono::milliseconds kPatience{30'000};

} // namespace standin
