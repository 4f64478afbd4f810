#pragma once

#include "base/Sync.h"
#include "protocol/wire/IoData.h"

// Hands packets from one thread to another. The oldest is at the back. Queueing takes no memory and cannot fail, so a
// packet that was taken on is never lost on its way in.
class NimoIoDataQueue : public lumo::Object
{
public:
    NimoIoDataQueue() = default;
    NimoIoDataQueue(const NimoIoDataQueue&) = delete;
    NimoIoDataQueue& operator=(const NimoIoDataQueue&) = delete;
    ~NimoIoDataQueue() override;

    // The packet and its continuations go in as one unit: the server joins them by their order alone. A packet that is
    // in a queue already throws SCARD_F_INTERNAL_ERROR, and nothing is queued.
    void PushFront(const NimoIoDataSp& packet);

    // Null when the queue is empty.
    NimoIoDataSp Back() const;

    void PopFront() noexcept;
    void PopBack() noexcept;
    void Clear() noexcept;

private:
    void Link(NimoIoData& packet) noexcept;
    void Unlink(NimoIoData& packet) noexcept;

    mutable lumo::CriticalSection Lock;
    NimoIoData* Newest = nullptr;
    NimoIoData* Oldest = nullptr;
};
