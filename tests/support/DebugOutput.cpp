#include "tests/support/DebugOutput.h"

#ifdef _WIN32

#include "base/Win32.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace
{

// The system's own way of handing debug output to a viewer when no debugger is attached: a shared buffer that begins
// with the writer's process id, and two events to take turns on it. Other processes may write too, so only this one's
// texts are kept.
class Listener
{
public:
    Listener()
        : BufferReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY")),
          DataReady(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")),
          Mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER")),
          View(Mapping ? static_cast<const char*>(MapViewOfFile(Mapping, FILE_MAP_READ, 0, 0, kBufferSize)) : nullptr)
    {
        if (!BufferReady || !DataReady || !View)
        {
            throw std::runtime_error("Cannot listen to the debug output");
        }
        std::thread(&Listener::Listen, this).detach();
    }

    std::vector<std::wstring> Take()
    {
        const std::lock_guard lock(Lock);
        return std::exchange(Texts, {});
    }

private:
    static constexpr DWORD kBufferSize = 4096;

    // For the life of the process.
    [[noreturn]] void Listen()
    {
        for (;;)
        {
            SetEvent(BufferReady);
            WaitForSingleObject(DataReady, INFINITE);
            DWORD writer = 0;
            std::memcpy(&writer, View, sizeof(writer));
            if (writer == GetCurrentProcessId())
            {
                const std::string text(View + sizeof(writer),
                                       strnlen(View + sizeof(writer), kBufferSize - sizeof(writer)));
                const std::lock_guard lock(Lock);
                Texts.emplace_back(text.begin(), text.end());
            }
        }
    }

    HANDLE BufferReady;
    HANDLE DataReady;
    HANDLE Mapping;
    const char* View;
    std::mutex Lock;
    std::vector<std::wstring> Texts;
};

} // namespace

std::vector<std::wstring> TakeDebugOutput()
{
    static Listener* const listener = new Listener();
    return listener->Take();
}

#else

#include "standin/posix/Control.h"

std::vector<std::wstring> TakeDebugOutput()
{
    return standin::posix::TakeDebugOutput();
}

#endif
