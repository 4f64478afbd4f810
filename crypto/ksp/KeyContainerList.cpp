#include "crypto/ksp/KeyContainerList.h"

#include "base/Text.h"
#include "crypto/PlatformCalls.h"

#include <algorithm>
#include <string_view>

namespace
{

std::wstring_view NameOf(const UniqueKspBuffer<NCryptKeyName>& key) noexcept
{
    return key && key.Get()->pszName ? key.Get()->pszName : L"";
}

std::uint16_t KspContainerFlagFromLegacyKeySpec(DWORD keySpec) noexcept
{
    switch (keySpec)
    {
    case AT_KEYEXCHANGE:
        return KeyContainers::kSlotKeyExchange;
    case AT_SIGNATURE:
        return KeyContainers::kSlotSignature;
    default:
        return KeyContainers::kSlotOther;
    }
}

} // namespace

void KeyContainerList::Enumerate(NCRYPT_PROV_HANDLE provider)
{
    // Any call may replace the state, the failing one included.
    void* state = nullptr;
    const lumo::ScopeExit keepState([&] { EnumerationState.Reset(state); });
    for (;;)
    {
        NCryptKeyName* found = nullptr;
        const auto status = NCryptEnumKeys(provider, nullptr, &found, &state, NCRYPT_SILENT_FLAG);
        if (status == NTE_NO_MORE_ITEMS)
        {
            return;
        }
        ThrowIfFailed(status, "NCryptEnumKeys");
        Keys.push_back(UniqueKspBuffer<NCryptKeyName>(found));
    }
}

void KeyContainerList::MoveDefaultContainerFirst(const std::wstring& defaultName)
{
    std::stable_partition(Keys.begin(), Keys.end(), [&](const auto& key) { return NameOf(key) == defaultName; });
}

void KeyContainerList::BuildKeyContainerList(KeyContainers& containers) const
{
    std::vector<std::wstring> names;
    std::vector<std::uint16_t> slots;
    for (const auto& key : Keys)
    {
        const std::wstring_view name = NameOf(key);
        if (name.empty())
        {
            TRACE_WARNING("A key without a name is left out: it would end the list early");
            continue;
        }
        const std::size_t position = std::find(names.begin(), names.end(), name) - names.begin();
        if (position == names.size())
        {
            names.emplace_back(name);
            slots.push_back(0);
        }
        slots[position] |= KspContainerFlagFromLegacyKeySpec(key.Get()->dwLegacyKeySpec);
    }
    containers.MszKeyContainerNames = JoinMultiString(names);
    containers.KeyContainerSlots = std::move(slots);
}
