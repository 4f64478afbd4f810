#include "standin/card/providers/Primitives.h"

#include "standin/card/providers/Runtime.h"

#include <cstring>

namespace standin::providers
{
namespace
{

constexpr DWORD kSign = NCRYPT_ALLOW_SIGNING_FLAG;
constexpr DWORD kAgree = NCRYPT_ALLOW_KEY_AGREEMENT_FLAG;

constexpr Algorithm kAlgorithms[] = {
    {BCRYPT_RSA_ALGORITHM, 2048, BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPRIVATE_MAGIC, kSign | NCRYPT_ALLOW_DECRYPT_FLAG},
    {BCRYPT_ECDH_P256_ALGORITHM, 256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC, kAgree},
    {BCRYPT_ECDH_P384_ALGORITHM, 384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC, kAgree},
    {BCRYPT_ECDH_P521_ALGORITHM, 521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC, kAgree},
    {BCRYPT_ECDSA_P256_ALGORITHM, 256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, kSign},
    {BCRYPT_ECDSA_P384_ALGORITHM, 384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, kSign},
    {BCRYPT_ECDSA_P521_ALGORITHM, 521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, kSign},
};

ULONG MagicOf(ByteSpan blob)
{
    ULONG magic = 0;
    Require(blob.size() >= sizeof magic, NTE_BAD_DATA);
    std::memcpy(&magic, blob.data(), sizeof magic);
    return magic;
}

// BCrypt declares its inputs as writable, and writes to none.
BYTE* Input(ByteSpan data)
{
    return const_cast<BYTE*>(data.data());
}

} // namespace

void CheckStatus(NTSTATUS status)
{
    Require(status != STATUS_INVALID_PARAMETER, NTE_INVALID_PARAMETER);
    Require(status != STATUS_NOT_SUPPORTED, NTE_NOT_SUPPORTED);
    Require(status == STATUS_SUCCESS, NTE_FAIL);
}

void CloseAlgorithm(BCRYPT_ALG_HANDLE algorithm) noexcept
{
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

void DestroyKey(BCRYPT_KEY_HANDLE key) noexcept
{
    BCryptDestroyKey(key);
}

void DestroySecret(BCRYPT_SECRET_HANDLE secret) noexcept
{
    BCryptDestroySecret(secret);
}

const Algorithm& AlgorithmOfBlob(ByteSpan blob)
{
    const ULONG magic = MagicOf(blob);
    for (const Algorithm& algorithm : kAlgorithms)
    {
        if (magic == algorithm.PublicMagic || magic == algorithm.PrivateMagic)
        {
            return algorithm;
        }
    }
    throw Refusal{NTE_NOT_SUPPORTED};
}

CngKey::CngKey(const Algorithm& algorithm)
{
    CheckStatus(BCryptOpenAlgorithmProvider(Provider.Put(), algorithm.Name, nullptr, 0));
}

CngKey::CngKey(ByteSpan blob) : CngKey(AlgorithmOfBlob(blob))
{
    const bool isPublic = MagicOf(blob) == AlgorithmOfBlob(blob).PublicMagic;
    CheckStatus(BCryptImportKeyPair(Provider.Get(), nullptr,
                                    isPublic ? BCRYPT_PUBLIC_KEY_BLOB : BCRYPT_PRIVATE_KEY_BLOB, Key.Put(), Input(blob),
                                    SizeOf(blob), 0));
}

CngKey CngKey::Generate(const std::wstring& algorithm)
{
    for (const Algorithm& known : kAlgorithms)
    {
        if (algorithm == known.Name)
        {
            CngKey key(known);
            CheckStatus(BCryptGenerateKeyPair(key.Provider.Get(), key.Key.Put(), known.Bits, 0));
            CheckStatus(BCryptFinalizeKeyPair(key.Key.Get(), 0));
            return key;
        }
    }
    throw Refusal{NTE_NOT_SUPPORTED};
}

Bytes CngKey::Export(const wchar_t* blobType) const
{
    return ReadResult([&](BYTE* out, ULONG room, ULONG* size) {
        return BCryptExportKey(Key.Get(), nullptr, blobType, out, room, size, 0);
    });
}

Bytes CngKey::Sign(void* padding, ByteSpan hash, ULONG flags) const
{
    return ReadResult([&](BYTE* out, ULONG room, ULONG* size) {
        return BCryptSignHash(Key.Get(), padding, Input(hash), SizeOf(hash), out, room, size, flags);
    });
}

Bytes CngKey::Decrypt(void* padding, ByteSpan ciphertext, ULONG flags) const
{
    return ReadResult([&](BYTE* out, ULONG room, ULONG* size) {
        return BCryptDecrypt(Key.Get(), Input(ciphertext), SizeOf(ciphertext), padding, nullptr, 0, out, room, size,
                             flags);
    });
}

UniqueSecret CngKey::Agree(const CngKey& peer) const
{
    UniqueSecret secret;
    CheckStatus(BCryptSecretAgreement(Key.Get(), peer.Key.Get(), secret.Put(), 0));
    return secret;
}

} // namespace standin::providers
