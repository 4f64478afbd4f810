#pragma once

#include "crypto/Handles.h"
#include "protocol/crypt/CryptNotifications.h"

#include <cstddef>
#include <string>
#include <vector>

// The keys that a KSP finds on a card. A container with two keys is found twice, under the same name.
class KeyContainerList
{
public:
    // Of the reader that the provider was set to. Throws Win32Error unless the provider lists all its keys.
    void Enumerate(NCRYPT_PROV_HANDLE provider);

    std::size_t GetKeyCount() const noexcept { return Keys.size(); }

    // The other keys keep their order.
    void MoveDefaultContainerFirst(const std::wstring& defaultName);

    // Fills in the names, each once, and the kinds of key under each.
    void BuildKeyContainerList(KeyContainers& containers) const;

private:
    UniqueKspBuffer<void> EnumerationState;
    std::vector<UniqueKspBuffer<NCryptKeyName>> Keys;
};
