#pragma once

// Marks the calling thread as being inside a call of the platform's, for as long as one lives: an entry point of a
// stand-in, or the work of the pool's and the threads' own around the driver's code. A real platform call reports a
// want of memory as its own error, never as an exception, so a test that makes the driver's allocations fail must let
// these through. Scopes nest; the code that a platform call runs for the caller (a pool callback, a thread's routine)
// runs in a CallerCode scope.
//
// Every stand-in reaches the one mark of the calling thread: on Linux it lives in our Win32 layer, which they all
// share. Windows libraries keep their own runtimes, which no test's allocator reaches, so there it is kept but read by
// nobody.
#pragma GCC visibility push(default)
namespace standin
{

class PlatformCall
{
public:
    PlatformCall() noexcept;
    PlatformCall(const PlatformCall&) = delete;
    PlatformCall& operator=(const PlatformCall&) = delete;
    ~PlatformCall();

    // Whether the calling thread is inside one, and not in the caller's code that it runs.
    static bool IsUnderway() noexcept;
};

// The caller's code that a platform call runs, such as a pool callback: outside the platform until it returns.
class CallerCode
{
public:
    CallerCode() noexcept;
    CallerCode(const CallerCode&) = delete;
    CallerCode& operator=(const CallerCode&) = delete;
    ~CallerCode();

private:
    unsigned Depth;
};

} // namespace standin
#pragma GCC visibility pop
