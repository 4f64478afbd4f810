#include "standin/card/providers/Runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>

namespace standin::providers
{
namespace
{

constexpr std::chrono::seconds kDeadline{60};

struct Rule
{
    Filter Calls;
    std::size_t Times;
    LONG Code;
    std::optional<DWORD> Size;
};

struct Trap
{
    Filter Calls;
    bool Caught = false;
};

struct State
{
    std::mutex Mutex;
    std::condition_variable Changed;

    std::vector<Rule> Rules;
    std::map<std::uint64_t, Trap> Traps;
    std::optional<std::vector<Call>> Log;

    std::uint64_t LastNumber = 0;
    OpenCounts Counts;
    std::map<ULONG_PTR, std::unique_ptr<Object>> Objects;
};

// Never destroyed: what is left open at exit would call into libraries that are gone by then.
State& TheState()
{
    static auto* const state = new State;
    return *state;
}

void WaitWhileHeld(std::unique_lock<std::mutex>& lock, const Call& call)
{
    State& state = TheState();
    const auto trap = std::find_if(state.Traps.begin(), state.Traps.end(),
                                   [&](const auto& entry) { return entry.second.Calls.Matches(call); });
    if (trap != state.Traps.end())
    {
        trap->second.Caught = true;
        state.Changed.notify_all();
        state.Changed.wait(lock, [&state, id = trap->first] { return !state.Traps.contains(id); });
    }
}

std::optional<Rule> TakeRule(const Call& call)
{
    for (Rule& rule : TheState().Rules)
    {
        if (rule.Times != 0 && rule.Calls.Matches(call))
        {
            --rule.Times;
            return rule;
        }
    }
    return std::nullopt;
}

} // namespace

std::unique_lock<std::mutex> Lock()
{
    return std::unique_lock(TheState().Mutex);
}

LONG Serve(const Call& call, DWORD* size, const std::function<void()>& work) noexcept
{
    State& state = TheState();
    auto lock = Lock();
    if (state.Log)
    {
        state.Log->push_back(call);
    }
    WaitWhileHeld(lock, call);

    const std::optional<Rule> rule = TakeRule(call);
    if (rule && !rule->Size)
    {
        return rule->Code;
    }

    state.Changed.notify_all(); // Waiters get the lock, and look, only after the work.
    try
    {
        work();
    }
    catch (const Refusal& refusal)
    {
        return refusal.Code;
    }
    if (rule && size != nullptr)
    {
        *size = *rule->Size;
    }
    return ERROR_SUCCESS;
}

OpenCounts& Open()
{
    return TheState().Counts;
}

ULONG_PTR Add(std::unique_ptr<Object> object)
{
    const ULONG_PTR handle = ++TheState().LastNumber << 32;
    TheState().Objects.emplace(handle, std::move(object));
    return handle;
}

void AddBuffer(const void* address, std::unique_ptr<Object> object)
{
    TheState().Objects.emplace(reinterpret_cast<ULONG_PTR>(address), std::move(object));
}

Object* FindObject(ULONG_PTR handle)
{
    const auto found = TheState().Objects.find(handle);
    return found == TheState().Objects.end() ? nullptr : found->second.get();
}

void Remove(ULONG_PTR handle)
{
    TheState().Objects.erase(handle);
}

LONG AdmitModuleCall(const Call& call) noexcept
{
    return Serve(call, nullptr, [] {});
}

void CountModuleContexts(int change) noexcept
{
    const auto lock = Lock();
    Open().Contexts += change;
    TheState().Changed.notify_all();
}

void Reset() noexcept
{
    const auto lock = Lock();
    State& state = TheState();
    state.Rules.clear();
    state.Traps.clear();
    state.Log.reset();
    state.Objects.clear();
    state.Counts = {};
    state.Changed.notify_all();
}

void Fail(Filter calls, LONG code, std::size_t times) noexcept
{
    const auto lock = Lock();
    TheState().Rules.push_back({std::move(calls), times, code, std::nullopt});
}

void MisreportSize(Filter calls, DWORD size) noexcept
{
    const auto lock = Lock();
    TheState().Rules.push_back({std::move(calls), 1, ERROR_SUCCESS, size});
}

Hold::Hold(Filter calls) noexcept
{
    const auto lock = Lock();
    Id = ++TheState().LastNumber;
    TheState().Traps.emplace(Id, Trap{std::move(calls)});
}

Hold::~Hold()
{
    Release();
}

bool Hold::WaitUntilHeld() const noexcept
{
    auto lock = Lock();
    State& state = TheState();
    return state.Changed.wait_for(lock, kDeadline, [&] {
        const auto trap = state.Traps.find(Id);
        return trap != state.Traps.end() && trap->second.Caught;
    });
}

void Hold::Release() const noexcept
{
    const auto lock = Lock();
    TheState().Traps.erase(Id);
    TheState().Changed.notify_all();
}

void StartLog() noexcept
{
    const auto lock = Lock();
    TheState().Log = std::vector<Call>();
}

std::vector<Call> Calls() noexcept
{
    const auto lock = Lock();
    return TheState().Log.value_or(std::vector<Call>());
}

std::vector<Call> Calls(const Filter& calls) noexcept
{
    std::vector<Call> result = Calls();
    std::erase_if(result, [&](const Call& call) { return !calls.Matches(call); });
    return result;
}

OpenCounts CountOpen() noexcept
{
    const auto lock = Lock();
    return Open();
}

bool WaitUntil(const std::function<bool(const OpenCounts&)>& condition) noexcept
{
    auto lock = Lock();
    return TheState().Changed.wait_for(lock, kDeadline, [&] { return condition(Open()); });
}

} // namespace standin::providers
