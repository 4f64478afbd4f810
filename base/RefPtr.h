#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace lumo
{

// An intrusive reference count. It starts at zero; the first RefPtr takes the first reference.
class RefCount
{
public:
    virtual ~RefCount() = default;

    void AddRef() const noexcept { ++Count; }

    void Release() const noexcept
    {
        if (--Count == 0)
        {
            delete this;
        }
    }

protected:
    RefCount() = default;

    // The count belongs to an object's holders, not to its value.
    RefCount(const RefCount&) noexcept {}
    RefCount& operator=(const RefCount&) noexcept { return *this; }

private:
    mutable std::atomic<std::uint32_t> Count{0};
};

// Holds one reference. The count is thread-safe; a RefPtr itself is not, so each thread uses its own copy.
template <class T>
class RefPtr
{
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) noexcept {} // NOLINT(google-explicit-constructor)

    explicit RefPtr(T* object) noexcept : Pointer(object)
    {
        if (Pointer)
        {
            Pointer->RefCount::AddRef();
        }
    }

    RefPtr(const RefPtr& other) noexcept : RefPtr(other.Pointer) {}
    RefPtr(RefPtr&& other) noexcept : Pointer(std::exchange(other.Pointer, nullptr)) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RefPtr(const RefPtr<U>& other) noexcept : RefPtr(other.Get()) // NOLINT(google-explicit-constructor)
    {
    }

    ~RefPtr()
    {
        if (Pointer)
        {
            Pointer->RefCount::Release();
        }
    }

    // The parameter takes the new reference before the old one goes, so the old object may own the source.
    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(Pointer, other.Pointer);
        return *this;
    }

    T* Get() const noexcept { return Pointer; }
    T& operator*() const noexcept { return *Pointer; }
    T* operator->() const noexcept { return Pointer; }
    explicit operator bool() const noexcept { return Pointer != nullptr; }

    friend bool operator==(const RefPtr& left, const RefPtr& right) noexcept { return left.Pointer == right.Pointer; }

private:
    T* Pointer = nullptr;
};

template <class T, class... Arguments>
RefPtr<T> MakeRef(Arguments&&... arguments)
{
    return RefPtr<T>(new T(std::forward<Arguments>(arguments)...));
}

} // namespace lumo
