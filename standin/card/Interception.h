#pragma once

// How a test picks calls of the service or the providers, and makes them fail or wait. A Call has a member Function.
// Nothing here locks: it is all under the lock of the stand-in that owns it.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace standin
{

// Selects the calls of one function. The condition runs under the stand-in's lock, so it must not call the stand-in.
template <class Call>
struct CallFilter
{
    using Api = decltype(Call::Function);

    // NOLINTNEXTLINE(google-explicit-constructor)
    CallFilter(Api function, std::function<bool(const Call&)> condition = nullptr)
        : Function(function), Condition(std::move(condition))
    {
    }

    bool Matches(const Call& call) const { return call.Function == Function && (!Condition || Condition(call)); }

    std::vector<Call> Select(std::vector<Call> calls) const
    {
        std::erase_if(calls, [this](const Call& call) { return !Matches(call); });
        return calls;
    }

    Api Function;
    std::function<bool(const Call&)> Condition;
};

// Each rule applies to the next so many calls that match, and the oldest one wins.
template <class Call, class Effect>
class CallRules
{
public:
    void Add(CallFilter<Call> calls, Effect effect, std::size_t times)
    {
        Rules.push_back({std::move(calls), std::move(effect), times});
    }

    void Clear() { Rules.clear(); }

    std::optional<Effect> Apply(const Call& call)
    {
        for (Rule& rule : Rules)
        {
            if (rule.Times > 0 && rule.Calls.Matches(call))
            {
                --rule.Times;
                return rule.Value;
            }
        }
        return std::nullopt;
    }

private:
    struct Rule
    {
        CallFilter<Call> Calls;
        Effect Value;
        std::size_t Times;
    };

    std::vector<Rule> Rules;
};

// Each trap keeps the calls that match waiting. Whoever lets some go has to notify the variable that they wait on.
template <class Call>
class CallTraps
{
public:
    std::uint64_t Add(CallFilter<Call> calls)
    {
        Traps.emplace(++LastId, Trap{std::move(calls)});
        return LastId;
    }

    void Remove(std::uint64_t id) { Traps.erase(id); }
    void Clear() { Traps.clear(); }

    // Counts those let go since, but none once the trap is removed.
    std::size_t CountCaught(std::uint64_t id) const { return Traps.contains(id) ? Traps.at(id).Caught : 0; }

    // False when the trap holds no call.
    bool LetOldestGo(std::uint64_t id)
    {
        const auto trap = Traps.find(id);
        if (trap == Traps.end() || trap->second.LetGo == trap->second.Caught)
        {
            return false;
        }
        ++trap->second.LetGo;
        return true;
    }

    // Returns at once, unless the call is caught.
    void Pass(const Call& call, std::unique_lock<std::mutex>& lock, std::condition_variable& changed)
    {
        const auto trap =
            std::ranges::find_if(Traps, [&](const auto& entry) { return entry.second.Calls.Matches(call); });
        if (trap != Traps.end())
        {
            const std::uint64_t id = trap->first;
            const std::size_t turn = ++trap->second.Caught;
            changed.notify_all();
            changed.wait(lock, [&] { return !Traps.contains(id) || Traps.at(id).LetGo >= turn; });
        }
    }

private:
    struct Trap
    {
        CallFilter<Call> Calls;
        std::size_t Caught = 0;
        std::size_t LetGo = 0;
    };

    std::map<std::uint64_t, Trap> Traps;
    std::uint64_t LastId = 0;
};

} // namespace standin
