/*
 * Plays both sides of event tracing within the process. Starting or stopping a session calls back
 * the registered providers whose GUID matches, passing a session whose handle packs a mark, the
 * level and the flags. A provider gets the handle out of that buffer, reads its settings from it
 * and passes it to TraceEvent, which keeps a copy of the record until TakeTraceRecords collects
 * it.
 */
#include "standin/posix/Internal.h"

#include <evntrace.h>

#include <map>
#include <optional>
#include <utility>

namespace standin::posix
{
namespace
{

struct Provider
{
    GUID ControlGuid;
    WMIDPREQUEST Callback;
    void* Context;
};

struct Session
{
    GUID ControlGuid;
    TRACEHANDLE Handle;
};

struct Tracing
{
    // Held while a provider is called back, so that none is once it has unregistered.
    std::mutex ControlMutex;
    std::map<TRACEHANDLE, Provider> Providers;
    // Only counts up, so the first registration is 1 and the number of one that has ended is not
    // given out again.
    TRACEHANDLE LastRegistration = 0;
    std::optional<Session> Running;

    // Apart from ControlMutex, so that a provider can write records from within its callback,
    // while that one is held.
    std::mutex RecordMutex;
    std::vector<std::vector<std::uint8_t>> Records;
};

// A session's handle carries its settings.
constexpr TRACEHANDLE kSessionMark = 0x5E55;
// The mark fills bits 0 to 15, the level 16 to 23 and the flags 32 to 63. Level 5 with flags 3
// gives 0x300055E55.
constexpr int kLevelShift = 16;
constexpr int kFlagsShift = 32;

void Notify(const Provider& provider, WMIDPREQUESTCODE request, Session session)
{
    if (provider.ControlGuid == session.ControlGuid)
    {
        ULONG size = sizeof(session);
        // The callers hold ControlMutex, which is not recursive, so a callback must not register,
        // unregister, or start or stop a session. It gets the address of this call's own copy,
        // which is gone once the call returns.
        provider.Callback(request, provider.Context, &size, &session);
    }
}

} // namespace

void StartTraceSession(const GUID& controlGuid, std::uint32_t flags, std::uint8_t level)
{
    auto& tracing = Immortal<Tracing>();
    const std::lock_guard lock(tracing.ControlMutex);
    tracing.Running = {controlGuid,
                       kSessionMark | TRACEHANDLE{level} << kLevelShift | TRACEHANDLE{flags} << kFlagsShift};
    for (const auto& [registration, provider] : tracing.Providers)
    {
        Notify(provider, WMI_ENABLE_EVENTS, *tracing.Running);
    }
}

void StopTraceSession()
{
    auto& tracing = Immortal<Tracing>();
    const std::lock_guard lock(tracing.ControlMutex);
    // Takes the session out and keeps a copy to tell the providers which one has ended. Without a
    // running session nobody is called.
    if (const std::optional<Session> session = std::exchange(tracing.Running, std::nullopt))
    {
        for (const auto& [registration, provider] : tracing.Providers)
        {
            Notify(provider, WMI_DISABLE_EVENTS, *session);
        }
    }
}

std::vector<std::vector<std::uint8_t>> TakeTraceRecords()
{
    auto& tracing = Immortal<Tracing>();
    const QuietLock lock(tracing.RecordMutex);
    auto copy = tracing.Records; // ThreadSanitizer does not know that the originals may pass to this thread.
    tracing.Records.clear();
    return copy;
}

std::size_t CountTraceProviders()
{
    auto& tracing = Immortal<Tracing>();
    const std::lock_guard lock(tracing.ControlMutex);
    return tracing.Providers.size();
}

} // namespace standin::posix

using namespace standin::posix;

ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG /*classCount*/,
                          TRACE_GUID_REGISTRATION* /*classes*/, const wchar_t* /*imagePath*/,
                          const wchar_t* /*resourceName*/, TRACEHANDLE* registration)
{
    const PlatformCall platform;
    if (!callback || !controlGuid || !registration)
    {
        return ERROR_INVALID_PARAMETER;
    }

    auto& tracing = Immortal<Tracing>();
    const std::lock_guard lock(tracing.ControlMutex);
    *registration = ++tracing.LastRegistration;
    const Provider& provider = tracing.Providers[*registration] = {*controlGuid, callback, context};
    // A provider that registers during a session is enabled before this returns. Its registration
    // has been stored by then, so the callback can already use it.
    if (tracing.Running)
    {
        Notify(provider, WMI_ENABLE_EVENTS, *tracing.Running);
    }
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registration)
{
    const PlatformCall platform;
    auto& tracing = Immortal<Tracing>();
    const std::lock_guard lock(tracing.ControlMutex);
    return tracing.Providers.erase(registration) != 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer)
{
    const PlatformCall platform;
    // The buffer must be the one that Notify passes to a callback, as it is read as a Session.
    return static_cast<const Session*>(buffer)->Handle;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE session)
{
    const PlatformCall platform;
    // The cast drops the flags: 0x300055E55 shifted by 16 is 0x30005, whose low byte is the level,
    // 5.
    return static_cast<UCHAR>(session >> kLevelShift);
}

ULONG GetTraceEnableFlags(TRACEHANDLE session)
{
    const PlatformCall platform;
    return static_cast<ULONG>(session >> kFlagsShift);
}

ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* record)
{
    const PlatformCall platform;
    // Compares the low 16 bits alone, so that a handle passes whatever its level and flags.
    if (static_cast<std::uint16_t>(session) != kSessionMark)
    {
        return ERROR_INVALID_HANDLE;
    }
    // Size counts the header and the data right behind it, all of which is copied below, so that
    // many bytes must be readable. Flags must match exactly: a record that refers to its data by
    // pointer carries a further flag and is refused, since the copy would lack the data.
    if (!record || record->Size < sizeof(*record) || record->Flags != WNODE_FLAG_TRACED_GUID)
    {
        return ERROR_INVALID_PARAMETER;
    }

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    auto& tracing = Immortal<Tracing>();
    const QuietLock lock(tracing.RecordMutex);
    tracing.Records.emplace_back(bytes, bytes + record->Size);
    return ERROR_SUCCESS;
}
