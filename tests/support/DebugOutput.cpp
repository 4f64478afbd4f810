#include "tests/support/DebugOutput.h"

#ifdef _WIN32

#include "base/Win32.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
        SetEvent(BufferReady);
        std::thread(&Listener::Listen, this).detach();
    }

    // A text that was written before the call is taken here if the listening thread has not yet woken for it: the
    // writer does not wait until a viewer has read what it wrote.
    std::vector<std::wstring> Take()
    {
        std::unique_lock lock(Lock);
        while (WaitForSingleObject(DataReady, 0) == WAIT_OBJECT_0)
        {
            Read();
        }
        Done.wait(lock, [this] { return ReadByListener == WokenListener.load(); });
        return std::exchange(Texts, {});
    }

private:
    static constexpr DWORD kBufferSize = 4096;

    // For the life of the process. Every program in the Wine prefix listens on the same buffer, so while several run
    // at once a text may be taken by another, which drops it.
    [[noreturn]] void Listen()
    {
        for (;;)
        {
            WaitForSingleObject(DataReady, INFINITE);
            ++WokenListener;
            const std::lock_guard lock(Lock);
            Read();
            ++ReadByListener;
            Done.notify_all();
        }
    }

    // With the lock, after a wait for DataReady that succeeded.
    void Read()
    {
        DWORD writer = 0;
        std::memcpy(&writer, View, sizeof(writer));
        if (writer == GetCurrentProcessId())
        {
            const char* const text = View + sizeof(writer);
            const std::string bytes(text, strnlen(text, kBufferSize - sizeof(writer)));
            Texts.emplace_back(bytes.begin(), bytes.end());
        }
        SetEvent(BufferReady);
    }

    HANDLE BufferReady;
    HANDLE DataReady;
    HANDLE Mapping;
    const char* View;
    std::mutex Lock;
    std::condition_variable Done;
    std::atomic<std::uint64_t> WokenListener{0}; // Counted as soon as the listening thread wakes, before the lock.
    std::uint64_t ReadByListener = 0;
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
