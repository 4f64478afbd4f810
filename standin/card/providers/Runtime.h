#pragma once

// What the KSP and the CSP are built on. One lock guards all of it, and Serve holds that lock while a call does its
// work.

#include "standin/card/Serving.h"
#include "standin/card/providers/Providers.h"

#include <memory>
#include <mutex>

namespace standin::providers
{

// The frame of every call: the log, holds and failures, then the work. The size is that of the result, if there is one.
LONG Serve(const Call& call, DWORD* size, const std::function<void()>& work) noexcept;

std::unique_lock<std::mutex> Lock();

// Under the lock.
OpenCounts& Open();

// Whatever a handle stands for. It is counted while it lives.
class Object
{
public:
    explicit Object(std::size_t OpenCounts::*kind) : Kind(kind) { ++(Open().*Kind); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() { --(Open().*Kind); }

private:
    std::size_t OpenCounts::*Kind;
};

// A handle's low 32 bits are zero, so one that was cut short stands for nothing. A buffer's handle is its address.
ULONG_PTR Add(std::unique_ptr<Object> object);
void AddBuffer(const void* address, std::unique_ptr<Object> object);
Object* FindObject(ULONG_PTR handle);
void Remove(ULONG_PTR handle);

template <class Kind>
Kind& Find(ULONG_PTR handle, LONG otherwise)
{
    auto* object = dynamic_cast<Kind*>(FindObject(handle));
    if (object == nullptr)
    {
        ++Open().InvalidHandles;
        throw Refusal{otherwise};
    }
    return *object;
}

// For the card module, which is a library of its own and takes no lock itself. Admit gives the code that the call is to
// fail with, or 0.
STANDIN_PROVIDERS_API LONG AdmitModuleCall(const Call& call) noexcept;
STANDIN_PROVIDERS_API void CountModuleContexts(int change) noexcept;

} // namespace standin::providers
