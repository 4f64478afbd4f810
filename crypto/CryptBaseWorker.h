#pragma once

#include "base/Thread.h"
#include "crypto/CryptBaseController.h"
#include "protocol/InternalMessages.h"
#include "protocol/crypt/CryptRequests.h"
#include "protocol/wire/ResponseWriter.h"

#include <cstdint>
#include <exception>

// The thread on which everything happens that touches one family's providers, one message at a time and in order.
class NimoCryptBaseController::CryptBaseWorker : public lumo::Thread
{
public:
    // A message that cannot be queued is traced, and false returned.
    bool Post(const MessageSp& message) noexcept;
    void DropQueued() noexcept { Queue.Clear(); }

    // What is still queued is dropped at once. An operation that is under way, perhaps in a provider that shows a
    // window, is not waited for: it goes on without the driver, sends nothing, and the thread ends after it.
    void Stop();

protected:
    // What both families tell the server about every key.
    static constexpr std::uint32_t kSupportedHashes =
        CryptHash::kMd5 | CryptHash::kSha1 | CryptHash::kSha256 | CryptHash::kSha384 | CryptHash::kSha512;
    static constexpr std::uint32_t kSupportedCiphers = 0x10;

    // The controller owns the worker.
    explicit CryptBaseWorker(NimoCryptBaseController& controller);

    // May throw: the server then hears nothing of the card.
    virtual void EnumerateKeyContainers(const MsgInternalDiscoveredCard& card) = 0;

    // Each is given the capabilities of the request's own binding.
    virtual void GetKeyContainer(const MsgSCardCryptGetKeyContainerReq& request, const NimoCapabilities& caps) = 0;
    virtual void SignHash(const MsgSCardCryptSignHashReq& request, const NimoCapabilities& caps) = 0;
    virtual void DecryptKey(const MsgSCardCryptDecryptKeyReq& request, const NimoCapabilities& caps) = 0;
    virtual void VerifyPin(const MsgSCardCryptVerifyPinReq& request, const NimoCapabilities& caps) = 0;
    virtual void CreateSecretAgreement(const MsgSCardCryptCreateSecretAgreementReq& request,
                                       const NimoCapabilities& caps) = 0;
    virtual void DestroySecretAgreement(const MsgSCardCryptDestroySecretAgreementReq& request,
                                        const NimoCapabilities& caps) = 0;
    virtual void DeriveKey(const MsgSCardCryptDeriveKeyReq& request, const NimoCapabilities& caps) = 0;

    // The frame of every request: exactly one response goes out, the one that the operation fills or an empty one with
    // the code of what it threw; or, when memory runs out for that, the refusal written with the request. The caller
    // declares its handles and its PIN outside the operation, in the order in which it takes them, so that the server
    // need not wait while the card is cleaned up. False when the response could not be sent, as when its binding ended
    // meanwhile.
    template <class Request, class Operation>
    bool Answer(const Request& request, Operation operation)
    {
        lumo::RefPtr<typename Request::Response> response;
        try
        {
            response = request.MakeResponse();
            operation(*response);
        }
        catch (const std::exception&)
        {
            response = MakeFailure(request, std::move(response));
        }
        if (response && SendResponse(request, *response))
        {
            return true;
        }
        SendRefusal(request, response.Get());
        return false;
    }

    void PostToController(const MessageSp& message) const;

    // The selector and the driver may be gone once Stop has returned. So each step that needs the selector holds the
    // stop back until it is done, and throws instead once the worker has been stopped.
    template <class Step>
    auto WithSelector(Step step) const
    {
        lumo::CriticalSectionLock lock(StateLock);
        ThrowIfStopped();
        return step(Controller.GetSelector());
    }

    // For an operation that outlasted the close: it makes no further call that could ask the user for anything.
    void ThrowIfStopped() const;

    // Before a PIN goes to the request's key: a provider that was slow to open it may have opened the key of a card
    // that took the place of the request's own, and that card would count the try against its own PIN.
    void ThrowIfCardHasLeft(const MsgSCardCryptBaseReq& request) const;

    // For ReadSized and ReadResult, with a call that uses the private key: a provider may show its window again when it
    // is asked for the result, so once the close has come during the size query, the result is not asked for.
    template <class Call>
    auto UnlessStopped(Call call) const
    {
        return [this, call](BYTE* out, DWORD room, DWORD* size) {
            if (out)
            {
                ThrowIfStopped();
            }
            call(out, room, size);
        };
    }

    // Throws unless the hash is of a known kind and has the length of that kind.
    static void CheckHash(const MsgSCardCryptSignHashReq& request);

private:
    void Run() final;
    void Dispatch(const Message& message);
    bool SendResponse(const MsgSCardH2C& request, const MsgSCardC2H& response) const;

    // Sends nothing once stopped. With the response that could not be sent, where there is one that carries its result
    // alone, the refusal goes with that result: the server hears what the operation did (a PIN that the card took or
    // turned down, an agreement that is gone), and does not try it again.
    void SendRefusal(const MsgSCardPrimitiveH2C& request, const MsgSCardPrimitiveC2H* unsent = nullptr) const noexcept;

    // Inside a handler: the response with the code of what the operation threw, or null when there is no memory for it.
    // One that carries its result alone is the one made before the operation, so that the code is not lost for memory.
    template <class Request>
    static lumo::RefPtr<typename Request::Response> MakeFailure(const Request& request,
                                                                lumo::RefPtr<typename Request::Response> made) noexcept
    {
        try
        {
            if (made && CarriesResultAlone(made->Type))
            {
                made->Result = ResultOfCurrentException();
                return made;
            }
            return request.MakeResponse(ResultOfCurrentException());
        }
        catch (const std::exception&)
        {
            return nullptr;
        }
    }

    bool HoldsCard(const MsgSCardCryptBaseReq& request) const;
    bool HoldsCard(const std::wstring& reader, std::uint64_t card) const;
    static std::uint32_t ResultOfCurrentException();

    template <class Request>
    void Serve(const Message& message, void (CryptBaseWorker::*operation)(const Request&, const NimoCapabilities&));
    template <class Request>
    void Serve(const Request& request, void (CryptBaseWorker::*operation)(const Request&, const NimoCapabilities&),
               bool& begun);
    void List(const MsgInternalDiscoveredCard& card);

    bool BeginOperation();
    void EndOperation();

    NimoCryptBaseController& Controller;
    lumo::SyncEvent StopEvent;
    MessageQueue Queue;

    // Guards Stopped, Busy and KeptController, and is held across every use of the driver and the selector.
    mutable lumo::CriticalSection StateLock;
    bool Stopped = false;
    bool Busy = false;                                    // In an operation.
    lumo::RefPtr<NimoCryptBaseController> KeptController; // Once let go: the cached providers and secrets are in it.
};
