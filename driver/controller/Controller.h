#pragma once

#include "base/GenericTpActiveFsm.h"
#include "driver/controller/SplitRequest.h"
#include "driver/execution/ExecutionContext.h"
#include "driver/execution/ExecutionWorker.h"
#include "driver/model/Model.h"
#include "protocol/InternalMessages.h"
#include "protocol/pcsc/PcscRequests.h"
#include "protocol/session/BindMessages.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class NimoCryptSelector;
class NimoDriver;

// A bind request and all that follows it until the next. The server starts afresh with each, so what was asked under
// one binding is never answered under another.
struct NimoBinding
{
    std::uint32_t Number;
    NimoCapabilities Capabilities;
};

// The session logic. Whatever changes the session is an event of one state machine, whose handlers run one at a time
// on the system pool. So the controller's data need no lock, apart from the binding, which other threads read.
class NimoController : public lumo::Object
{
public:
    // The driver is used only until Stop. A PC/SC call that is still running may keep the controller for longer.
    explicit NimoController(NimoDriver& driver);

    void Start();

    // Stops the machine for good, and gives back all that the server holds in the local service.
    void Stop();

    // Any thread. False when the message was not queued: it was discarded, as it is once the machine stops, or there
    // was no way to run it for a poster that waits, or for a refusal. They throw only for want of memory, and queue
    // nothing then.
    bool PostMessage(const MessageSp& message);
    bool PostH2CMessage(const MsgSCardH2CSp& message, bool wait);
    // The completion that the request was accepted with, and the response of its call, or the code of its failure.
    void OnRequestCompleted(const lumo::EventSp& completion, const MsgSCardPrimitiveC2HSp& response,
                            LONG failure) noexcept;
    NimoBinding GetBinding() const;

    // Any thread. Sends the message unless that binding is over. A failure is traced and goes no further. True when the
    // message was queued.
    bool SendForBinding(std::uint32_t binding, const MsgSCardC2H& message) const noexcept;

    // The same with a packet written before, which takes no memory to queue.
    bool SendPacketForBinding(std::uint32_t binding, const NimoIoDataSp& packet) const noexcept;

    // For the execution managers, on the state machine.
    bool IsRequestBlocked(const MsgSCardPrimitiveH2C& request) const;
    lumo::ThreadPool& GetThreadPool() noexcept { return ThreadPool; }
    const lumo::RefPtr<NimoDynamicLinker>& GetLinker() const noexcept;

private:
    class Evt;
    class RequestEvt;
    class ResponseEvt;

    class TpActiveFsm : public lumo::GenericTpActiveFsm<NimoController>
    {
    public:
        explicit TpActiveFsm(NimoController& owner) : GenericTpActiveFsm(owner, L"Ctrl") {}

    private:
        void DefineStates() override;
        void Log(LogKind kind, const LogLine& line) const override;
    };

    // StateTable.cpp: a handler for each entry of the table. It moves the machine by writing the next state.
    using Handler = void(lumo::Event& event, std::int32_t* next);

    Handler RmUninitializedOnResourceManagerStarted;
    Handler RmUninitializedOnResourceManagerStopped;
    Handler RmUninitializedOnReadersStatus;
    Handler RmUninitializedOnReaderPlugged;
    Handler RmUninitializedOnReaderUnplugged;
    Handler RmUninitializedOnBindRequest;

    Handler VcUninitializedOnResourceManagerStarted;
    Handler VcUninitializedOnResourceManagerStopped;
    Handler VcUninitializedOnReadersStatus;
    Handler VcUninitializedOnReaderPlugged;
    Handler VcUninitializedOnReaderUnplugged;
    Handler VcUninitializedOnBindRequest;

    Handler UncommittedOnBindCommit;
    Handler UncommittedOnBindRequest;

    Handler ActiveOnResourceManagerStarted;
    Handler ActiveOnResourceManagerStopped;
    Handler ActiveOnReadersStatus;
    Handler ActiveOnReaderPlugged;
    Handler ActiveOnReaderUnplugged;
    Handler ActiveOnKeyContainersStatus;
    Handler ActiveOnPinEncryptionInfo;
    Handler ActiveOnLookAgain;
    Handler ActiveOnResourceManagerQueryRunning;
    Handler ActiveOnResourceManagerQueryRunningCancel;
    Handler DefaultTransition;

    void BindIfPending(std::int32_t* next);

    // Negotiation.cpp
    void ProcessBindRequest(const MsgSCardBindRequest& request);
    void ProcessBindCommit(const MsgSCardBindCommit& commit);
    NimoIoDataSp MakeBindResponse() const; // Throws when it cannot be made, so that nothing is sent.
    void SendBindResponse(const NimoIoDataSp& response) const noexcept;
    bool IsCryptoRedirectionAllowed() const;

    // Requests.cpp
    Handler ActiveOnRequest;
    Handler ActiveOnAuxiliaryTransmitReq;
    Handler ActiveOnAuxiliaryControlReq;
    Handler ActiveOnResponse;
    Handler OnResponseOfEarlierBinding;

