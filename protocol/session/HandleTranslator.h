#pragma once

#include "base/Sync.h"
#include "base/Win32.h"

#include <winscard.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

// Local handles have 64 bits and stay in this process. On the channel, 32-bit identifiers stand in for them.

// Counts upwards, around 2^32, past the identifiers in use and past 0 and 0xFFFFFFFF. Its owner locks it.
struct HandleIdPool
{
    explicit HandleIdPool(std::uint32_t counter) : Counter(counter) {}

    std::uint32_t Allocate();
    void Free(std::uint32_t id);

    std::uint32_t Counter; // The last value tried.
    std::unordered_set<std::uint32_t> InUse;
};

// Keeps identifiers unique across all the sessions of the process. For any thread.
class NimoGlobalHandleTranslatorHelper : public lumo::Object
{
public:
    static lumo::RefPtr<NimoGlobalHandleTranslatorHelper> GetInstance();

    std::uint32_t AllocateContextId();
    std::uint32_t AllocateHandleId();
    void FreeContextId(std::uint32_t id);
    void FreeHandleId(std::uint32_t id);

private:
    NimoGlobalHandleTranslatorHelper() = default;

    lumo::CriticalSection Lock;
    HandleIdPool ContextIds{0xCD010000};
    HandleIdPool CardIds{0xEA010000};
};

// What an identifier of a request stands for. One that was never handed out in this binding, one that was given back,
// and one of a binding that has ended name nothing.
template <class Handle>
struct HandleTranslation
{
    Handle Local = 0;
    bool NamesNothing = false;
};

// The identifiers of one session. Writers add them and readers translate them; the controller removes them once the
// service has let go of what they stand for. For any thread.
class NimoHandleTranslatorMgr : public lumo::Object
{
public:
    ~NimoHandleTranslatorMgr() override;

    std::uint32_t AddContext(SCARDCONTEXT context);
    std::uint32_t AddHandle(SCARDHANDLE card);

    HandleTranslation<SCARDCONTEXT> TranslateContext(std::uint32_t id) const;
    HandleTranslation<SCARDHANDLE> TranslateHandle(std::uint32_t id) const;

    // An unknown identifier is only traced, and one of an ended binding stays.
    void RemoveContext(std::uint32_t id);
    void RemoveHandle(std::uint32_t id);

    // Every identifier of the card handle, which the service closed with its context. Needs no memory.
    void RemoveHandlesOf(SCARDHANDLE card);

    // At the end of a binding, whose contexts and cards are given back. Their identifiers stay known and in use, so
    // that a request naming one can be told from one that names nothing, and none of them is handed out again: a
    // later request with it would reach whatever the service then has under the old handle.
    void EndBinding();

private:
    const lumo::RefPtr<NimoGlobalHandleTranslatorHelper> Allocator = NimoGlobalHandleTranslatorHelper::GetInstance();

    mutable lumo::CriticalSection Lock; // Taken before the allocator's.
    std::unordered_map<std::uint32_t, SCARDCONTEXT> Contexts;
    std::unordered_map<std::uint32_t, SCARDHANDLE> Cards;
    std::unordered_set<std::uint32_t> EndedContexts;
    std::unordered_set<std::uint32_t> EndedCards;
};
