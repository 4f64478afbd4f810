// What the controller makes of the reports of the monitor and of the crypto side, and what it tells whom.

#include "base/Ownership.h"
#include "crypto/CryptSelector.h"
#include "driver/Driver.h"
#include "driver/ReaderMonitor.h"
#include "driver/controller/Controller.h"
#include "protocol/session/StatusMessages.h"

#include <algorithm>
#include <cstdint>

bool NimoController::ProcessReadersStatus(const MsgInternalReadersStatus& status, bool send)
{
    bool freed = status.Complete && ForgetReadersLeftOut(status, send);
    for (const ReaderStateSp& state : status.ReaderStates)
    {
        const auto [entry, isNew] = Readers.try_emplace(state->Reader, state);
        if (!isNew && IsCardGone(*entry->second, *state))
        {
            TRACE_INFO("The card was removed from '" << state->Reader << "'");
            freed |= Model.OnReaderStateChange(state->Reader);
        }
        entry->second = state;
    }

    if (send)
    {
        TellReaders(status.ReaderStates);
    }
    return freed;
}

// A reader is new to the server when it has not been told of it, whatever the controller knew. What it is told is
// noted only once it is sent; until then, the monitor is asked for all readers again.
void NimoController::TellReaders(const std::vector<ReaderStateSp>& states)
{
    // One that came back under its name since it went is another device: its handles go, and its news comes first.
    for (const ReaderStateSp& state : states)
    {
        if (const auto told = Told.find(state->Reader); told != Told.end() && told->second)
        {
            const std::uint64_t openedBefore = *told->second;
            Model.RemoveHandlesOfReader(state->Reader, openedBefore);
            TellGone(state->Reader, openedBefore);
        }
    }

    const lumo::ScopeExit unmark([&states] {
        for (const ReaderStateSp& state : states)
        {
            state->Plugged = false;
        }
    });
    ToldReaders told = Told;
    for (const ReaderStateSp& state : states)
    {
        state->Plugged = told.try_emplace(state->Reader).second;
    }
    if (SendMessage(MsgSCardReadersStatus(states)))
    {
        Told.swap(told);
    }
    else
    {
        AskForReadersAgain();
    }
}

// A card that takes the place of another one unseen is gone as well when it tells itself apart by its ATR; a card that
// gave none, such as a mute one, may give one later. The same card put back has the same ATR, but the reader counts
// each insertion and removal in the high word of its state, where a service that keeps no count leaves zero. Any other
// state says nothing of the card, which is then taken to be there still, so that the gate errs on holding.
//
// After an empty reader, the count tells a card that came and went unseen too: handles may have been connected to it,
// and their transaction went with it.
bool NimoController::IsCardGone(const ReaderState& was, const ReaderState& now)
{
    const bool present = (now.State & SCARD_STATE_PRESENT) != 0;
    const bool empty = (now.State & SCARD_STATE_EMPTY) != 0;
    constexpr int kEventCountShift = 16;
    const std::uint32_t wasCount = was.State >> kEventCountShift;
    const std::uint32_t nowCount = now.State >> kEventCountShift;
    const bool counted = wasCount != 0 && nowCount != 0;
    if ((was.State & SCARD_STATE_PRESENT) == 0)
    {
        constexpr std::uint32_t kCountMask = 0xFFFF;
        const std::uint32_t events = (nowCount - wasCount) & kCountMask;
        return (was.State & SCARD_STATE_EMPTY) != 0 && (present || empty) && counted && events > (present ? 1U : 0U);
    }
    if (empty)
    {
        return true;
    }
    if (!present)
    {
        return false;
    }
    const bool otherAtr = !was.ATR.empty() && !now.ATR.empty() && now.ATR != was.ATR;
    const bool otherEvents = counted && nowCount != wasCount;
    return otherAtr || otherEvents;
}

// The reader went while its report was not made, such as between two passes of the monitor, or the server was not
// told that it went.
bool NimoController::ForgetReadersLeftOut(const MsgInternalReadersStatus& status, bool send)
{
    std::vector<std::wstring> gone;
    const auto noteIfLeftOut = [&](const std::wstring& name) {
        const auto listed = [&name](const ReaderStateSp& state) { return state->Reader == name; };
        if (std::ranges::none_of(status.ReaderStates, listed) && std::ranges::find(gone, name) == gone.end())
        {
            gone.push_back(name);
        }
    };
    for (const auto& entry : Readers)
    {
        noteIfLeftOut(entry.first);
    }
    if (send)
    {
        for (const auto& entry : Told)
        {
            noteIfLeftOut(entry.first);
        }
    }
    for (const std::wstring& name : gone)
    {
        TRACE_INFO("'" << name << "' is no longer listed");
        ForgetReader(name, send);
    }
    return !gone.empty();
}

// The readers status that follows brings the reader in.
void NimoController::ProcessReaderPlugged(const MsgInternalReaderPlugged& event)
{
    TRACE_INFO("'" << event.Reader << "' was plugged in");
}

