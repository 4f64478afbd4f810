#pragma once

#include "base/Sync.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The parts of the budget. Each has its own limit, so that what fills one cannot take the room of the others.
enum class BudgetRoom : std::uint8_t
{
    Requests,
    Endings,  // Requests that end what others wait for; beyond their own room they share that of the others.
    Refusals, // The records of requests that did not fit, which must still be answered.
    Count,
};

// What the server's requests hold of the host's memory, from the arrival of their first packet until they are answered
// or dropped. One budget serves the whole process: a request may outlive the session that read it.
//
// A charge travels with what it pays for: from the packet to the request read from it, and from the pieces of a split
// request to the request that they make up. It goes back to the budget when its holder is freed.
class RequestCharge
{
public:
    RequestCharge() noexcept = default;
    RequestCharge(RequestCharge&& other) noexcept;
    RequestCharge& operator=(RequestCharge&& other) noexcept;
    ~RequestCharge();

    // Takes over what the other holds, so that all pieces of one request are given back together.
    void Absorb(RequestCharge&& other) noexcept;

    // The request is not taken on: it is to be answered as refused, and go no further.
    bool IsRefusal() const noexcept { return Refusal; }

    // For a request that was taken on, but lost a piece on its way: what it holds is kept until it has been answered.
    void Refuse() noexcept { Refusal = true; }

    std::size_t GetBytes() const noexcept;

private:
    friend class RequestBudget;

    RequestCharge(BudgetRoom room, std::size_t bytes, bool refusal) noexcept;
    void Release() noexcept;

    std::array<std::size_t, static_cast<std::size_t>(BudgetRoom::Count)> Bytes{};
    bool Refusal = false;
};

class RequestBudget
{
public:
    static constexpr std::size_t kLimit = 64 * 1024 * 1024;

    // What a packet costs at the least, whatever its size: the objects and queue entries around it. It also bounds
    // the number of packets and requests that any queue can hold.
    static constexpr std::size_t kMinimumCharge = 4096;

    // The requests that end a transaction, a card handle, a context or a binding must pass while others wait for them
    // and fill the budget; otherwise nothing but closing the channel would end the wait.
    static constexpr std::size_t kEndingRoom = 4 * 1024 * 1024;
    static_assert(kEndingRoom / kMinimumCharge >= 1000);

    // The refusals, which must still be answered: enough for a server that sends many times faster than the driver can
    // answer. A refusal is a small packet, and then a small request.
    static constexpr std::size_t kRefusalRoom = 4 * 1024 * 1024;
    static constexpr std::size_t kRefusalCharge = 256;

    static constexpr std::size_t kRequestRoom = kLimit - kEndingRoom - kRefusalRoom;

    // A refusal paid in advance goes with a packet that is still held, so together they are two entries at most.
    static constexpr std::size_t kMaximumRequests = kRequestRoom / (kMinimumCharge + kRefusalCharge) * 2 +
                                                    kEndingRoom / kMinimumCharge + kRefusalRoom / kRefusalCharge;

    // Every queue that holds requests counts them with a semaphore, next to a few events of the driver's own.
    static_assert(kMaximumRequests + 1024 < static_cast<std::size_t>(lumo::Semaphore::kMaximumCount));

    // What a block of that size takes of the heap, at a fair estimate for both of the C runtimes that we build with:
    // a header of 16 bytes, and the rest rounded up to 16 bytes. Nothing for no block, as of an empty vector.
    static constexpr std::size_t HeapBlockCost(std::size_t size) noexcept
    {
        constexpr std::size_t kGranule = 16;
        return size == 0 ? 0 : kGranule + (size + kGranule - 1) / kGranule * kGranule;
    }

    // Nothing when the packet does not fit. An ending takes its own room first.
    static std::optional<RequestCharge> ChargePacket(std::size_t size, bool ending = false) noexcept;
    static std::optional<RequestCharge> ChargeRefusal() noexcept;

    // A refusal paid for before it is needed, at the price of a request: it can then never fail to fit.
    static std::optional<RequestCharge> ReserveRefusal() noexcept;

    // What a request holds once read, beyond the packets that it was read from, added to their charge. False, and the
    // charge left as it was, when that does not fit.
    static bool ChargeGrowth(RequestCharge& charge, std::size_t bytes) noexcept;

    static std::size_t GetHeldBytes() noexcept;

private:
    static std::optional<RequestCharge> Charge(BudgetRoom room, std::size_t bytes, bool refusal) noexcept;
};
