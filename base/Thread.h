#pragma once

#include "base/Sync.h"

#include <atomic>
#include <cstdint>

namespace lumo
{

// A thread whose body is the heir's Run. It is created suspended and holds no reference to its object: the owner
// makes Run return and calls Join before it drops the object.
class Thread : public Waitable
{
public:
    ~Thread() override;

    // Each returns the previous suspend count.
    std::uint32_t Start();
    std::uint32_t Suspend();
    std::uint32_t Resume();

    void Join() const;

protected:
    explicit Thread(std::uint32_t stackSize = 0);

    // An exception that leaves Run is traced and ends the thread.
    virtual void Run() = 0;

private:
    static DWORD WINAPI ThreadProc(void* parameter) noexcept;

    DWORD Id = 0;
    std::atomic<bool> Started{false};
};

} // namespace lumo
