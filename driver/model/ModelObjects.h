#pragma once

#include "base/Object.h"
#include "base/Win32.h"

#include <winscard.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The objects of the model. Handles are the local ones, and reader names are as the server wrote them.

class NimoTransaction : public lumo::Object
{
public:
    explicit NimoTransaction(SCARDHANDLE owner) : HCard(owner) {}
    ~NimoTransaction() override;

    void ClearPending();
    void Print(std::wostream& out) const override;

    const SCARDHANDLE HCard;
    std::uint64_t LockCount = 1; // The owner's begins that have not been ended.
    bool Pending = true;         // The first begin has not returned yet.
};

using NimoTransactionSp = lumo::RefPtr<NimoTransaction>;

// The card in one reader, for as long as a handle is connected to it. Once it has been pulled out, another card may
// take the reader while its handles still hold it.
class NimoSmartCard : public lumo::Object
{
public:
    explicit NimoSmartCard(std::wstring reader) : Reader(std::move(reader)) {}
    ~NimoSmartCard() override;

    bool IsHeldBy(SCARDHANDLE handle) const noexcept { return ActiveTransaction && ActiveTransaction->HCard == handle; }

    // These two change nothing while another handle holds the card.
    void BeginTransaction(SCARDHANDLE handle);
    void EndTransaction(SCARDHANDLE handle);

    // Ends the transaction, however deeply it is nested.
    void ClearTransaction();

    void Print(std::wostream& out) const override;

    const std::wstring Reader;
    NimoTransactionSp ActiveTransaction;
    std::set<SCARDHANDLE> Handles;
    bool Pulled = false;
};

using NimoSmartCardSp = lumo::RefPtr<NimoSmartCard>;

class NimoHandle : public lumo::Object
{
public:
    NimoHandle(SCARDHANDLE handle, SCARDCONTEXT context, std::wstring reader, std::uint32_t shareMode,
               std::uint32_t activeProtocol, std::uint64_t openedAt);
    ~NimoHandle() override;

    void Print(std::wostream& out) const override;

    const SCARDHANDLE HCard;
    const SCARDCONTEXT HContext;
    const std::wstring Reader;
    const std::uint32_t ShareMode;
    const std::uint32_t ActiveProtocol;
    const std::uint64_t OpenedAt; // When the connect returned, by NimoServiceClock.
    NimoSmartCardSp SmartCard;
    bool GivingBack = false; // A disconnect of it is in the service.
};

using NimoHandleSp = lumo::RefPtr<NimoHandle>;

class NimoContext : public lumo::Object
{
public:
    NimoContext(SCARDCONTEXT context, std::uint32_t scope) : HContext(context), Scope(scope) {}
    ~NimoContext() override;

    // Refuses a handle that was connected in another context.
    void AddHandle(const NimoHandleSp& handle);
    std::vector<SCARDHANDLE> GetHandles() const;

    void Print(std::wostream& out) const override;

    const SCARDCONTEXT HContext;
    const std::uint32_t Scope;
    std::map<SCARDHANDLE, NimoHandleSp> Handles;
    bool GivingBack = false; // A release of it is in the service.
};

using NimoContextSp = lumo::RefPtr<NimoContext>;

template <class Map>
std::vector<typename Map::key_type> KeysOf(const Map& map)
{
    std::vector<typename Map::key_type> keys;
    keys.reserve(map.size());
    for (const auto& entry : map)
    {
        keys.push_back(entry.first);
    }
    return keys;
}
