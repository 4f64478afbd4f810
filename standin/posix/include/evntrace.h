/*
 * Declares what an event provider needs to register, learn of its session and write records. On
 * WMI_ENABLE_EVENTS the callback passes its buffer to GetTraceLoggerHandle, and the handle it gets
 * serves to ask for level and flags and to call TraceEvent.
 */
#pragma once

// The provider's side of software tracing. The session's side is in standin/posix/Control.h.

#include <windows.h>

using TRACEHANDLE = ULONG64;

enum WMIDPREQUESTCODE
{
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
};

using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE request, void* context, ULONG* bufferSize, void* buffer);

constexpr int WNODE_FLAG_TRACED_GUID = 0x20000;

struct TRACE_GUID_REGISTRATION
{
    const GUID* Guid;
    HANDLE RegHandle;
};

struct EVENT_TRACE_HEADER
{
    USHORT Size; // Of the whole record.
    USHORT FieldTypeFlags;
    struct
    {
        UCHAR Type;
        UCHAR Level;
        USHORT Version;
    } Class;
    ULONG ThreadId;
    ULONG ProcessId;
    LONGLONG TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
// The fields add up without padding: 2 + 2 + 4 + 4 + 4 + 8 + 16 + 4 + 4. A changed width or order
// would shift what the reader of a record finds.
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

#pragma GCC visibility push(default)
extern "C"
{
ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG classCount,
                          TRACE_GUID_REGISTRATION* classes, const wchar_t* imagePath, const wchar_t* resourceName,
                          TRACEHANDLE* registration);
ULONG UnregisterTraceGuids(TRACEHANDLE registration);
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
UCHAR GetTraceEnableLevel(TRACEHANDLE session);
ULONG GetTraceEnableFlags(TRACEHANDLE session);
ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* record);
}
#pragma GCC visibility pop
