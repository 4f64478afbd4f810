#pragma once

// The cards' cryptography, all of it BCrypt's. A failure is thrown as a Refusal.

#include "base/Bytes.h"
#include "base/Ownership.h"

#include <string>

#include <bcrypt.h>

namespace standin::providers
{

void CheckStatus(NTSTATUS status);

// For a call that takes a buffer, its room and a place for the size.
template <class Function>
Bytes ReadResult(Function function)
{
    ULONG size = 0;
    CheckStatus(function(nullptr, 0, &size));
    Bytes result(size);
    CheckStatus(function(DataOrNull(result), size, &size));
    result.resize(size);
    return result;
}

void CloseAlgorithm(BCRYPT_ALG_HANDLE algorithm) noexcept;
void DestroyKey(BCRYPT_KEY_HANDLE key) noexcept;
void DestroySecret(BCRYPT_SECRET_HANDLE secret) noexcept;

using UniqueSecret = lumo::Unique<BCRYPT_SECRET_HANDLE, DestroySecret>;

struct Algorithm
{
    const wchar_t* Name;
    ULONG Bits; // Of a key that is generated.
    ULONG PublicMagic;
    ULONG PrivateMagic;
    DWORD Usage;
};

const Algorithm& AlgorithmOfBlob(ByteSpan blob);

class CngKey
{
public:
    explicit CngKey(ByteSpan blob);
    static CngKey Generate(const std::wstring& algorithm);

    Bytes Export(const wchar_t* blobType) const;
    Bytes Sign(void* padding, ByteSpan hash, ULONG flags) const;
    Bytes Decrypt(void* padding, ByteSpan ciphertext, ULONG flags) const;
    UniqueSecret Agree(const CngKey& peer) const;

private:
    explicit CngKey(const Algorithm& algorithm);

    lumo::Unique<BCRYPT_ALG_HANDLE, CloseAlgorithm> Provider;
    lumo::Unique<BCRYPT_KEY_HANDLE, DestroyKey> Key;
};

} // namespace standin::providers
