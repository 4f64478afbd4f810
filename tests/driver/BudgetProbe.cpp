// budgetprobe.dll: the library's own entry point and unload check, and a charge of its request budget that nothing
// gives back, so that a test can see the check tell of it.

#include "base/Win32.h"
#include "protocol/wire/RequestBudget.h"

#include <new>
#include <optional>

namespace
{

// Never destroyed, so the charge outlives everything in the library.
alignas(RequestCharge) unsigned char Kept[sizeof(RequestCharge)];

} // namespace

extern "C" __declspec(dllexport) bool KeepCharge(std::size_t bytes)
{
    std::optional<RequestCharge> charge = RequestBudget::ChargePacket(bytes);
    if (!charge)
    {
        return false;
    }
    new (Kept) RequestCharge(std::move(*charge));
    return true;
}
