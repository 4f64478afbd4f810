#pragma once

#include "standin/cng/bcrypt/Call.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace standin::cng
{

// What CngReadCounts reports.
struct Counters
{
    std::atomic<std::uint32_t> Providers, Keys, Secrets, CryptoApiHandles, InvalidHandles, ProvidersClosedEarly;
};

extern Counters counters;

// A value that was never a handle before, so that a stale handle or one of another kind is always noticed.
std::uintptr_t NewHandleValue();

// The open handles of one kind. An object stays alive while a call uses it, even if another thread closes its handle.
template <class Handle, class Object>
class HandleTable
{
public:
    HandleTable(std::atomic<std::uint32_t>& count, LONG invalid) : Count(count), Invalid(invalid) {}

    Handle Add(Object object) { return Add((Handle)NewHandleValue(), std::make_shared<Object>(std::move(object))); }

    Handle Add(Handle handle, std::shared_ptr<Object> object)
    {
        const std::lock_guard lock(Lock);
        Objects.emplace(handle, std::move(object));
        ++Count;
        return handle;
    }

    std::shared_ptr<Object> Get(Handle handle)
    {
        const std::lock_guard lock(Lock);
        return Find(handle)->second;
    }

    std::shared_ptr<Object> Remove(Handle handle)
    {
        const std::lock_guard lock(Lock);
        std::shared_ptr<Object> object = Objects.extract(Find(handle)).mapped();
        --Count;
        return object;
    }

    bool HasAny(auto predicate)
    {
        const std::lock_guard lock(Lock);
        return std::ranges::any_of(Objects, [&](const auto& entry) { return predicate(*entry.second); });
    }

private:
    auto Find(Handle handle)
    {
        const auto found = Objects.find(handle);
        if (found == Objects.end())
        {
            ++counters.InvalidHandles;
            throw Refusal{Invalid};
        }
        return found;
    }

    std::atomic<std::uint32_t>& Count;
    const LONG Invalid;
    std::mutex Lock;
    std::map<Handle, std::shared_ptr<Object>> Objects;
};

// The table of such objects. Never destroyed: other libraries still close handles while the process ends.
template <class Handle, class Object>
HandleTable<Handle, Object>& GetTable(std::atomic<std::uint32_t>& count, LONG invalid)
{
    static auto* const table = new HandleTable<Handle, Object>(count, invalid);
    return *table;
}

} // namespace standin::cng
