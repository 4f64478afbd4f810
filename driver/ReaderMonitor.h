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

    // Any thread, also before Start and after Stop. Once the monitor has waited a pause in which no reader changed,
    // it has the controller hand the readers to the crypto side again (a change seen meanwhile is reported as ever,
    // and the ask stays for the next quiet pause). For a card whose lookup failed for the moment, on a desk where
    // nothing may change for hours.
    void AskToLookAgain();

    // Any thread. Has the monitor list the readers after its pause and report them all, for a report that the
    // controller could not take in or tell the server, on a desk where nothing may change for hours.
    void AskToReportAgain();

private:
    class MonitoringThread;

    lumo::RefPtr<MonitoringThread> GetThread() const;

    const lumo::RefPtr<NimoDriver> Driver;
    mutable lumo::CriticalSection ThreadLock; // Start and Stop set the thread, while others ask it to look again.
    lumo::RefPtr<MonitoringThread> Thread;
};
