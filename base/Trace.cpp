#include "base/Trace.h"

#include "base/Bytes.h"

#include <evntrace.h>

#include <cstring>

namespace lumo
{
namespace trace
{
namespace
{

// A record's size field has 16 bits, and the system adds a header of its own.
constexpr std::size_t kMaxTextLength = 30000;

// Set from a registration until its removal.
std::atomic_flag Registered;
std::atomic<TRACEHANDLE> Registration{0};
std::atomic<TRACEHANDLE> Session{0};
std::atomic<const char*> Prefix{""};

// Called by the system, on any thread, when a trace session switches the provider on or off.
ULONG WINAPI ControlCallback(WMIDPREQUESTCODE request, PVOID /*context*/, ULONG* bufferSize, PVOID buffer)
{
    *bufferSize = 0;
    switch (request)
    {
    case WMI_ENABLE_EVENTS:
    {
        const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
        Session = session;
        Gate = std::uint64_t{GetTraceEnableLevel(session)} << 32 | GetTraceEnableFlags(session);
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        Gate = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void AppendUInt16(Bytes& record, unsigned value)
{
    record.push_back(static_cast<std::uint8_t>(value));
    record.push_back(static_cast<std::uint8_t>(value >> 8));
}

template <class Char>
void AppendText(Bytes& record, std::basic_string_view<Char> text)
{
    for (const Char c : text)
    {
        AppendUInt16(record, c == 0 ? ' ' : static_cast<std::uint16_t>(c));
    }
}

} // namespace

std::atomic<std::uint64_t> Gate{0};

void Register() noexcept
{
    if (Registered.test_and_set())
    {
        return;
    }

    TRACE_GUID_REGISTRATION eventClass{&kControlGuid, nullptr};
    TRACEHANDLE registration = 0;
    if (RegisterTraceGuidsW(ControlCallback, nullptr, &kControlGuid, 1, &eventClass, nullptr, nullptr, &registration) ==
        ERROR_SUCCESS)
    {
        Registration = registration;
    }
    else
    {
        Registered.clear();
    }
}

void Unregister() noexcept
{
    if (const TRACEHANDLE registration = Registration.exchange(0))
    {
        UnregisterTraceGuids(registration);
        Gate = 0;
        Registered.clear();
    }
}

void SetPrefix(const char* prefix) noexcept
{
    Prefix = prefix;
}

void Write(const Site& site, std::wstring_view text)
{
    Bytes record(sizeof(EVENT_TRACE_HEADER));
    AppendUInt16(record, site.Number);
    AppendText(record, site.Provider);
    AppendUInt16(record, 0);
    if (const std::string_view prefix = Prefix.load(); !prefix.empty())
    {
        AppendText(record, prefix);
        AppendUInt16(record, ' ');
    }
    AppendText(record, text.substr(0, kMaxTextLength));
    AppendUInt16(record, 0);

    EVENT_TRACE_HEADER header{};
    header.Size = static_cast<USHORT>(record.size());
    header.Class.Level = static_cast<UCHAR>(site.Level);
    header.Guid = site.MessageId;
    header.Flags = WNODE_FLAG_TRACED_GUID;
    std::memcpy(record.data(), &header, sizeof(header));
    TraceEvent(Session, reinterpret_cast<EVENT_TRACE_HEADER*>(record.data()));
}

} // namespace trace

std::wostream& operator<<(std::wostream& out, Hex hex)
{
    out << L"0x";
    for (int shift = 4 * (hex.Digits - 1); shift >= 0; shift -= 4)
    {
        out << L"0123456789ABCDEF"[(hex.Value >> shift) & 0xF];
    }
    return out;
}

} // namespace lumo
