#include "standin/pcsclite/Translation.h"

#include <reader.h>

#include <bit>
#include <memory>

namespace standin::pcsclite
{
namespace
{

constexpr win::Dword kWindowsUnsupportedFeature = 0x80100022;
constexpr win::Dword kWindowsProtocolRaw = 0x10000;

} // namespace

void Check(LONG result)
{
    if (result != SCARD_S_SUCCESS)
    {
        throw Failure{result};
    }
}

void Require(bool validParameters)
{
    Check(validParameters ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER);
}

win::Result ResultToWindows(LONG result)
{
    return static_cast<win::Result>(result == SCARD_E_UNSUPPORTED_FEATURE ? kWindowsUnsupportedFeature : result);
}

DWORD ProtocolsFromWindows(win::Dword protocols)
{
    return (protocols & SCARD_PROTOCOL_ANY) | (protocols & kWindowsProtocolRaw ? SCARD_PROTOCOL_RAW : 0);
}

win::Dword ProtocolToWindows(DWORD protocol)
{
    return protocol == SCARD_PROTOCOL_RAW ? kWindowsProtocolRaw : protocol & SCARD_PROTOCOL_ANY;
}

// pcsc-lite has a bit for each stage that the card has reached; Windows has the number of the last. And only Windows
// calls a card specific as soon as it has a protocol.
win::Dword CardStateToWindows(DWORD state, DWORD protocol)
{
    constexpr DWORD kStages = SCARD_SPECIFIC * 2 - 1;
    if ((state & SCARD_POWERED) && protocol != SCARD_PROTOCOL_UNDEFINED)
    {
        state |= SCARD_SPECIFIC;
    }
    return static_cast<win::Dword>(std::bit_width((state & kStages) | SCARD_UNKNOWN) - 1);
}

// Any other code is one that the reader has named itself.
DWORD ControlCodeFromWindows(win::Dword code)
{
    constexpr win::Dword kSmartCardDevice = 0x31;
    return code >> 16 == kSmartCardDevice ? SCARD_CTL_CODE((code >> 2) & 0xFFF) : code;
}

std::string NameFromWindows(const char16_t* name)
{
    Require(name);
    const auto length = static_cast<int>(std::u16string_view(name).size());
    constexpr int kMostBytesPerUnit = 3;
    std::string text(length * kMostBytesPerUnit, '\0');
    text.resize(win::WideCharToMultiByte(win::kUtf8, 0, name, length, text.data(), length * kMostBytesPerUnit, nullptr,
                                         nullptr));
    return text;
}

std::u16string NamesToWindows(const Names& names)
{
    std::string list;
    for (const std::string& name : names)
    {
        list.append(name).push_back('\0');
    }
    list.push_back('\0');

    const auto length = static_cast<int>(list.size());
    std::u16string text(list.size(), u'\0');
    text.resize(win::MultiByteToWideChar(win::kUtf8, 0, list.data(), length, text.data(), length));
    return text;
}

Names TakeNames(SCARDCONTEXT context, char* list)
{
    const auto release = [context](char* memory) { SCardFreeMemory(context, memory); };
    const std::unique_ptr<char, decltype(release)> owner(list, release);

    Names names;
    for (const char* name = list; *name; name += names.back().size() + 1)
    {
        names.emplace_back(name);
    }
    return names;
}

Names ListReaders(SCARDCONTEXT context)
{
    char* list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG result = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &length);
    if (result == SCARD_E_NO_READERS_AVAILABLE)
    {
        return {};
    }
    Check(result);
    return TakeNames(context, list);
}

} // namespace standin::pcsclite
