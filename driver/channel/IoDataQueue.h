#pragma once

#include "base/Sync.h"
#include "protocol/wire/IoData.h"

#include <deque>

// Hands packets from one thread to another. The oldest is at the back.
class NimoIoDataQueue : public lumo::Object
{
public:
    // The packet and its continuations go in as one unit, or not at all: the server joins them by their order alone.
    void PushFront(const NimoIoDataSp& packet);

    // Null when the queue is empty.
    NimoIoDataSp Back() const;

    void PopFront();
    void PopBack();
    void Clear();

private:
    mutable lumo::CriticalSection Lock;
    std::deque<NimoIoDataSp> Packets;
};
