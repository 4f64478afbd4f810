#include "crypto/CryptBaseWorker.h"

#include "crypto/CryptSelector.h"
#include "crypto/PlatformCalls.h"

#include <climits>
#include <new>
#include <type_traits>

using CryptBaseWorker = NimoCryptBaseController::CryptBaseWorker;

CryptBaseWorker::CryptBaseWorker(NimoCryptBaseController& controller) : Controller(controller) {}

bool CryptBaseWorker::Post(const MessageSp& message) noexcept
{
    return TraceExceptions("Queueing a message for a crypto worker", [&] { Queue.Push(message); });
}

void CryptBaseWorker::Stop()
{
    bool busy = false;
    {
        lumo::CriticalSectionLock lock(StateLock);
        Stopped = true;
        StopEvent.Set();
        busy = Busy;
        if (busy)
        {
            KeptController = lumo::RefPtr<NimoCryptBaseController>(&Controller);
        }
    }

    // Nothing queued would be answered, and the requests hold on to the budget, which the next session needs.
    Queue.Clear();
    if (busy)
    {
        try
        {
            LetGo();
            TRACE_INFO("The crypto worker stops once its operation has ended");
            return;
        }
        catch (const std::exception& error)
        {
            TRACE_ERROR("Waiting for the crypto worker, which cannot be let go: " << error.what());
        }
    }
    Join();
    TRACE_INFO("The crypto worker has stopped");
}

void CryptBaseWorker::Run()
{
    // The stop event comes first, so that a long queue cannot hold up the close.
    while (!lumo::WaitForEither(StopEvent.GetHandle(), Queue.GetCounter()))
    {
        const MessageSp message = Queue.TakeOldest();
        if (!message)
        {
            continue;
        }
        if (!BeginOperation())
        {
            break;
        }
        TraceExceptions("Handling", message->Name, [&] { Dispatch(*message); });
        EndOperation();
    }
    TRACE_INFO("The crypto worker was told to stop");
}

// False once stopped: Stop may have seen the worker idle, and be waiting for it to end.
bool CryptBaseWorker::BeginOperation()
{
    lumo::CriticalSectionLock lock(StateLock);
    Busy = !Stopped;
    return Busy;
}

void CryptBaseWorker::EndOperation()
{
    lumo::CriticalSectionLock lock(StateLock);
    Busy = false;
}

void CryptBaseWorker::ThrowIfStopped() const
{
    lumo::CriticalSectionLock lock(StateLock);
    if (Stopped)
    {
        THROW_WIN32(ERROR_CANCELLED, "The driver has closed");
    }
}

// What runs out of memory before the operation has begun is answered with the refusal written with the request. The
// operation answers for itself once it has begun, and presents no PIN again.
template <class Request>
void CryptBaseWorker::Serve(const Message& message,
                            void (CryptBaseWorker::*operation)(const Request&, const NimoCapabilities&))
{
    const auto& request = MessageCast<Request>(message);
    bool begun = false;
    try
    {
        Serve(request, operation, begun);
    }
    catch (const std::bad_alloc&)
    {
        if (begun)
        {
            throw;
        }
        TRACE_ERROR("Refusing " << request.Name << ": out of memory to begin it");
        SendRefusal(request);
    }
}

template <class Request>
void CryptBaseWorker::Serve(const Request& request,
                            void (CryptBaseWorker::*operation)(const Request&, const NimoCapabilities&), bool& begun)
{
    std::optional<NimoCapabilities> caps;
    {
        lumo::CriticalSectionLock lock(StateLock);
        if (!Stopped)
        {
            caps = Controller.GetDriver().GetCapabilitiesFor(request);
        }
    }
    if (!caps)
    {
        // Nobody would hear the answer, and a wrong PIN would still use up one of the card's tries.
        TRACE_INFO(request.Name << " is dropped: its binding is over");
        return;
    }
    if constexpr (std::is_base_of_v<MsgSCardCryptBaseReq, Request>)
    {
        // The PIN was meant for the card that the request was routed to, and a card that took its place may count the
        // try against its own PIN.
        if (!HoldsCard(request))
        {
            begun = true;
            Answer(request, [&](typename Request::Response& /*response*/) { ThrowIfCardHasLeft(request); });
            return;
        }
    }
    begun = true;
    (this->*operation)(request, *caps);
}

void CryptBaseWorker::ThrowIfCardHasLeft(const MsgSCardCryptBaseReq& request) const
{
    if (!HoldsCard(request))
    {
        THROW_WIN32(SCARD_W_REMOVED_CARD, "The card of " << request.Name << " has left its reader");
    }
}

bool CryptBaseWorker::HoldsCard(const MsgSCardCryptBaseReq& request) const
{
    return HoldsCard(NimoCryptSelector::ParseContainerName(request.FullKeyContainerName).Reader, request.Card);
}

