#pragma once

#include "base/Ownership.h"
#include "base/Sync.h"

#include <atomic>
#include <cstdint>

namespace lumo
{

// A thread whose body is the heir's Run. It is created suspended and holds no reference to its object: the owner
// makes Run return and calls Join before it drops the object, unless it lets the thread go.
class Thread : public Waitable
{
public:
    ~Thread() override;

    // Each returns the previous suspend count.
    std::uint32_t Start();
    std::uint32_t Suspend();
    std::uint32_t Resume();

    void Join() const;

    // For the owner, in place of Join, when the thread may be held up for long. The thread finishes on its own: until
    // it has ended it keeps its object, and the library that holds its code, so the owner may drop its reference and
    // the host may free the library. Throws, and lets nothing go, when the library cannot be kept.
    void LetGo();

protected:
    explicit Thread(std::uint32_t stackSize = 0);

    // An exception that leaves Run is traced and ends the thread.
    virtual void Run() = 0;

private:
    enum class Fate : std::uint8_t
    {
        Running,
        LetGo,
        Returned, // From Run.
    };

    static DWORD WINAPI ThreadProc(void* parameter) noexcept;
    void Finish() noexcept;

    DWORD Id = 0;
    std::atomic<bool> Started{false};

    // Whichever of LetGo and Finish comes second sees to the end. LetGo sets Self and Library before it changes this.
    std::atomic<Fate> Destiny{Fate::Running};
    RefPtr<Thread> Self;
    UniqueModule Library;
};

} // namespace lumo
