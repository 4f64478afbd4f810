#pragma once

#include "driver/Driver.h"
#include "protocol/wire/IoData.h"

// Takes parsing off the engine's thread. One thread turns the packets into requests, in the order of their arrival,
// and hands each to the controller or the crypto selector.
class NimoIoReader : public lumo::Object
{
public:
    explicit NimoIoReader(NimoDriver& driver);
    ~NimoIoReader() override;

    // Packets that came since the reader was made are dispatched first.
    void Start();

    // Lets the dispatcher finish the packet in hand, but take no other. Stop then waits for it.
    void StopDispatching();

    // Waits for the packet that is being dispatched, and drops the others.
    void Stop();

    // Any thread. The packet is dropped once the reader has stopped. Beyond the request budget its request is refused.
    void Push(ByteSpan data);

private:
    class DispatcherThread;

    const lumo::RefPtr<NimoDriver> Driver;

    lumo::CriticalSection Lock; // Guards the pointer and the flag, and lets one producer push at a time.
    lumo::RefPtr<DispatcherThread> Dispatcher;
    bool Started = false;
};