// Out of memory it throws: that is no sign that the card has left.
bool CryptBaseWorker::HoldsCard(const std::wstring& reader, std::uint64_t card) const
{
    try
    {
        return WithSelector([&](NimoCryptSelector& selector) { return selector.HoldsCard(reader, card); });
    }
    catch (const lumo::Win32Error& error)
    {
        TRACE_INFO("The card is not looked for: " << error.what());
        return false;
    }
}

// A card is listed for each binding that is committed. One that has ended by the time the worker comes to its listing
// would never hear of it.
void CryptBaseWorker::List(const MsgInternalDiscoveredCard& card)
{
    bool current = false;
    {
        lumo::CriticalSectionLock lock(StateLock);
        current = !Stopped && Controller.GetDriver().GetBindingNumber() == card.Binding;
    }
    if (!current)
    {
        TRACE_INFO("The listing of '" << card.Reader << "' is dropped: its binding is over");
    }
    else if (!HoldsCard(card.Reader, card.Card))
    {
        TRACE_INFO("The listing of '" << card.Reader << "' is dropped: the card has left");
    }
    else
    {
        try
        {
            EnumerateKeyContainers(card);
        }
        catch (...)
        {
            TraceExceptions("Noting the failed listing", [&] {
                WithSelector([&](NimoCryptSelector& selector) { selector.OnListingFailed(card.Reader, card.Card); });
            });
            throw;
        }
    }
}

void CryptBaseWorker::Dispatch(const Message& message)
{
    TRACE_INFO("Handling " << message);
    switch (message.Type)
    {
    case MessageType::InternalDiscoveredCard:
        return List(MessageCast<MsgInternalDiscoveredCard>(message));
    case MessageType::CryptGetKeyContainerReq:
        return Serve(message, &CryptBaseWorker::GetKeyContainer);
    case MessageType::CryptSignHashReq:
        return Serve(message, &CryptBaseWorker::SignHash);
    case MessageType::CryptDecryptKeyReq:
        return Serve(message, &CryptBaseWorker::DecryptKey);
    case MessageType::CryptVerifyPinReq:
        return Serve(message, &CryptBaseWorker::VerifyPin);
    case MessageType::CryptCreateSecretAgreementReq:
        return Serve(message, &CryptBaseWorker::CreateSecretAgreement);
    case MessageType::CryptDestroySecretAgreementReq:
        return Serve(message, &CryptBaseWorker::DestroySecretAgreement);
    case MessageType::CryptDeriveKeyReq:
        return Serve(message, &CryptBaseWorker::DeriveKey);
    default:
        return;
    }
}

bool CryptBaseWorker::SendResponse(const MsgSCardH2C& request, const MsgSCardC2H& response) const
{
    lumo::CriticalSectionLock lock(StateLock);
    if (Stopped)
    {
        TRACE_INFO("Not sending " << response.Name << ": the driver has closed");
        return false;
    }
    TRACE_INFO("Answering with " << response);
    return Controller.GetDriver().SendResponse(request, response);
}

void CryptBaseWorker::SendRefusal(const MsgSCardPrimitiveH2C& request,
                                  const MsgSCardPrimitiveC2H* unsent) const noexcept
{
    lumo::CriticalSectionLock lock(StateLock);
    if (Stopped)
    {
        TRACE_INFO("Not refusing " << request.Name << ": the driver has closed");
        return;
    }
    if (unsent && PutResultIntoRefusal(request.Refusal, *unsent))
    {
        TRACE_ERROR("Answering " << request.Name << " from what was written in advance");
    }
    else
    {
        TRACE_ERROR("Refusing " << request.Name << ": its answer could not be made or written");
    }
    Controller.GetDriver().SendRefusal(request);
}

std::uint32_t CryptBaseWorker::ResultOfCurrentException()
{
    // A provider may fail without setting a last error. That must not reach the server as success.
    const std::uint32_t code = lumo::CodeOfCurrentException(NTE_NO_MEMORY, NTE_FAIL);
    return code != ERROR_SUCCESS ? code : static_cast<std::uint32_t>(NTE_FAIL);
}

void CryptBaseWorker::PostToController(const MessageSp& message) const
{
    lumo::CriticalSectionLock lock(StateLock);
    if (Stopped)
    {
        TRACE_INFO("Dropping " << message->Name << ": the driver has closed");
        return;
    }
    Controller.GetDriver().PostMessage(message);
}

void CryptBaseWorker::CheckHash(const MsgSCardCryptSignHashReq& request)
{
    if (HashFlagToAlgId(request.HashId) == 0)
    {
        THROW_WIN32(NTE_BAD_ALGID, "HashId " << lumo::Hex(request.HashId) << " is unknown");
    }
    if (request.Hash.size() * CHAR_BIT != HashFlagToBitLength(request.HashId))
    {
        THROW_WIN32(NTE_BAD_HASH, request.Hash.size() << " bytes are no hash of HashId " << lumo::Hex(request.HashId));
    }
}
