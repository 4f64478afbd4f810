#pragma once

#include "driver/model/ModelManagers.h"

// What the server holds in the local smart-card service: contexts, card handles and transactions. The gate schedules
// by it, and reset and close give back what it lists. It makes no PC/SC call and has no lock: only the controller's
// state machine uses it. An unknown context, handle or reader is traced and changes nothing.
class NimoModel : public lumo::Object
{
public:
    // A context or handle that is known already keeps its fields. The mark is when the connect returned. Out of memory,
    // they leave the model as it was.
    NimoContextSp AddContext(SCARDCONTEXT context, std::uint32_t scope);
    NimoHandleSp AddHandle(SCARDHANDLE handle, SCARDCONTEXT context, const std::wstring& reader,
                           std::uint32_t shareMode, std::uint32_t activeProtocol, std::uint64_t openedAt);

    // The handle is put on record anew with what the reconnect gave it. It keeps its transaction, which the service
    // keeps as well, and the mark of its connect. Out of memory, it stays as it was.
    void ReconnectHandle(SCARDHANDLE handle, std::uint32_t shareMode, std::uint32_t activeProtocol);

    // A context takes its handles with it, a handle its transaction, and the last handle its card. They need no memory.
    void RemoveContext(SCARDCONTEXT context);
    void RemoveHandle(SCARDHANDLE handle);
    void RemoveHandlesOfReader(const std::wstring& reader, std::uint64_t openedBefore);
    void RemoveHandlesOpenedBefore(std::uint64_t mark);
    void Clear() noexcept;

    NimoHandleSp FindHandle(SCARDHANDLE handle) const;

    // A disconnect of the handle, or a release of the context, has gone to the service, or has come back from it.
    // They need no memory.
    void MarkHandleGivingBack(SCARDHANDLE handle, bool underWay);
    void MarkContextGivingBack(SCARDCONTEXT context, bool underWay);

    // The context is being given back, or the handle, or the context that the handle was connected in.
    bool IsGivingBack(SCARDCONTEXT context, SCARDHANDLE handle) const;

    void BeginTransaction(SCARDHANDLE handle);
    void EndTransaction(SCARDHANDLE handle);

    // The transaction on the card, whoever owns it.
    NimoTransactionSp GetActiveTransactionOfHandle(SCARDHANDLE handle) const;
    NimoTransactionSp GetActiveTransactionOfReader(const std::wstring& reader) const;
    NimoTransactionSp GetOwnedTransaction(SCARDHANDLE handle) const;

    // The card in the reader has gone. Its handles keep it, and its transaction, until they let go, and the reader's
    // name stands for the card that comes next. True when a card was known there.
    bool OnReaderStateChange(const std::wstring& reader);

    // For a handle that went with its card, the transaction of the reader's card, if another handle owns it. One that
    // does not hold the transaction of the card that went may be connected to the card in its place: the monitor can
    // see a change after a connect to the new card has returned, and the service may then block the handle behind that
    // transaction. It blocks a reconnect of the owner of the card that went as well.
    NimoTransactionSp GetTransactionOfTheCardInItsPlace(SCARDHANDLE handle) const;

    // Such a handle joins the reader's card, for only there can a begin of it be granted: on the card that went, it
    // fails. Out of memory, it stays where it was.
    void JoinTheCardInItsPlace(SCARDHANDLE handle);

    const NimoContextMgr& GetContextMgr() const noexcept { return ContextMgr; }
    const NimoHandleMgr& GetHandleMgr() const noexcept { return HandleMgr; }
    const NimoSmartCardMgr& GetSmartCardMgr() const noexcept { return SmartCardMgr; }

private:
    void RemoveHandles(const std::vector<SCARDHANDLE>& handles);

    // The card that the reader's name stands for now, made if there is none, with the handle among its handles. Out of
    // memory, nothing changes.
    NimoSmartCardSp AddToReadersCard(SCARDHANDLE handle, const std::wstring& reader);

    // Takes the handle off a card that it moves away from. Needs no memory.
    void LeaveCard(NimoSmartCard& card, SCARDHANDLE handle);

    // Null, and traced as an error of the operation, when the handle is connected to no card that we know.
    NimoSmartCardSp CardFor(const char* operation, SCARDHANDLE handle) const;

    NimoContextMgr ContextMgr;
    NimoHandleMgr HandleMgr;
    NimoSmartCardMgr SmartCardMgr;
};