void NimoController::ProcessReaderUnplugged(const MsgInternalReaderUnplugged& event, bool send)
{
    // Owed first, with its mark, since taking it in may run out of memory on the way.
    if (const auto told = Told.find(event.Reader); send && told != Told.end())
    {
        told->second = std::max(told->second.value_or(0), event.OpenedBefore);
    }
    // Not before the commit, which hands the selector all readers. A card found earlier would be listed to a binding
    // that the server has yet to take up, and the listing dropped; the commit would then find the card known already.
    if (ForgetReader(event.Reader, send, event.OpenedBefore) && send)
    {
        ForwardReadersStatusToCrypt();
    }
}

// The handles of a reader that has gone go with it, whether or not it was known. Those opened since may be on a reader
// that came back under its name: forgetting their transaction would let rivals wait for the card in the service, where
// they can take every worker and leave none for the owner's end.
bool NimoController::ForgetReader(const std::wstring& reader, bool send, std::uint64_t openedBefore)
{
    Model.RemoveHandlesOfReader(reader, openedBefore);
    const bool known = Readers.erase(reader) != 0;
    if (send)
    {
        TellGone(reader, openedBefore);
    }
    if (!known)
    {
        TRACE_ERROR("The unknown reader '" << reader << "' was unplugged");
    }
    return known;
}

// Only of a reader that the server was told of. Should the news not be sent, the server is owed it, and the monitor is
// asked for all readers again: one that is left out, or listed again, has the news sent first.
void NimoController::TellGone(const std::wstring& reader, std::uint64_t openedBefore)
{
    const auto told = Told.find(reader);
    if (told == Told.end())
    {
        return;
    }
    told->second = std::max(told->second.value_or(0), openedBefore);
    if (!Capabilities.ReaderPnpCap)
    {
        // There is no way to tell it.
        Told.erase(told);
        return;
    }
    const auto state = lumo::MakeRef<ReaderState>(reader, 0);
    state->Unplugged = true;
    if (SendMessage(MsgSCardReadersStatus({state})))
    {
        Told.erase(told);
    }
    else
    {
        AskForReadersAgain();
    }
}

// At the commit, which tells the server of every reader. Cannot fail: what is not told is asked for again.
void NimoController::SendReadersStatus() noexcept
{
    Told.clear();
    if (Readers.empty())
    {
        return;
    }
    ToldReaders told;
    bool sent = false;
    TraceExceptions("Telling the readers", [&] {
        for (const auto& entry : Readers)
        {
            told.try_emplace(entry.first);
        }
        sent = SendMessage(MsgSCardReadersStatus(GetReaderStates()));
    });
    if (sent)
    {
        Told.swap(told);
    }
    else
    {
        AskForReadersAgain();
    }
}

void NimoController::AskForReadersAgain() const noexcept
{
    TRACE_WARNING("A report of the readers was lost: they are to be reported again");
    if (const auto monitor = Driver.GetReaderMonitor())
    {
        TraceExceptions("Asking the reader monitor to report again", [&] { monitor->AskToReportAgain(); });
    }
}

// A query stays open when it is answered, so each later start answers it again.
void NimoController::AnswerRunningQuery() const
{
    if (RunningQueryOpen && ResourceManagerRunning)
    {
        SendMessage(MsgSCardResourceManagerRunning());
    }
}

bool NimoController::SendKeyContainersStatus(const MsgInternalKeyContainersStatus& status) const noexcept
{
    bool sent = false;
    TraceExceptions("Reporting the key containers",
                    [&] { sent = SendMessage(MsgSCardCryptKeyContainersStatus(status)); });
    return sent;
}

bool NimoController::SendPinEncryptionInfo(const MsgInternalPinEncryptionInfo& info) const
{
    return SendForBinding(info.Binding, MsgSCardCryptPinEncryptionInfo(info.PinEncryptionPublicKey));
}

std::vector<ReaderStateSp> NimoController::GetReaderStates() const
{
    std::vector<ReaderStateSp> states;
    states.reserve(Readers.size());
    for (const auto& [name, state] : Readers)
    {
        states.push_back(state);
    }
    return states;
}

// The selector always gets the whole picture, never just the change. Without the service it could identify no card, and
// would not try again while the card stays in its reader.
void NimoController::ForwardReadersStatusToCrypt() const
{
    if (const auto selector = GetNegotiatedCryptSelector(); selector && ResourceManagerRunning)
    {
        selector->OnReadersStatus(MsgInternalReadersStatus(GetReaderStates()).Clone());
    }
}

void NimoController::ForwardResourceManagerStoppedToCrypt() const
{
    if (const auto selector = GetNegotiatedCryptSelector())
    {
        selector->OnResourceManagerStopped(lumo::MakeRef<MsgInternalResourceManagerStopped>());
    }
}

// Whether or not the binding that ended had cryptographic redirection: a selector serves all bindings.
void NimoController::DropCryptWorkOfEndedBinding() const noexcept
{
    if (const auto selector = Driver.GetCryptSelector())
    {
        selector->OnBindingEnded();
    }
}

void NimoController::ResetCryptSubsystem() const
{
    if (const auto selector = GetNegotiatedCryptSelector())
    {
        selector->OnResetCryptSubsystem(lumo::MakeRef<MsgInternalResetCryptSubsystem>());
    }
}

lumo::RefPtr<NimoCryptSelector> NimoController::GetNegotiatedCryptSelector() const
{
    return Capabilities.CryptoRedirectionCap ? Driver.GetCryptSelector() : nullptr;
}
