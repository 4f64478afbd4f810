#pragma once

#include "base/Trace.h"

#include <cstdarg>
#include <string>

namespace lumo
{

// The name and the log of a state machine. The formats are printf's; %S takes a wide string.
class FsmBase
{
public:
    FsmBase(const FsmBase&) = delete;
    FsmBase& operator=(const FsmBase&) = delete;
    virtual ~FsmBase() = default;

    void LogError(const char* format, ...) const;
    void LogInfo(const char* format, ...) const;
    void LogVerbose(const char* format, ...) const;
    void LogEntry(const char* format, ...) const;
    void LogExit(const char* format, ...) const;

protected:
    enum class LogKind
    {
        Error,
        Info,
        Verbose,
        Entry,
        Exit,
    };

    // A line that is not formatted until it is streamed. It is cut at 4095 characters.
    struct LogLine
    {
        const std::wstring& Machine;
        const char* Format;
        std::va_list& Arguments;
    };
    friend std::wostream& operator<<(std::wostream& out, const LogLine& line);

    explicit FsmBase(std::wstring name) : Name(std::move(name)) {}

    // Where all five log operations end. An heir overrides it to log under its own provider, flags and numbers.
    virtual void Log(LogKind kind, const LogLine& line) const;

private:
    std::wstring Name;
};

} // namespace lumo
