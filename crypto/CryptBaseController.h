#pragma once

#include "base/Sync.h"
#include "crypto/DriverLink.h"

#include <cstdint>
#include <deque>

class NimoCryptSelector;

// Owns the worker thread of one family of providers, and forwards to it from any thread.
class NimoCryptBaseController : public lumo::Object
{
public:
    class CryptBaseWorker;

    ~NimoCryptBaseController() override;

    // Each does nothing when it is done already. Stop does not wait for an operation under way: the worker is let go
    // and ends after it, unless it cannot be let go. Not for the worker's own thread.
    void Start();
    void Stop();
    bool HasWorker() const;

    // Before Start and after Stop a message leaves nothing but an error trace. False when the message was not queued:
    // the caller answers a request that was not.
    bool PostInternalMessage(const MessageSp& message); // False when it was not queued.
    [[nodiscard]] bool PostRequest(const MsgSCardH2CSp& request);

    // Lets go of all that waits in the worker's queue, with what it holds of the request budget. For a binding that
    // has ended, whose requests and listings nobody would hear of.
    void DropQueued();

    const DriverLink& GetDriver() const noexcept { return Driver; }
    NimoCryptSelector& GetSelector() const noexcept { return Selector; }

    // Both give zero for anything but a single known hash.
    static std::uint32_t HashFlagToAlgId(std::uint32_t hashFlag) noexcept;
    static std::uint32_t HashFlagToBitLength(std::uint32_t hashFlag) noexcept;

protected:
    // The selector owns the controller and the link.
    NimoCryptBaseController(const DriverLink& driver, NimoCryptSelector& selector) noexcept;

    virtual lumo::RefPtr<CryptBaseWorker> CreateWorker() = 0;

private:
    class MessageQueue;

    lumo::RefPtr<CryptBaseWorker> GetWorker() const;
    void SetWorker(lumo::RefPtr<CryptBaseWorker> worker);
    bool Post(const MessageSp& message);

    const DriverLink& Driver;
    NimoCryptSelector& Selector;

    // The dispatcher may post while the state machine is still starting us. Held for the pointer only.
    mutable lumo::CriticalSection WorkerLock;
    lumo::RefPtr<CryptBaseWorker> Worker;
};

// First in, first out, from any number of threads to one.
class NimoCryptBaseController::MessageQueue
{
public:
    // Throws, and leaves the queue as it was, when the message cannot be counted. A listing of a card takes the place
    // of one that waits for the same reader, so that each reader has one at most.
    void Push(const MessageSp& message);

    // One wait on this is satisfied for each message pushed, but those dropped; the waiter then takes that message.
    HANDLE GetCounter() const noexcept { return Counter.GetHandle(); }

    // Null when a message that was counted has been dropped since.
    MessageSp TakeOldest();

    void Clear() noexcept;

private:
    lumo::CriticalSection Lock;
    std::deque<MessageSp> Messages;
    lumo::Semaphore Counter;
};
