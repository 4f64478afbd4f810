#include "crypto/Handles.h"

#include "crypto/PlatformCalls.h"

void ReleaseCspContext(HCRYPTPROV context) noexcept
{
    TraceIfFalse(CryptReleaseContext(context, 0), "CryptReleaseContext");
}

void DestroyCspKey(HCRYPTKEY key) noexcept
{
    TraceIfFalse(CryptDestroyKey(key), "CryptDestroyKey");
}

void DestroyCspHash(HCRYPTHASH hash) noexcept
{
    TraceIfFalse(CryptDestroyHash(hash), "CryptDestroyHash");
}

void FreeProvider(NCRYPT_PROV_HANDLE provider) noexcept
{
    TraceIfFailed(NCryptFreeObject(provider), "NCryptFreeObject of a provider");
}

void FreeKey(NCRYPT_KEY_HANDLE key) noexcept
{
    TraceIfFailed(NCryptFreeObject(key), "NCryptFreeObject of a key");
}

void FreeSecret(NCRYPT_SECRET_HANDLE secret) noexcept
{
    TraceIfFailed(NCryptFreeObject(secret), "NCryptFreeObject of a secret");
}

void FreeKspBuffer(void* buffer) noexcept
{
    TraceIfFailed(NCryptFreeBuffer(buffer), "NCryptFreeBuffer");
}

void CloseBCryptAlgorithm(BCRYPT_ALG_HANDLE algorithm) noexcept
{
    TraceIfFailed(BCryptCloseAlgorithmProvider(algorithm, 0), "BCryptCloseAlgorithmProvider");
}

void DestroyBCryptKey(BCRYPT_KEY_HANDLE key) noexcept
{
    TraceIfFailed(BCryptDestroyKey(key), "BCryptDestroyKey");
}

void FreeCertificate(PCCERT_CONTEXT certificate) noexcept
{
    CertFreeCertificateContext(certificate);
}

void FreeLocalMemory(void* memory) noexcept
{
    LocalFree(memory);
}
