#include "protocol/wire/RequestBudget.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace
{

// Constant-initialised, and trivially destroyed: charges may be given back while the library is being unloaded.
constinit std::atomic<std::size_t> HeldBytes{0};

} // namespace

RequestCharge::RequestCharge(RequestCharge&& other) noexcept
    : Bytes(std::exchange(other.Bytes, 0)), Refusal(std::exchange(other.Refusal, false))
{
}

RequestCharge& RequestCharge::operator=(RequestCharge&& other) noexcept
{
    if (this != &other)
    {
        Release();
        Bytes = std::exchange(other.Bytes, 0);
        Refusal = std::exchange(other.Refusal, false);
    }
    return *this;
}

RequestCharge::~RequestCharge()
{
    Release();
}

void RequestCharge::Absorb(RequestCharge&& other) noexcept
{
    if (this != &other)
    {
        Bytes += std::exchange(other.Bytes, 0);
        Refusal = Refusal || std::exchange(other.Refusal, false);
    }
}

void RequestCharge::Release() noexcept
{
    if (Bytes != 0)
    {
        HeldBytes.fetch_sub(std::exchange(Bytes, 0));
    }
}

std::optional<RequestCharge> RequestBudget::ChargePacket(std::size_t size) noexcept
{
    return Charge(std::max(size, kMinimumCharge), kLimit - kRefusalReserve, /*refusal=*/false);
}

std::optional<RequestCharge> RequestBudget::ChargeRefusal() noexcept
{
    return Charge(kRefusalCharge, kLimit, /*refusal=*/true);
}

std::optional<RequestCharge> RequestBudget::ReserveRefusal() noexcept
{
    return Charge(kRefusalCharge, kLimit - kRefusalReserve, /*refusal=*/true);
}

bool RequestBudget::ChargeGrowth(RequestCharge& charge, std::size_t bytes) noexcept
{
    if (bytes == 0)
    {
        return true;
    }
    std::optional<RequestCharge> growth = Charge(bytes, kLimit - kRefusalReserve, /*refusal=*/false);
    if (!growth)
    {
        return false;
    }
    charge.Absorb(std::move(*growth));
    return true;
}

std::size_t RequestBudget::GetHeldBytes() noexcept
{
    return HeldBytes.load();
}

std::optional<RequestCharge> RequestBudget::Charge(std::size_t bytes, std::size_t limit, bool refusal) noexcept
{
    std::size_t held = HeldBytes.load();
    do
    {
        if (bytes > limit - std::min(held, limit))
        {
            return std::nullopt;
        }
    } while (!HeldBytes.compare_exchange_weak(held, held + bytes));
    return RequestCharge(bytes, refusal);
}
