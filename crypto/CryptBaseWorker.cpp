#include "crypto/CryptBaseWorker.h"

#include "crypto/PlatformCalls.h"

#include <climits>

using CryptBaseWorker = NimoCryptBaseController::CryptBaseWorker;

CryptBaseWorker::CryptBaseWorker(NimoCryptBaseController& controller) : Controller(controller) {}

void CryptBaseWorker::Post(const MessageSp& message) noexcept
{
    TraceExceptions("Queueing a message for a crypto worker", [&] { Queue.Push(message); });
}

void CryptBaseWorker::Stop()
{
    StopEvent.Set();
    Join();
    TRACE_INFO("The crypto worker has stopped");
}

void CryptBaseWorker::Run()
{
    // The stop event comes first, so that a long queue cannot hold up the close.
    while (!lumo::WaitForEither(StopEvent.GetHandle(), Queue.GetCounter()))
    {
        const MessageSp message = Queue.TakeOldest();
        try
        {
            Dispatch(*message);
        }
        catch (const std::exception& error)
        {
            TRACE_ERROR("Handling " << message->Name << " failed: " << error.what());
        }
    }
    TRACE_INFO("The crypto worker was told to stop");
}

template <class Request>
void CryptBaseWorker::Serve(const Message& message,
                            void (CryptBaseWorker::*operation)(const Request&, const NimoCapabilities&))
{
    const auto& request = MessageCast<Request>(message);
    if (const std::optional<NimoCapabilities> caps = Controller.GetDriver().GetCapabilitiesFor(request))
    {
        (this->*operation)(request, *caps);
    }
    else
    {
        // Nobody would hear the answer, and a wrong PIN would still use up one of the card's tries.
        TRACE_INFO(request.Name << " is dropped: its binding is over");
    }
}

void CryptBaseWorker::Dispatch(const Message& message)
{
    TRACE_INFO("Handling " << message);
    switch (message.Type)
    {
    case MessageType::InternalDiscoveredCard:
        return EnumerateKeyContainers(MessageCast<MsgInternalDiscoveredCard>(message));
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

void CryptBaseWorker::SendResponse(const MsgSCardH2C& request, const MsgSCardC2H& response) const
{
    TRACE_INFO("Answering with " << response);
    Controller.GetDriver().SendResponse(request, response);
}

std::uint32_t CryptBaseWorker::ResultOfCurrentException()
{
    // A provider may fail without setting a last error. That must not reach the server as success.
    const std::uint32_t code = lumo::CodeOfCurrentException(NTE_NO_MEMORY, NTE_FAIL);
    return code != ERROR_SUCCESS ? code : static_cast<std::uint32_t>(NTE_FAIL);
}

void CryptBaseWorker::PostToController(const MessageSp& message) const
{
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
