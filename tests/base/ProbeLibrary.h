#pragma once

#include "base/Win32.h"

#include <cstddef>

// What baseprobe.dll exports.
struct ProbeApi
{
    // Writes the setting as text: a number, or each item of a list in square brackets.
    void (*ReadSetting)(const wchar_t* name, wchar_t* text, std::size_t room);

    // Queues a work item that sets the first event and then waits for the second.
    void (*QueueBlockingItem)(HANDLE running, HANDLE proceed);

    // The event is set when the library is told that it is being unloaded.
    void (*SetEventOnUnload)(HANDLE unloading);

    void (*RegisterTracing)();
    void (*UnregisterTracing)();
    void (*TraceInfo)(const wchar_t* text);
};

using GetProbeApiProc = const ProbeApi* (*)();
