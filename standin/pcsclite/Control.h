#pragma once

// winscard.dll on pcsc-lite, and what a program can ask of it. Link the target standin_pcsclite.
//
// It has the calls that the driver imports, and any thread may make them. pcsc-lite knows no card types, device types
// or icons: no card has a name or a provider, and the two calls that the driver looks up at run time are missing.

#include <cstdint>

namespace standin
{

// What callers still have to give back; all zero when nothing has leaked.
struct PcscLiteCounts
{
    std::uint32_t Contexts = 0;
    std::uint32_t Handles = 0;
    std::uint32_t Allocations = 0;
    std::uint32_t StartedEvents = 0;

    bool operator==(const PcscLiteCounts&) const = default;
};

extern "C" __attribute__((ms_abi)) void PcscLiteReadCounts(PcscLiteCounts* counts);

inline PcscLiteCounts GetPcscLiteCounts()
{
    PcscLiteCounts counts;
    PcscLiteReadCounts(&counts);
    return counts;
}

} // namespace standin
