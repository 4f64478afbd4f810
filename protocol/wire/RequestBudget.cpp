#include "protocol/wire/RequestBudget.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

namespace
{

constexpr std::size_t kRooms = static_cast<std::size_t>(BudgetRoom::Count);

constexpr std::array<std::size_t, kRooms> kRoomLimits = {RequestBudget::kRequestRoom, RequestBudget::kEndingRoom,
                                                         RequestBudget::kRefusalRoom};
static_assert(std::accumulate(kRoomLimits.begin(), kRoomLimits.end(), std::size_t{0}) == RequestBudget::kLimit);

// Constant-initialised, and trivially destroyed: charges may be given back while the library is being unloaded.
constinit std::array<std::atomic<std::size_t>, kRooms> HeldBytes{};

} // namespace

RequestCharge::RequestCharge(BudgetRoom room, std::size_t bytes, bool refusal) noexcept : Refusal(refusal)
{
    Bytes[static_cast<std::size_t>(room)] = bytes;
}

RequestCharge::RequestCharge(RequestCharge&& other) noexcept
    : Bytes(std::exchange(other.Bytes, {})), Refusal(std::exchange(other.Refusal, false))
{
}

RequestCharge& RequestCharge::operator=(RequestCharge&& other) noexcept
{
    if (this != &other)
    {
        Release();
        Bytes = std::exchange(other.Bytes, {});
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
        for (std::size_t room = 0; room < kRooms; ++room)
        {
            Bytes[room] += std::exchange(other.Bytes[room], 0);
        }
        Refusal = Refusal || std::exchange(other.Refusal, false);
    }
}

std::size_t RequestCharge::GetBytes() const noexcept
{
    return std::accumulate(Bytes.begin(), Bytes.end(), std::size_t{0});
}

void RequestCharge::Release() noexcept
{
    for (std::size_t room = 0; room < kRooms; ++room)
    {
        if (Bytes[room] != 0)
        {
            HeldBytes[room].fetch_sub(std::exchange(Bytes[room], 0));
        }
    }
}

std::optional<RequestCharge> RequestBudget::ChargePacket(std::size_t size, bool ending) noexcept
{
    const std::size_t bytes = std::max(size, kMinimumCharge);
    std::optional<RequestCharge> charge;
    if (ending)
    {
        charge = Charge(BudgetRoom::Endings, bytes, /*refusal=*/false);
    }
    return charge ? std::move(charge) : Charge(BudgetRoom::Requests, bytes, /*refusal=*/false);
}

std::optional<RequestCharge> RequestBudget::ChargeRefusal() noexcept
{
    return Charge(BudgetRoom::Refusals, kRefusalCharge, /*refusal=*/true);
}

std::optional<RequestCharge> RequestBudget::ReserveRefusal() noexcept
{
    return Charge(BudgetRoom::Requests, kRefusalCharge, /*refusal=*/true);
}

bool RequestBudget::ChargeGrowth(RequestCharge& charge, std::size_t bytes) noexcept
{
    if (bytes == 0)
    {
        return true;
    }
    std::optional<RequestCharge> growth = Charge(BudgetRoom::Requests, bytes, /*refusal=*/false);
    if (!growth)
    {
        return false;
    }
    charge.Absorb(std::move(*growth));
    return true;
}

std::size_t RequestBudget::GetHeldBytes() noexcept
{
    std::size_t held = 0;
    for (const std::atomic<std::size_t>& room : HeldBytes)
    {
        held += room.load();
    }
    return held;
}

std::optional<RequestCharge> RequestBudget::Charge(BudgetRoom room, std::size_t bytes, bool refusal) noexcept
{
    const std::size_t limit = kRoomLimits[static_cast<std::size_t>(room)];
    std::atomic<std::size_t>& held = HeldBytes[static_cast<std::size_t>(room)];
    std::size_t before = held.load();
    do
    {
        if (bytes > limit - std::min(before, limit))
        {
            return std::nullopt;
        }
    } while (!held.compare_exchange_weak(before, before + bytes));
    return RequestCharge(room, bytes, refusal);
}
