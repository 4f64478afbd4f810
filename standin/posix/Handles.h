#pragma once

#include "standin/posix/Internal.h"

#include <memory>

namespace standin::posix
{

// What a handle stands for. It lives until its handle is closed and no call uses it any more.
class KernelObject
{
public:
    virtual ~KernelObject() = default;
};

// No value is ever given out twice, so a stale handle is always refused.
HANDLE OpenHandle(std::shared_ptr<KernelObject> object);
bool EraseHandle(HANDLE handle);
std::shared_ptr<KernelObject> FindAnyObject(HANDLE handle);

// Null unless the handle is open and stands for a T.
template <class T>
std::shared_ptr<T> FindObject(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(FindAnyObject(handle));
}

} // namespace standin::posix
