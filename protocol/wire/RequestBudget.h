#pragma once

#include "base/Sync.h"

#include <cstddef>
#include <optional>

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

    // The packet was not taken on: its request is to be answered as refused, and go no further.
    bool IsRefusal() const noexcept { return Refusal; }

    std::size_t GetBytes() const noexcept { return Bytes; }

private:
    friend class RequestBudget;

    RequestCharge(std::size_t bytes, bool refusal) noexcept : Bytes(bytes), Refusal(refusal) {}
    void Release() noexcept;

    std::size_t Bytes = 0;
    bool Refusal = false;
};

class RequestBudget
{
public:
    static constexpr std::size_t kLimit = 64 * 1024 * 1024;

    // The last part of the budget is kept for the refusals, which must still be answered: enough for a server that
    // sends many times faster than the driver can answer. A refusal is a small packet, and then a small request.
    static constexpr std::size_t kRefusalReserve = 4 * 1024 * 1024;
    static constexpr std::size_t kRefusalCharge = 256;

    // What a packet costs at the least, whatever its size: the objects and queue entries around it. It also bounds
    // the number of packets and requests that any queue can hold.
    static constexpr std::size_t kMinimumCharge = 4096;

    // A refusal paid in advance goes with a packet that is still held, so together they are two entries at most.
    static constexpr std::size_t kMaximumRequests =
        (kLimit - kRefusalReserve) / (kMinimumCharge + kRefusalCharge) * 2 + kRefusalReserve / kRefusalCharge;

    // Every queue that holds requests counts them with a semaphore, next to a few events of the driver's own.
    static_assert(kMaximumRequests + 1024 < static_cast<std::size_t>(lumo::Semaphore::kMaximumCount));

    // What a block of that size takes of the heap, at a fair estimate for both of the C runtimes that we build with:
    // a header of 16 bytes, and the rest rounded up to 16 bytes. Nothing for no block, as of an empty vector.
    static constexpr std::size_t HeapBlockCost(std::size_t size) noexcept
    {
        constexpr std::size_t kGranule = 16;
        return size == 0 ? 0 : kGranule + (size + kGranule - 1) / kGranule * kGranule;
    }

    // Nothing when the packet does not fit.
    static std::optional<RequestCharge> ChargePacket(std::size_t size) noexcept;
    static std::optional<RequestCharge> ChargeRefusal() noexcept;

    // A refusal paid for before it is needed, at the price of a request: it can then never fail to fit.
    static std::optional<RequestCharge> ReserveRefusal() noexcept;

    // What a request holds once read, beyond the packets that it was read from, added to their charge. False, and the
    // charge left as it was, when that does not fit.
    static bool ChargeGrowth(RequestCharge& charge, std::size_t bytes) noexcept;

    static std::size_t GetHeldBytes() noexcept;

private:
    static std::optional<RequestCharge> Charge(std::size_t bytes, std::size_t limit, bool refusal) noexcept;
};
