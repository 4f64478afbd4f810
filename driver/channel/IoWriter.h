#pragma once

#include "driver/Driver.h"
#include "driver/channel/IoDataQueue.h"

// Holds packets until the engine takes them, in order. Queued writes are made by whoever enqueues, and classic writes
// by the engine's poll.
class NimoIoWriter : public lumo::Object
{
public:
    explicit NimoIoWriter(NimoDriver& driver) : Driver(&driver) {}

    void Start();

    // Drops what has not been sent. Once it returns, the writer never calls the engine again.
    void Stop();

    // Any thread. Takes a message: its first packet with the continuations.
    void Enqueue(const NimoIoDataSp& packet);

    // Any thread. A packet that the engine refuses stays first in line, and the refusal is returned. Called from inside
    // the engine's write, it sends nothing: the flush that made the write sends the rest.
    ClientStatus Flush();

private:
    const lumo::RefPtr<NimoDriver> Driver;
    NimoIoDataQueue Queue;

    // Held across the calls into the engine, which may call the driver back on the same thread; the lock lets it in
    // again. The next two are guarded by it.
    lumo::CriticalSection FlushLock;
    bool Stopped = false;
    bool Flushing = false;
};
