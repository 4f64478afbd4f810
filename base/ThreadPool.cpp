#include "base/ThreadPool.h"

#include "base/Ownership.h"
#include "base/Win32Error.h"

#include <memory>

namespace lumo
{
namespace
{

// What one callback needs to stay alive. The system pool owns it from the submit until the callback has run.
struct QueuedItem
{
    UniqueModule Library;
    WorkItemSp Item;
};

} // namespace

UniqueModule ReferenceThisLibrary()
{
    static const wchar_t anchor = 0;
    UniqueModule library;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &anchor, library.Put()))
    {
        THROW_LAST_ERROR("GetModuleHandleExW failed");
    }
    return library;
}

void ThreadPool::QueueWorkItem(const WorkItemSp& item)
{
    auto queued = std::make_unique<QueuedItem>(QueuedItem{ReferenceThisLibrary(), item});
    TRACE_INFO("Queueing work item " << *item);
    if (!TrySubmitThreadpoolCallback(WorkItemCallback, queued.get(), nullptr))
    {
        THROW_LAST_ERROR("TrySubmitThreadpoolCallback failed");
    }
    static_cast<void>(queued.release());
}

void CALLBACK ThreadPool::WorkItemCallback(PTP_CALLBACK_INSTANCE instance, void* context) noexcept
{
    const std::unique_ptr<QueuedItem> queued(static_cast<QueuedItem*>(context));

    // The reference may be the last one, and code cannot unmap itself: the pool drops it after we have returned.
    FreeLibraryWhenCallbackReturns(instance, queued->Library.Detach());
    try
    {
        queued->Item->Execute();
    }
    catch (const std::exception& error)
    {
        TRACE_ERROR("A work item failed: " << error.what());
    }
}

} // namespace lumo
