#pragma once

#include "base/Event.h"
#include "base/FsmBase.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo
{

template <class Owner>
class GenericFsm;

// One state: which member of the owner handles which event.
template <class Owner>
class GenericState
{
public:
    // A handler moves the machine by writing the index of the next state; if it writes nothing, the state stays.
    using Handler = void (Owner::*)(Event& event, std::int32_t* state);

    GenericState(GenericFsm<Owner>& machine, std::wstring name) : Machine(&machine), Name(std::move(name)) {}

    const std::wstring& GetName() const noexcept { return Name; }

    // A later entry replaces an earlier one, so ranges go in before their exceptions.
    void AddTransition(std::uint32_t id, Handler handler) { Transitions[id] = handler; }

    void AddTransitionRange(std::int32_t first, std::int32_t last, Handler handler)
    {
        for (std::int64_t id = first; id <= last; ++id)
        {
            AddTransition(static_cast<std::uint32_t>(id), handler);
        }
    }

    void SetDefaultTransition(Handler handler) noexcept { Default = handler; }

    void ProcessEvent(Event& event, std::int32_t* state, bool ignoreExceptions) const
    {
        const wchar_t* evt = event.GetName();
        const wchar_t* curr = Name.c_str();
        try
        {
            if (const auto found = Transitions.find(event.GetId()); found != Transitions.end())
            {
                Machine->LogInfo("evt: %S curr: %S", evt, curr);
                (Machine->GetOwner().*found->second)(event, state);
                Machine->LogInfo("evt: %S curr: %S --> next: %S", evt, curr, Machine->GetStateName(*state).c_str());
            }
            else if (Default)
            {
                Machine->LogInfo("evt: %S curr: %S calling default transition function", evt, curr);
                (Machine->GetOwner().*Default)(event, state);
                Machine->LogInfo("evt: %S curr: %S --> next: %S called default transition function", evt, curr,
                                 Machine->GetStateName(*state).c_str());
            }
            else
            {
                Machine->LogError("evt: %S curr: %S ignoring unexpected event", evt, curr);
            }
        }
        catch (const std::exception& error)
        {
            Machine->LogError("evt: %S curr: %S failed with exception: %s", evt, curr, error.what());
            if (!ignoreExceptions)
            {
                throw;
            }
        }
    }

private:
    GenericFsm<Owner>* Machine;
    std::wstring Name;
    std::unordered_map<std::uint32_t, Handler> Transitions;
    Handler Default = nullptr;
};

// A state machine whose handlers are members of Owner. It starts in the state that is added first.
template <class Owner>
class GenericFsm : public FsmBase
{
public:
    using State = GenericState<Owner>;

    Owner& GetOwner() const noexcept { return MachineOwner; }

    const std::wstring& GetStateName(std::int32_t index)
    {
        EnsureStates();
        return States.at(index).GetName();
    }

    // Handles the event on the caller's thread, under the machine's lock.
    virtual void ProcessEvent(Event& event, bool ignoreExceptions)
    {
        CriticalSectionLock lock(Lock);
        EnsureStates();
        DispatchEvent(event, ignoreExceptions);
    }

    // Has the heir define the states, unless it already did.
    void EnsureStates()
    {
        CriticalSectionLock lock(Lock);
        if (States.empty())
        {
            ScopeExit allOrNothing([this] { States.clear(); });
            DefineStates();
            allOrNothing.Dismiss();
        }
    }

protected:
    GenericFsm(Owner& owner, std::wstring name) : FsmBase(std::move(name)), MachineOwner(owner) {}

    // Calls AddState for each state, in the order of their indices.
    virtual void DefineStates() = 0;

    // The reference holds until the next state is added.
    State& AddState(std::wstring name) { return States.emplace_back(*this, std::move(name)); }

    void DispatchEvent(Event& event, bool ignoreExceptions)
    {
        States.at(CurrentState).ProcessEvent(event, &CurrentState, ignoreExceptions);
    }

    CriticalSection Lock;

private:
    Owner& MachineOwner;
    std::vector<State> States;
    std::int32_t CurrentState = 0;
};

} // namespace lumo
