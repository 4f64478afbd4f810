#pragma once

#include "driver/Driver.h"

// One thread that turns changes of the resource manager, the readers and their cards into messages for the controller.
// It knows nothing of the binding, and so reports everything.
class NimoReaderMonitor : public lumo::Object
{
public:
    explicit NimoReaderMonitor(NimoDriver& driver);
    ~NimoReaderMonitor() override;

    // For the thread that opens and closes the driver.
    void Start();
    void Stop();

private:
    class MonitoringThread;

    const lumo::RefPtr<NimoDriver> Driver;
    lumo::RefPtr<MonitoringThread> Thread;
};
