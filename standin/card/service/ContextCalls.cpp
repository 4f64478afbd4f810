// The WinSCard calls that are made on a context, or on nothing.

#include "standin/card/service/Visit.h"

#include <algorithm>
#include <string_view>

using namespace standin;
using namespace standin::service;

namespace
{

constexpr std::wstring_view kPnpReader = L"\\\\?PnP?\\Notification";
constexpr std::wstring_view kAllReaders = L"SCard$AllReaders";
constexpr std::wstring_view kDefaultReaders = L"SCard$DefaultReaders";

constexpr DWORD kProviderKsp = 3;
constexpr DWORD kProviderCardModule = 0x80000001;

constexpr int kCountShift = 16;
constexpr DWORD kStateBits = 0xFFFF & ~SCARD_STATE_CHANGED;

// With all its terminators; empty for a null pointer.
std::wstring CopyMultiString(const wchar_t* names)
{
    std::wstring text;
    while (names && *names)
    {
        const std::wstring_view name = names;
        text.append(name).push_back(L'\0');
        names += name.size() + 1;
    }
    return names ? text + L'\0' : text;
}

// Every reader is in the default group, and there is no other.
bool SelectsReaders(const wchar_t* groups)
{
    for (; groups && *groups; groups += std::wstring_view(groups).size() + 1)
    {
        if (groups == kAllReaders || groups == kDefaultReaders)
        {
            return true;
        }
    }
    return groups == nullptr;
}

DWORD StateOf(const Visit& visit, const Slot& slot)
{
    DWORD state = (visit->CountsEvents ? slot.Events << kCountShift : 0) |
                  (slot.Inserted ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
    for (const auto& [handle, connection] : visit->Connections)
    {
        if (slot.Inserted && connection.IsOnCardOf(slot))
        {
            state |= SCARD_STATE_INUSE | (connection.ShareMode == SCARD_SHARE_SHARED ? 0 : SCARD_STATE_EXCLUSIVE);
        }
    }
    return state;
}

// Fills in how the reader stands; true when that is news to the caller.
bool Refresh(const Visit& visit, SCARD_READERSTATEW& entry)
{
    Require(entry.szReader != nullptr, SCARD_E_INVALID_VALUE);
    const DWORD known = entry.dwCurrentState;
    bool changed = false;
    if (known & SCARD_STATE_IGNORE)
    {
        entry.dwEventState = SCARD_STATE_IGNORE;
    }
    else if (entry.szReader == kPnpReader)
    {
        entry.dwEventState = static_cast<DWORD>(visit->Slots.size()) << kCountShift;
        changed = known >> kCountShift != visit->Slots.size();
    }
    else if (const auto slot = visit->FindSlot(entry.szReader))
    {
        const DWORD state = entry.dwEventState = StateOf(visit, *slot);
        // A caller that leaves the count out does not learn of a card that went and came back.
        changed = (known & kStateBits) != (state & kStateBits) ||
                  (known >> kCountShift != 0 && known >> kCountShift != state >> kCountShift);

        const Bytes atr = slot->Inserted ? slot->Inserted->Atr : Bytes();
        std::ranges::fill(entry.rgbAtr, 0);
        std::ranges::copy(atr, entry.rgbAtr);
        entry.cbAtr = static_cast<DWORD>(atr.size());
    }
    else
    {
        entry.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
        entry.cbAtr = 0;
        changed = true;
    }
    entry.dwEventState |= changed ? SCARD_STATE_CHANGED : 0;
    return changed;
}

const std::wstring& ProviderOf(const CardType& type, DWORD providerId)
{
    switch (providerId)
    {
    case SCARD_PROVIDER_CSP:
        return type.Csp;
    case kProviderKsp:
        return type.Ksp;
    case kProviderCardModule:
        return type.CardModule;
    default:
        throw Refusal{static_cast<LONG>(SCARD_E_INVALID_VALUE)};
    }
}

} // namespace

extern "C"
{

HANDLE WINAPI SCardAccessStartedEvent()
{
    const PlatformCall platform;
    HANDLE event = nullptr;
    const LONG result = Visit::Run({Api::AccessStartedEvent}, [&](Visit& visit) {
        if (visit->StartedEventReferences++ == 0)
        {
            visit->StartedEvent = CreateEventW(nullptr, TRUE, visit->Running, nullptr);
        }
        event = visit->StartedEvent;
    });
    SetLastError(result);
    return event;
}

void WINAPI SCardReleaseStartedEvent()
{
    const PlatformCall platform;
    Visit::Run({Api::ReleaseStartedEvent}, [](Visit& visit) {
        if (visit->StartedEventReferences == 0)
        {
            Abort("the started event was released once too often");
        }
        if (--visit->StartedEventReferences == 0 && !CloseHandle(std::exchange(visit->StartedEvent, nullptr)))
        {
            Abort("somebody closed the started event");
        }
    });
}

LONG WINAPI SCardEstablishContext(DWORD scope, const void* reserved1, const void* reserved2, SCARDCONTEXT* context)
{
    const PlatformCall platform;
    return Visit::Run({Api::EstablishContext, 0, {scope}}, [&](Visit& visit) {
        Require(context && !reserved1 && !reserved2, SCARD_E_INVALID_PARAMETER);
        Require(scope == SCARD_SCOPE_USER || scope == SCARD_SCOPE_SYSTEM, SCARD_E_INVALID_VALUE);
        Require(visit->Running, SCARD_E_NO_SERVICE);
        *context = visit.Open();
        visit->Contexts.emplace(*context, Context{.Scope = scope});
    });
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context)
{
    const PlatformCall platform;
    return Visit::Run({Api::ReleaseContext, context}, [&](Visit& visit) {
        Require(visit->Contexts.erase(context) == 1, SCARD_E_INVALID_HANDLE);
        for (const auto& [handle, connection] : visit->Connections)
        {
            if (connection.Owner == context && connection.Place->TransactionOwner == handle)
            {
                connection.Place->EndTransaction();
            }
        }
        std::erase_if(visit->Connections, [&](const auto& entry) { return entry.second.Owner == context; });
        visit->Changed();
    });
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context)
{
    const PlatformCall platform;
    return Visit::Run({Api::IsValidContext, context}, [&](Visit& visit) { visit.ValidContext(context); });
}

LONG WINAPI SCardCancel(SCARDCONTEXT context)
{
    const PlatformCall platform;
    return Visit::Run({Api::Cancel, context}, [&](Visit& visit) {
        ++visit.ValidContext(context).Cancels;
        visit->Changed();
    });
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT context, const void* memory)
{
    const PlatformCall platform;
    return Visit::Run({Api::FreeMemory, context}, [&](Visit& visit) {
        Require(context == 0 || visit->Contexts.contains(context), SCARD_E_INVALID_HANDLE);
        Require(!memory || visit->Allocations.erase(memory) == 1, SCARD_E_INVALID_PARAMETER);
    });
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, const wchar_t* groups, wchar_t* readers, DWORD* length)
{
    const PlatformCall platform;
    return Visit::Run({Api::ListReaders, context, {ValueOf(length)}, CopyMultiString(groups)}, [&](Visit& visit) {
        visit.CheckOptionalContext(context);
        Require(visit->Running, SCARD_E_NO_SERVICE);
        Require(!visit->Slots.empty() && SelectsReaders(groups), SCARD_E_NO_READERS_AVAILABLE);
        std::wstring names;
        for (const auto& slot : visit->Slots)
        {
            names += slot->Device.Name + L'\0';
        }
        visit.Deliver(names + L'\0', readers, length);
    });
}

LONG WINAPI SCardListReaderGroupsW(SCARDCONTEXT context, wchar_t* groups, DWORD* length)
{
    const PlatformCall platform;
    return Visit::Run({Api::ListReaderGroups, context, {ValueOf(length)}}, [&](Visit& visit) {
        visit.CheckOptionalContext(context);
        visit.Deliver(std::wstring(kDefaultReaders) + L'\0' + L'\0', groups, length);
    });
}

LONG WINAPI SCardListCardsW(SCARDCONTEXT context, const BYTE* atr, const GUID* interfaces, DWORD interfaceCount,
                            wchar_t* cards, DWORD* length)
{
    const PlatformCall platform;
    return Visit::Run({Api::ListCards, context, {interfaceCount, ValueOf(length)}}, [&](Visit& visit) {
        visit.CheckOptionalContext(context);
        Require(!interfaces && interfaceCount == 0, SCARD_E_UNSUPPORTED_FEATURE);
        std::wstring names;
        for (const CardType& type : visit->CardTypes)
        {
            // The ATR comes without a length, so nothing beyond the first difference may be read.
            if (!atr || std::mismatch(type.Atr.begin(), type.Atr.end(), atr).first == type.Atr.end())
            {
                names += type.Name + L'\0';
            }
        }
        visit.Deliver(names + L'\0', cards, length);
    });
}

LONG WINAPI SCardGetCardTypeProviderNameW(SCARDCONTEXT context, const wchar_t* cardName, DWORD providerId,
                                          wchar_t* provider, DWORD* length)
{
    const PlatformCall platform;
    Call call{Api::GetCardTypeProviderName, context, {providerId, ValueOf(length)}, TextOf(cardName)};
    return Visit::Run(std::move(call), [&](Visit& visit) {
        visit.CheckOptionalContext(context);
        const auto type = std::ranges::find(visit->CardTypes, TextOf(cardName), &CardType::Name);
        Require(type != visit->CardTypes.end(), SCARD_E_UNKNOWN_CARD);
        const std::wstring& name = ProviderOf(*type, providerId);
        Require(!name.empty(), ERROR_FILE_NOT_FOUND);
        visit.Deliver(name + L'\0', provider, length);
    });
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count)
{
    const PlatformCall platform;
    return Visit::Run({Api::GetStatusChange, context, {timeout, count}}, [&](Visit& visit) {
        const std::size_t cancels = visit.ValidContext(context).Cancels;
        Require(states || count == 0, SCARD_E_INVALID_PARAMETER);
        Deadline deadline;
        if (timeout != INFINITE)
        {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        }

        const auto refresh = [&](SCARD_READERSTATEW& entry) { return Refresh(visit, entry); };
        while (std::count_if(states, states + count, refresh) == 0)
        {
            Require(timeout != 0 && visit.AwaitChange(deadline), SCARD_E_TIMEOUT);
            Require(visit->Contexts.contains(context), SCARD_E_CANCELLED);
            Require(visit.ValidContext(context).Cancels == cancels, SCARD_E_CANCELLED);
        }
    });
}

LONG WINAPI SCardGetDeviceTypeIdW(SCARDCONTEXT context, const wchar_t* reader, DWORD* type)
{
    const PlatformCall platform;
    return Visit::Run({Api::GetDeviceTypeId, context, {}, TextOf(reader)}, [&](Visit& visit) {
        visit.ValidContext(context);
        Require(type != nullptr, SCARD_E_INVALID_PARAMETER);
        *type = visit.KnownSlot(reader)->Device.DeviceType;
    });
}

LONG WINAPI SCardGetReaderIconW(SCARDCONTEXT context, const wchar_t* reader, BYTE* icon, DWORD* length)
{
    const PlatformCall platform;
    return Visit::Run({Api::GetReaderIcon, context, {ValueOf(length)}, TextOf(reader)}, [&](Visit& visit) {
        visit.ValidContext(context);
        const auto slot = visit.KnownSlot(reader);
        Require(!slot->Device.Icon.empty(), ERROR_FILE_NOT_FOUND);
        visit.Deliver(slot->Device.Icon, icon, length);
    });
}

} // extern "C"
