#pragma once

#include "base/Bytes.h"
#include "crypto/Handles.h"

#include <cstdint>
#include <string>

// The properties of a KSP's providers and keys. No call here may show a window; failures are thrown as Win32Error.

UniqueKspProvider OpenProvider(const std::wstring& name);

// Has the provider look at this reader's card only.
void SelectReader(NCRYPT_PROV_HANDLE provider, const std::wstring& reader);

// Empty when the provider does not know it.
Bytes GetSmartCardGuid(NCRYPT_PROV_HANDLE provider);

// One of CryptKeyAlgorithm, or zero for an algorithm that the channel has no number for.
std::uint32_t GetKeyAlgorithmId(NCRYPT_KEY_HANDLE key);
Bytes GetCertificate(NCRYPT_KEY_HANDLE key, bool resultsByteCountOnly);
std::uint32_t GetKeyLength(NCRYPT_KEY_HANDLE key);
std::uint32_t GetKeyUsage(NCRYPT_KEY_HANDLE key);

// The container of the ECDH key that goes with an ECDSA key. Empty when there is none or the provider cannot say.
std::wstring GetAssociatedEcdhContainer(NCRYPT_KEY_HANDLE key);
