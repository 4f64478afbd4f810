#pragma once

#include "base/Object.h"
#include "base/Ownership.h"

#include <cstdint>

namespace lumo
{

// A recursive lock.
class CriticalSection
{
public:
    CriticalSection() noexcept;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    ~CriticalSection();

    void Enter() noexcept;
    void Leave() noexcept;

private:
    CRITICAL_SECTION Section{};
};

class [[nodiscard]] CriticalSectionLock
{
public:
    explicit CriticalSectionLock(CriticalSection& section) noexcept : Section(section) { Section.Enter(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    ~CriticalSectionLock() { Section.Leave(); }

private:
    CriticalSection& Section;
};

// What every kernel object of the library is created with: the default security descriptor.
class SecurityAttributes : public Object
{
public:
    explicit SecurityAttributes(bool inherit = false) noexcept;

    SECURITY_ATTRIBUTES* Get() noexcept { return &Attributes; }

private:
    SECURITY_ATTRIBUTES Attributes;
};

// A kernel object that can be waited for. All failures are traced and thrown as Win32Error.
class Waitable : public Object
{
public:
    // False when the time ran out; a time-out of 0 polls.
    bool Wait(std::uint32_t milliseconds) const;

    HANDLE GetHandle() const noexcept { return Handle.Get(); }

protected:
    // Takes the result of the named create call, and throws the last error if that is null.
    void Adopt(HANDLE handle, const char* call);

private:
    UniqueHandle Handle;
};

class SyncEvent : public Waitable
{
public:
    explicit SyncEvent(bool manualReset = true, bool signalled = false, const wchar_t* name = nullptr);

    void Set();
    void Reset();
};

class Semaphore : public Waitable
{
public:
    static constexpr LONG kMaximumCount = 0x10000;

    explicit Semaphore(LONG initialCount = 0, LONG maximumCount = kMaximumCount, const wchar_t* name = nullptr);

    // Throws, and leaves the count as it was, when the maximum would be exceeded.
    void Release(LONG count = 1, LONG* previousCount = nullptr);
};

// Waits without a time limit for either object. True when it was the first, which wins when both are signalled.
bool WaitForEither(HANDLE first, HANDLE second);

} // namespace lumo
