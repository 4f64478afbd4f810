#pragma once

#include "base/Event.h"
#include "protocol/Message.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <vector>

class NimoController;

// A PC/SC request from the moment it is accepted until its response is handled. One with the identifier 0 is
// anonymous: nothing else starts while it runs, and the server gets no answer to it.
class NimoExecutionContext : public lumo::Object
{
public:
    enum class IdSource
    {
        Server, // The request's ExecCtx as it came.
        Driver, // A fresh one, written into the request and freed with the context.
    };

    NimoExecutionContext(MsgSCardPrimitiveH2CSp request, IdSource source);
    ~NimoExecutionContext() override;

    void Print(std::wostream& out) const override;

    const std::uint32_t Id;
    const MsgSCardPrimitiveH2CSp Request;
    lumo::EventSp Completion;  // Made when it is accepted, and posted when its call returns.
    bool Started = false;      // A worker has it.
    std::size_t SlotIndex = 0; // While it is registered.

private:
    const IdSource Source;
};

using NimoExecutionContextSp = lumo::RefPtr<NimoExecutionContext>;

// The requests that wait or run, and whose turn it is. For the state machine only, so it has no lock.
class NimoExecutionContextMgr : public lumo::Object
{
public:
    // Never zero, and not in use anywhere in the process. Any thread.
    static std::uint32_t AllocateContextId();
    static void FreeContextId(std::uint32_t id) noexcept;

    explicit NimoExecutionContextMgr(const NimoController& controller) : Controller(controller) {}

    // Registers the context under its identifier, in place of any that has the same.
    void AddContext(const NimoExecutionContextSp& context);

    // Appends an anonymous context to those that wait.
    void AddPendingContext(const NimoExecutionContextSp& context);

    // One whose request the gate lets through, which from now on counts as running; null when there is none.
    NimoExecutionContextSp GetNextRunnableContext();

    // Removes the context of this very request. Its identifier may have gone to a later one meanwhile.
    void RemoveContextOf(const MsgSCardPrimitiveH2CSp& request);

    NimoExecutionContextSp FindContextById(std::uint32_t id) const;

    // Those that are registered and not started, in the order of their slots. Takes no memory.
    template <class Visit>
    void ForEachPendingContext(Visit visit) const
    {
        for (const NimoExecutionContextSp& context : Slots)
        {
            if (context && !context->Started)
            {
                visit(*context);
            }
        }
    }

    void Clear() noexcept;

private:
    void RemoveContext(std::uint32_t id);
    bool RemoveRunningContext(const MsgSCardPrimitiveH2CSp& request);

    const NimoController& Controller;

    // Each registered context is in the map and in one slot. An empty slot has its index in FreeSlots.
    std::map<std::uint32_t, NimoExecutionContextSp> Contexts;
    std::vector<NimoExecutionContextSp> Slots;
    std::set<std::size_t> FreeSlots;

    std::list<NimoExecutionContextSp> AnonymousQueue;
    std::list<NimoExecutionContextSp> AnonymousRunning;
};