    template <class Request>
    void ContinueRequest(SplitRequest<Request>& pending, MsgSCardAuxiliaryDataReq& chunk);
    static NimoExecutionContextSp MakeContext(const MsgSCardPrimitiveH2CSp& request,
                                              const NimoCapabilities& capabilities);
    NimoExecutionContextSp GetPreparedContext(lumo::Event& event, const MsgSCardPrimitiveH2CSp& request) const;
    void Accept(const NimoExecutionContextSp& context); // Registers or queues it, and schedules.
    void Refuse(const NimoExecutionContext& context, LONG code);
    void ScheduleExecution();
    bool NamesWhatWasGivenBack(const MsgSCardPrimitiveH2C& request) const;
    void AnswerWithoutCall(const NimoExecutionContext& context, LONG code);
    void HandToWorker(NimoExecutionWorker& worker, const NimoExecutionContext& context);
    const MsgSCardPrimitiveC2H& RecordResponse(const MsgSCardPrimitiveC2H& response, ResponseEvt& completion);
    void Answer(ResponseEvt& completion, const MsgSCardPrimitiveC2H& answer);
    void OweAnswer(ResponseEvt& completion) noexcept;
    void ForgetOpened(ResponseEvt& completion) noexcept;
    bool SendResponse(const MsgSCardPrimitiveC2H& response) const; // True when sent, or not to be sent.
    void FailPendingRequests(const MsgInternalResourceManagerStopped& report);

    // ModelUpdates.cpp
    void UpdateModelFromResponse(const MsgSCardPrimitiveC2H& response, const ResponseEvt& completion);
    void UpdateModelFromBeginTransactionRsp(const MsgSCardPrimitiveC2H& response, const ResponseEvt& completion);
    void UpdateModelFromEndTransactionRsp(const MsgSCardPrimitiveC2H& response, const ResponseEvt& completion);
    void UpdateModelFromReleaseContextRsp(const MsgSCardPrimitiveC2H& response,
                                          const MsgSCardReleaseContextReq& request);
    void UpdateModelFromDisconnectRsp(const MsgSCardPrimitiveC2H& response, const MsgSCardDisconnectReq& request);
    void UpdateModelFromReconnectRsp(const MsgSCardReconnectRsp& response, const MsgSCardReconnectReq& request);

    // Notifications.cpp. "send" is true in Active only. True when a card or reader has gone, and with it what held
    // back the requests that wait.
    bool ProcessReadersStatus(const MsgInternalReadersStatus& status, bool send);
    static bool IsCardGone(const ReaderState& was, const ReaderState& now);
    bool ForgetReadersLeftOut(const MsgInternalReadersStatus& status, bool send);
    static void ProcessReaderPlugged(const MsgInternalReaderPlugged& event);
    void ProcessReaderUnplugged(const MsgInternalReaderUnplugged& event, bool send);
    // False when it was not known. Its handles opened before the mark go with it.
    bool ForgetReader(const std::wstring& reader, bool send, std::uint64_t openedBefore = UINT64_MAX);
    void TellReaders(const std::vector<ReaderStateSp>& states);
    void TellGone(const std::wstring& reader, std::uint64_t openedBefore = UINT64_MAX);
    void SendReadersStatus() noexcept;
    // A report of the monitor that could not be taken in, or told, is asked for again: all readers, after a pause.
    void AskForReadersAgain() const noexcept;
    template <class Step>
    void TakeInReaders(Step step);
    void AnswerRunningQuery() const;
    bool SendKeyContainersStatus(const MsgInternalKeyContainersStatus& status) const noexcept; // False if not sent.
    bool SendPinEncryptionInfo(const MsgInternalPinEncryptionInfo& info) const; // True once queued for its binding.
    std::vector<ReaderStateSp> GetReaderStates() const;

    // These three do nothing unless cryptographic redirection is in force.
    void ForwardReadersStatusToCrypt() const;
    void ForwardResourceManagerStoppedToCrypt() const;
    void ResetCryptSubsystem() const;
    lumo::RefPtr<NimoCryptSelector> GetNegotiatedCryptSelector() const;
    void DropCryptWorkOfEndedBinding() const noexcept;

    // Controller.cpp
    lumo::RefPtr<Evt> MakeEvent(const MsgSCardH2CSp& message) const;
    void KeepStoppedNotice() noexcept;
    void SendStoppedNotice() noexcept;
    void PostCompletion(ResponseEvt& completion) noexcept;
    void PauseBeforeRetry() noexcept;
    bool SendMessage(const MsgSCardC2H& message) const noexcept; // False when it could not be written.
    void QueuePacket(const NimoIoDataSp& packet) const;
    void ResetSession();
    void ReleaseServerObjects() noexcept;
    void EndAllTransactions() const noexcept;
    void DisconnectAllHandles() const noexcept;
    void ReleaseAllContexts() const noexcept;

    NimoDriver& Driver;
    TpActiveFsm Fsm{*this};
    lumo::SyncEvent Stopped; // Ends the pauses of the responses that wait to be posted again.
    lumo::ThreadPool ThreadPool;

    // The state machine changes these two under the lock and reads them without; other threads take the lock.
    mutable lumo::CriticalSection BindingLock;
    std::uint32_t BindingNumber = 0;
    NimoCapabilities Capabilities;

    // A bind request that came before the monitor's first report.
    lumo::RefPtr<MsgSCardBindRequest> PendingBindRequest;

    bool RunningQueryOpen = false; // The server wants to hear whenever the resource manager runs.
    bool ResourceManagerRunning = false;
    NimoIoDataSp SpareStoppedNotice; // Written in advance: a stop is reported even when memory has run out.
    bool SpareStoppedNoticeSent = false;
    std::map<std::wstring, ReaderStateSp> Readers;

    // The readers that the server has been told of in this binding, by what was sent. One that went while the server
    // could not be told keeps the mark before which its handles were on the device that went. They differ from the
    // readers above while a report could not be told.
    using ToldReaders = std::map<std::wstring, std::optional<std::uint64_t>>;
    ToldReaders Told;

    NimoExecutionContextMgr ExecutionContextMgr{*this};
    NimoExecutionWorkerMgr ExecutionWorkerMgr{*this};
    NimoModel Model;

    SplitRequest<MsgSCardTransmitReq> PendingTransmitReq;
    SplitRequest<MsgSCardControlReq> PendingControlReq;
};
