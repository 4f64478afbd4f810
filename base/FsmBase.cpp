#include "base/FsmBase.h"

#include <array>
#include <cstdio>

namespace lumo
{

void FsmBase::LogError(const char* format, ...) const
{
    std::va_list arguments;
    va_start(arguments, format);
    Log(LogKind::Error, {Name, format, arguments});
    va_end(arguments);
}

void FsmBase::LogInfo(const char* format, ...) const
{
    std::va_list arguments;
    va_start(arguments, format);
    Log(LogKind::Info, {Name, format, arguments});
    va_end(arguments);
}

void FsmBase::LogVerbose(const char* format, ...) const
{
    std::va_list arguments;
    va_start(arguments, format);
    Log(LogKind::Verbose, {Name, format, arguments});
    va_end(arguments);
}

void FsmBase::LogEntry(const char* format, ...) const
{
    std::va_list arguments;
    va_start(arguments, format);
    Log(LogKind::Entry, {Name, format, arguments});
    va_end(arguments);
}

void FsmBase::LogExit(const char* format, ...) const
{
    std::va_list arguments;
    va_start(arguments, format);
    Log(LogKind::Exit, {Name, format, arguments});
    va_end(arguments);
}

void FsmBase::Log(LogKind kind, const LogLine& line) const
{
    switch (kind)
    {
    case LogKind::Error:
        TRACE_ERROR(line);
        break;
    case LogKind::Info:
        TRACE_INFO(line);
        break;
    case LogKind::Verbose:
        TRACE_VERBOSE(line);
        break;
    case LogKind::Entry:
    case LogKind::Exit:
        TRACE_NUMBERED(QTF_INFO, TraceLevel::EntryExit, __LINE__, line);
        break;
    }
}

std::wostream& operator<<(std::wostream& out, const FsmBase::LogLine& line)
{
    // vsnprintf cuts what does not fit; its checked sibling would end the host's process instead.
    std::array<char, 4096> text{};
    std::vsnprintf(text.data(), text.size(), line.Format, line.Arguments);
    text.back() = '\0';
    return out << line.Machine << L": " << text.data();
}

} // namespace lumo
