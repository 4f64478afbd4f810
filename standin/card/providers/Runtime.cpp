#include "standin/card/providers/Runtime.h"

#include "standin/Patience.h"

#include <condition_variable>
#include <map>

namespace standin::providers
{
namespace
{

// Either the call fails with the code, or it does its work and claims the size.
struct Mishap
{
    LONG Code;
    std::optional<DWORD> Size;
};

struct State
{
    std::mutex Mutex;
    std::condition_variable Changed;

    CallRules<Call, Mishap> Rules;
    CallTraps<Call> Traps;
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
    state.Traps.Pass(call, lock, state.Changed);

    const std::optional<Mishap> mishap = state.Rules.Apply(call);
    if (mishap && !mishap->Size)
    {
        return mishap->Code;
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
    if (mishap && size != nullptr)
    {
        *size = *mishap->Size;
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
    state.Rules.Clear();
    state.Traps.Clear();
    state.Log.reset();
    state.Objects.clear();
    state.Counts = {};
    state.Changed.notify_all();
}

void Fail(Filter calls, LONG code, std::size_t times) noexcept
{
    const auto lock = Lock();
    TheState().Rules.Add(std::move(calls), {code, std::nullopt}, times);
}

void ForgetFailures() noexcept
{
    const auto lock = Lock();
    TheState().Rules.Clear();
}

void MisreportSize(Filter calls, DWORD size) noexcept
{
    const auto lock = Lock();
    TheState().Rules.Add(std::move(calls), {ERROR_SUCCESS, size}, 1);
}

Hold::Hold(Filter calls) noexcept
{
    const auto lock = Lock();
    Id = TheState().Traps.Add(std::move(calls));
}

Hold::~Hold()
{
    Release();
}

bool Hold::WaitUntilHeld() const noexcept
{
    auto lock = Lock();
    State& state = TheState();
    return WaitPatiently(
        state.Changed, lock, [&] { return state.Traps.CountCaught(Id) > 0; }, "providers::Hold::WaitUntilHeld");
}

void Hold::Release() const noexcept
{
    const auto lock = Lock();
    TheState().Traps.Remove(Id);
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
    return calls.Select(Calls());
}

OpenCounts CountOpen() noexcept
{
    const auto lock = Lock();
    return Open();
}

bool WaitUntil(const std::function<bool(const OpenCounts&)>& condition) noexcept
{
    auto lock = Lock();
    return WaitPatiently(
        TheState().Changed, lock, [&] { return condition(Open()); }, "providers::WaitUntil");
}

} // namespace standin::providers
