#include "standin/posix/Handles.h"

#include <array>
#include <atomic>
#include <unordered_map>

namespace standin::posix
{
namespace
{

constexpr std::uintptr_t kHandleStep = 4;

// The table is split so that threads at different objects seldom meet.
struct Shard
{
    std::mutex Mutex;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> Objects;
};
using Table = std::array<Shard, 64>;

std::atomic<std::uintptr_t> NextHandle{0x1000};

Shard& ShardOf(HANDLE handle)
{
    auto& table = Immortal<Table>();
    return table[reinterpret_cast<std::uintptr_t>(handle) / kHandleStep % table.size()];
}

} // namespace

HANDLE OpenHandle(std::shared_ptr<KernelObject> object)
{
    const auto handle = reinterpret_cast<HANDLE>(NextHandle.fetch_add(kHandleStep, std::memory_order_relaxed));
    Shard& shard = ShardOf(handle);
    const QuietLock lock(shard.Mutex);
    shard.Objects.emplace(handle, std::move(object));
    return handle;
}

bool EraseHandle(HANDLE handle)
{
    const std::shared_ptr<KernelObject> object = FindAnyObject(handle); // Destroyed outside the lock.
    Shard& shard = ShardOf(handle);
    const QuietLock lock(shard.Mutex);
    return shard.Objects.erase(handle) != 0;
}

std::shared_ptr<KernelObject> FindAnyObject(HANDLE handle)
{
    Shard& shard = ShardOf(handle);
    const QuietLock lock(shard.Mutex);
    const auto found = shard.Objects.find(handle);
    return found == shard.Objects.end() ? nullptr : found->second;
}

std::size_t CountOpenHandles()
{
    std::size_t count = 0;
    for (Shard& shard : Immortal<Table>())
    {
        const QuietLock lock(shard.Mutex);
        count += shard.Objects.size();
    }
    return count;
}

} // namespace standin::posix
