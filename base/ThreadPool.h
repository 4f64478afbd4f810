#pragma once

#include "base/Object.h"
#include "base/Ownership.h"
#include "base/Win32.h"

namespace lumo
{

class WorkItem : public Object
{
public:
    // Runs on a pool thread. An exception that leaves it is traced and goes no further.
    virtual void Execute() = 0;
};

using WorkItemSp = RefPtr<WorkItem>;

// Keeps the code of this library mapped until it is dropped, whatever the host does. Throws when the loader refuses.
UniqueModule ReferenceThisLibrary();

// A front of the system thread pool. A queued item, and the library that holds its code, stay alive until it has
// run, even if the host frees the library in the meantime.
class ThreadPool : public Object
{
public:
    // Any thread. Throws when the pool refuses, and then keeps nothing of the item.
    void QueueWorkItem(const WorkItemSp& item);

private:
    static void CALLBACK WorkItemCallback(PTP_CALLBACK_INSTANCE instance, void* context) noexcept;
};

} // namespace lumo
