#pragma once

#include "base/Bytes.h"

#include <algorithm>
#include <initializer_list>
#include <random>

namespace stress
{

// The random choices of one thread. A seed repeats them on every target, though not the threads' timing.
class Dice
{
public:
    explicit Dice(std::uint32_t seed) : Generator(seed) {}

    // For another thread.
    Dice Fork() { return Dice(Roll()); }

    std::uint32_t Between(std::uint32_t least, std::uint32_t most) { return least + Roll() % (most - least + 1); }
    bool OneIn(std::uint32_t count) { return Roll() % count == 0; }

    template <class Choices>
    const typename Choices::value_type& Pick(const Choices& choices)
    {
        return *(choices.begin() + Roll() % choices.size());
    }

    template <class T>
    T OneOf(std::initializer_list<T> choices)
    {
        return Pick(choices);
    }

    Bytes Data(std::size_t size)
    {
        Bytes data(size);
        std::ranges::generate(data, [this] { return static_cast<std::uint8_t>(Roll()); });
        return data;
    }

private:
    std::uint32_t Roll() { return static_cast<std::uint32_t>(Generator()); }

    std::mt19937 Generator;
};

} // namespace stress
