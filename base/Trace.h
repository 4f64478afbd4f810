#pragma once

#include "base/Win32.h"

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <ostream>
#include <sstream>
#include <string_view>

// Software tracing. A record is an EVENT_TRACE_HEADER, whose GUID identifies the source file, followed by
//     u16      the message number: the line in that file, unless the call site names a number
//     UTF-16   the provider's name, NUL-terminated
//     UTF-16   the prefix and the text, NUL-terminated

// The trace macros find the nearer of these two, so the library signs its records with its own name.
inline constexpr std::string_view kTraceProviderName = "OstraClient_Smartcard_Driver";
namespace lumo
{
inline constexpr std::string_view kTraceProviderName = "OstraClient_Library_Lumokit";
}

enum TraceFlag : std::uint32_t
{
    QTF_ERROR = 0x001,
    QTF_INFO = 0x002,
    QTF_PRIVATE = 0x004,
    QTF_ENTRYEXIT = 0x008,
    QTF_PROFILE = 0x010,
    QTF_UNITTEST = 0x020,
    QTF_WARNING = 0x040,
    QTF_FAILURE = 0x080,
    QTF_STARTEND = 0x100,
    QTF_LOADUNLOAD = 0x200,
    QTF_NOISE = 0x400,
    QTF_METRICS = 0x800,
};

// A record is written when the session's level is at least the record's.
enum class TraceLevel : std::uint8_t
{
    Error = 9,
    Info = 10,
    EntryExit = 12,
    Verbose = 15,
};

namespace lumo::trace
{

// {8E399559-35BC-41C4-B4FB-337CB896C392}
inline constexpr GUID kControlGuid = {0x8E399559, 0x35BC, 0x41C4, {0xB4, 0xFB, 0x33, 0x7C, 0xB8, 0x96, 0xC3, 0x92}};

// Registers the provider, unless it is registered already. After a removal the next call registers it again: the
// library may be loaded anew while an earlier load still holds it, and its variables keep their values then.
void Register() noexcept;
void Unregister() noexcept;

// The text must outlive all tracing.
void SetPrefix(const char* prefix) noexcept;

// The session's flags in the low half and its level above them; zero while nobody listens.
extern std::atomic<std::uint64_t> Gate;

inline bool IsEnabled(TraceFlag flag, TraceLevel level) noexcept
{
    const std::uint64_t gate = Gate.load(std::memory_order_relaxed);
    return (gate & flag) != 0 && (gate >> 32) >= static_cast<std::uint8_t>(level);
}

// The message identifier of a source file: one GUID for all of them, with a hash of the file's path as its first field.
constexpr GUID MessageIdOf(std::string_view file) noexcept
{
    GUID id = {0xEAE73DB6, 0x121E, 0x47C7, {0x94, 0xA8, 0x76, 0x67, 0x9D, 0xA3, 0x7A, 0x10}};
    for (const char c : file)
    {
        id.Data1 = (id.Data1 ^ static_cast<std::uint8_t>(c)) * 16777619U;
    }
    return id;
}

struct Site
{
    std::string_view Provider;
    GUID MessageId;
    std::uint16_t Number;
    TraceLevel Level;
};

void Write(const Site& site, std::wstring_view text);

} // namespace lumo::trace

namespace lumo
{

// Streams as "0x" and all the hexadecimal digits of the value's type.
struct Hex
{
    template <std::integral T>
    explicit Hex(T value) noexcept : Value(static_cast<std::make_unsigned_t<T>>(value)), Digits(2 * sizeof(T))
    {
    }

    std::uint64_t Value;
    int Digits;
};

std::wostream& operator<<(std::wostream& out, Hex hex);

} // namespace lumo

// The arguments are a stream expression, evaluated only while the gate is open. Tracing never throws.
#define TRACE_NUMBERED(flag, level, number, ...)                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::lumo::trace::IsEnabled(flag, level)) [[unlikely]]                                                        \
        {                                                                                                              \
            try                                                                                                        \
            {                                                                                                          \
                constexpr GUID traceMessageId = ::lumo::trace::MessageIdOf(__FILE__);                                  \
                std::wostringstream traceText;                                                                         \
                traceText << __VA_ARGS__;                                                                              \
                ::lumo::trace::Write({kTraceProviderName, traceMessageId, number, level}, traceText.view());           \
            }                                                                                                          \
            catch (...)                                                                                                \
            {                                                                                                          \
            }                                                                                                          \
        }                                                                                                              \
    } while (false)

#define TRACE_ERROR(...) TRACE_NUMBERED(QTF_ERROR, TraceLevel::Error, __LINE__, __VA_ARGS__)
#define TRACE_WARNING(...) TRACE_NUMBERED(QTF_WARNING, TraceLevel::Error, __LINE__, __VA_ARGS__)
#define TRACE_INFO(...) TRACE_NUMBERED(QTF_INFO, TraceLevel::Info, __LINE__, __VA_ARGS__)
#define TRACE_ENTRY(...) TRACE_NUMBERED(QTF_ENTRYEXIT, TraceLevel::EntryExit, __LINE__, __VA_ARGS__)
#define TRACE_VERBOSE(...) TRACE_NUMBERED(QTF_INFO, TraceLevel::Verbose, __LINE__, __VA_ARGS__)

// Runs a step that we can do without: what it throws is traced as "WHAT failed" and goes no further. It stands outside
// lumo so that its records carry the driver's name, as its callers' own would. True when the step was done.
template <class Step>
bool TraceExceptions(const char* what, Step step) noexcept
{
    try
    {
        step();
        return true;
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR(what << " failed: " << error.what());
        return false;
    }
}

// The same for a step on something named, such as a message: traced as "DOING NAME failed".
template <class Name, class Step>
bool TraceExceptions(const char* doing, const Name& name, Step step) noexcept
{
    try
    {
        step();
        return true;
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR(doing << ' ' << name << " failed: " << error.what());
        return false;
    }
}
