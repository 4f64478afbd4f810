// The wait for readers and cards, and its cancel.
//
// Windows reports the number of readers in the state of the plug-and-play pseudo-reader, and marks a reader that is
// gone. pcsc-lite notices only readers that come or go during the call, and fails when it is asked for one that went
// before. So both are worked out here from the list of readers, which is read again after each slice of the wait.

#include "standin/pcsclite/Translation.h"

#include <chrono>

namespace standin::pcsclite
{
namespace
{

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr char kPnpReader[] = R"(\\?PnP?\Notification)";
constexpr int kCountShift = 16;

// How late a change is seen that falls between two calls of pcsc-lite. Any other ends the slice at once.
constexpr Milliseconds kSlice{500};

void ReportReaderCount(win::ReaderState& state, std::size_t count)
{
    const bool changed = count != state.CurrentState >> kCountShift;
    state.EventState = static_cast<win::Dword>(count << kCountShift) | (changed ? SCARD_STATE_CHANGED : 0);
}

void ReportReaderGone(win::ReaderState& state)
{
    const bool changed = !(state.CurrentState & SCARD_STATE_UNKNOWN);
    state.EventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | (changed ? SCARD_STATE_CHANGED : 0);
}

// The bits of a reader's state, and the count of card events above them, are the same on both sides.
void ReportReader(win::ReaderState& state, const SCARD_READERSTATE& answer)
{
    state.EventState = static_cast<win::Dword>(answer.dwEventState);
    state.AtrLength = static_cast<win::Dword>(std::min<DWORD>(answer.cbAtr, MAX_ATR_SIZE));
    std::copy_n(answer.rgbAtr, state.AtrLength, state.Atr);
}

bool HasChanged(const win::ReaderState& state)
{
    return state.EventState & SCARD_STATE_CHANGED;
}

// Fills in every state, and waits for a change of a card up to that long. False if the list of readers has changed
// meanwhile, which makes the states worthless.
bool TryQuery(SCARDCONTEXT context, std::span<win::ReaderState> states, Milliseconds patience)
{
    const Names readers = ListReaders(context);
    std::vector<SCARD_READERSTATE> questions;
    std::vector<win::ReaderState*> askedFor;
    for (win::ReaderState& state : states)
    {
        const std::string name = NameFromWindows(state.Reader);
        const auto reader = std::find(readers.begin(), readers.end(), name);
        state.EventState = 0;
        if (state.CurrentState & SCARD_STATE_IGNORE)
        {
            state.EventState = SCARD_STATE_IGNORE;
        }
        else if (name == kPnpReader)
        {
            ReportReaderCount(state, readers.size());
        }
        else if (reader == readers.end())
        {
            ReportReaderGone(state);
        }
        else
        {
            questions.push_back({reader->c_str(), nullptr, state.CurrentState, 0, 0, {}});
            askedFor.push_back(&state);
        }
    }

    // It ends the wait when a reader comes, and makes pcsc-lite wait at all when there is none.
    if (questions.size() < PCSCLITE_MAX_READERS_CONTEXTS)
    {
        questions.push_back({kPnpReader, nullptr, SCARD_STATE_UNAWARE, 0, 0, {}});
    }
    const DWORD timeout = std::any_of(states.begin(), states.end(), HasChanged) ? 0 : patience.count();
    const LONG result = SCardGetStatusChange(context, timeout, questions.data(), questions.size());
    if (result == SCARD_E_UNKNOWN_READER)
    {
        return false;
    }
    Check(result == SCARD_E_TIMEOUT ? SCARD_S_SUCCESS : result);

    for (std::size_t i = 0; i < askedFor.size(); ++i)
    {
        ReportReader(*askedFor[i], questions[i]);
    }
    return ListReaders(context) == readers;
}

void WaitForChange(SCARDCONTEXT context, std::span<win::ReaderState> states, Clock::time_point deadline)
{
    const unsigned cancels = ledger::CountCancels(context);
    while (ledger::CountCancels(context) == cancels)
    {
        const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now());
        if (TryQuery(context, states, std::clamp(left, Milliseconds::zero(), kSlice)))
        {
            if (states.empty() || std::any_of(states.begin(), states.end(), HasChanged))
            {
                return;
            }
            Check(Clock::now() < deadline ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
        }
    }
    throw Failure{SCARD_E_CANCELLED};
}

} // namespace

WINDOWS_CALL win::Result WinGetStatusChangeW(SCARDCONTEXT context, win::Dword timeout, win::ReaderState* states,
                                             win::Dword count)
{
    const win::Result result = Call([&] {
        Require(states || count == 0);
        WaitForChange(context, {states, count},
                      timeout == win::kInfinite ? Clock::time_point::max() : Clock::now() + Milliseconds(timeout));
    });
    // All that pcsc-lite knows of a daemon that has ended is the broken connection.
    return result == ResultToWindows(SCARD_F_COMM_ERROR) ? ResultToWindows(SCARD_E_SERVICE_STOPPED) : result;
}

WINDOWS_CALL win::Result WinCancel(SCARDCONTEXT context)
{
    ledger::AddCancel(context);
    return ResultToWindows(SCardCancel(context));
}

} // namespace standin::pcsclite
