#include "tests/support/DebugOutput.h"

#ifdef _WIN32

#include "base/Win32.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>

namespace
{

// OutputDebugStringW first raises an exception that carries the text, for a debugger of the process; only when nothing
// handles it does the text go to the buffer that all processes share, where another program of the prefix may take it.
// A handler of our own takes it first, so that every text of this process is seen, and no other.
constexpr DWORD kPrintExceptionAnsi = 0x40010006; // DBG_PRINTEXCEPTION_C: length, then the text.
constexpr DWORD kPrintExceptionWide = 0x4001000A; // DBG_PRINTEXCEPTION_WIDE_C: the same in UTF-16, then as ANSI.

class Listener
{
public:
    static Listener& Instance()
    {
        static Listener* const listener = new Listener();
        return *listener;
    }

    std::vector<std::wstring> Take()
    {
        const std::lock_guard lock(Lock);
        return std::exchange(Texts, {});
    }

private:
    Listener() { AddVectoredExceptionHandler(1, &Listener::Handle); }

    static LONG CALLBACK Handle(EXCEPTION_POINTERS* exception)
    {
        const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
        const DWORD code = record.ExceptionCode;
        if ((code != kPrintExceptionAnsi && code != kPrintExceptionWide) || record.NumberParameters < 2)
        {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        const auto length = static_cast<std::size_t>(record.ExceptionInformation[0]);
        std::wstring text;
        if (code == kPrintExceptionWide)
        {
            const auto* wide = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
            text.assign(wide, wcsnlen(wide, length));
        }
        else
        {
            const auto* ansi = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
            const std::string bytes(ansi, strnlen(ansi, length));
            text.assign(bytes.begin(), bytes.end());
        }
        Listener& listener = Instance();
        const std::lock_guard lock(listener.Lock);
        listener.Texts.push_back(std::move(text));
        return EXCEPTION_CONTINUE_EXECUTION;
    }

    std::mutex Lock;
    std::vector<std::wstring> Texts;
};

} // namespace

std::vector<std::wstring> TakeDebugOutput()
{
    return Listener::Instance().Take();
}

#else

#include "standin/posix/Control.h"

std::vector<std::wstring> TakeDebugOutput()
{
    return standin::posix::TakeDebugOutput();
}

#endif
