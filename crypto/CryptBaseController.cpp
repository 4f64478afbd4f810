#include "crypto/CryptBaseController.h"

#include "base/Trace.h"
#include "crypto/CryptBaseWorker.h"
#include "crypto/Handles.h"
#include "protocol/InternalMessages.h"

#include <algorithm>
#include <utility>

namespace
{

struct HashAlgorithm
{
    std::uint32_t Flag;
    std::uint32_t AlgId;
    std::uint32_t BitLength;
};

constexpr HashAlgorithm kHashAlgorithms[] = {
    {CryptHash::kMd5, CALG_MD5, 128},        //
    {CryptHash::kSha1, CALG_SHA1, 160},      //
    {CryptHash::kSha256, CALG_SHA_256, 256}, //
    {CryptHash::kSha384, CALG_SHA_384, 384}, //
    {CryptHash::kSha512, CALG_SHA_512, 512},
};

HashAlgorithm FindHashAlgorithm(std::uint32_t flag) noexcept
{
    for (const HashAlgorithm& algorithm : kHashAlgorithms)
    {
        if (algorithm.Flag == flag)
        {
            return algorithm;
        }
    }
    return {};
}

bool IsListingOf(const Message& message, const std::wstring& reader)
{
    return message.Type == MessageType::InternalDiscoveredCard &&
           MessageCast<MsgInternalDiscoveredCard>(message).Reader == reader;
}

} // namespace

NimoCryptBaseController::NimoCryptBaseController(const DriverLink& driver, NimoCryptSelector& selector) noexcept
    : Driver(driver), Selector(selector)
{
}

NimoCryptBaseController::~NimoCryptBaseController() = default;

void NimoCryptBaseController::Start()
{
    if (!HasWorker())
    {
        const auto worker = CreateWorker();
        worker->Start();
        SetWorker(worker);
    }
}

void NimoCryptBaseController::Stop()
{
    if (const auto worker = GetWorker())
    {
        worker->Stop();
        SetWorker(nullptr);
    }
}

bool NimoCryptBaseController::HasWorker() const
{
    return static_cast<bool>(GetWorker());
}

bool NimoCryptBaseController::PostInternalMessage(const MessageSp& message)
{
    return Post(message);
}

bool NimoCryptBaseController::PostRequest(const MsgSCardH2CSp& request)
{
    return Post(request);
}

void NimoCryptBaseController::DropQueued()
{
    if (const auto worker = GetWorker())
    {
        worker->DropQueued();
    }
}

std::uint32_t NimoCryptBaseController::HashFlagToAlgId(std::uint32_t hashFlag) noexcept
{
    return FindHashAlgorithm(hashFlag).AlgId;
}

std::uint32_t NimoCryptBaseController::HashFlagToBitLength(std::uint32_t hashFlag) noexcept
{
    return FindHashAlgorithm(hashFlag).BitLength;
}

lumo::RefPtr<NimoCryptBaseController::CryptBaseWorker> NimoCryptBaseController::GetWorker() const
{
    lumo::CriticalSectionLock lock(WorkerLock);
    return Worker;
}

void NimoCryptBaseController::SetWorker(lumo::RefPtr<CryptBaseWorker> worker)
{
    lumo::CriticalSectionLock lock(WorkerLock);
    Worker = std::move(worker);
}

bool NimoCryptBaseController::Post(const MessageSp& message)
{
    if (const auto worker = GetWorker())
    {
        return worker->Post(message);
    }
    TRACE_ERROR("There is no worker for " << *message);
    return false;
}

void NimoCryptBaseController::MessageQueue::Push(const MessageSp& message)
{
    lumo::CriticalSectionLock lock(Lock);
    if (message->Type == MessageType::InternalDiscoveredCard)
    {
        const std::wstring& reader = MessageCast<MsgInternalDiscoveredCard>(*message).Reader;
        const auto waiting = std::find_if(Messages.begin(), Messages.end(),
                                          [&reader](const MessageSp& queued) { return IsListingOf(*queued, reader); });
        if (waiting != Messages.end())
        {
            *waiting = message;
            return;
        }
    }
    Messages.push_back(message);
    lumo::ScopeExit takeBack([this] { Messages.pop_back(); });
    Counter.Release();
    takeBack.Dismiss();
}

MessageSp NimoCryptBaseController::MessageQueue::TakeOldest()
{
    lumo::CriticalSectionLock lock(Lock);
    if (Messages.empty())
    {
        return nullptr;
    }
    MessageSp message = std::move(Messages.front());
    Messages.pop_front();
    return message;
}

// The counts of the dropped messages are taken back as far as they are left: the worker may have taken one already,
// and then finds the queue empty.
void NimoCryptBaseController::MessageQueue::Clear() noexcept
{
    std::deque<MessageSp> dropped;
    {
        lumo::CriticalSectionLock lock(Lock);
        dropped.swap(Messages);
        TraceExceptions("Taking back the counts of dropped messages", [&] {
            for (std::size_t i = 0; i < dropped.size() && Counter.Wait(0); ++i)
            {
            }
        });
    }
    TRACE_INFO("Dropped " << dropped.size() << " queued messages");
}
