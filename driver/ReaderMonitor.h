#pragma once

#include "driver/Driver.h"

// Watches the local smart-card service and its readers on a thread of its own, and posts what it sees to the
// controller, which decides how much of it the server hears.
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
