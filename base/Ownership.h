#pragma once

#include "base/Win32.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace lumo
{

// Owns a platform handle whose empty value is zero, and gives it to Close at the end.
template <class Handle, auto Close>
class Unique
{
public:
    Unique() = default;
    explicit Unique(Handle handle) noexcept : Value(handle) {}
    Unique(Unique&& other) noexcept : Value(other.Detach()) {}
    ~Unique() { Reset(); }

    Unique& operator=(Unique&& other) noexcept
    {
        Reset(other.Detach());
        return *this;
    }

    Handle Get() const noexcept { return Value; }
    explicit operator bool() const noexcept { return Value != Handle{}; }

    // For the out parameter of the call that opens the handle.
    Handle* Put() noexcept
    {
        Reset();
        return &Value;
    }

    Handle Detach() noexcept { return std::exchange(Value, Handle{}); }

    void Reset(Handle handle = Handle{}) noexcept
    {
        if (const Handle old = std::exchange(Value, handle); old != Handle{})
        {
            Close(old);
        }
    }

private:
    Handle Value{};
};

// The address of an imported function is no constant, so each handle type names a function of our own.
void CloseKernelHandle(HANDLE handle) noexcept;
void CloseModule(HMODULE module) noexcept;

using UniqueHandle = Unique<HANDLE, CloseKernelHandle>;
using UniqueModule = Unique<HMODULE, CloseModule>;

// The export of that name as a pointer of the given type; null when the module lacks it.
template <class Function>
Function GetExport(const UniqueModule& module, const char* name) noexcept
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module.Get(), name)));
}

// Runs an action when the scope ends, unless it was dismissed. The action must not throw.
template <class Action>
class [[nodiscard]] ScopeExit
{
public:
    explicit ScopeExit(Action action) noexcept : Pending(std::move(action)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    ~ScopeExit() // NOLINT(bugprone-exception-escape)
    {
        if (Armed)
        {
            Pending();
        }
    }

    void Dismiss() noexcept { Armed = false; }

private:
    Action Pending;
    bool Armed = true;
};

// Overwrites memory with zeros before it gives it back.
template <class T>
struct WipingAllocator
{
    using value_type = T;

    WipingAllocator() = default;

    template <class U>
    explicit WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }

    void deallocate(T* memory, std::size_t count) noexcept
    {
        SecureZeroMemory(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }

    bool operator==(const WipingAllocator&) const = default;
};

// A buffer for PINs: no copy of its contents outlives it, not even one left behind when it grew.
template <class T>
using SecretVector = std::vector<T, WipingAllocator<T>>;

} // namespace lumo
