/*
 * Declares the calls that use keys held by a storage provider, here on simulated cards. A provider
 * is opened first, its keys are enumerated or opened by name, and a key handle then serves for
 * properties, signing, decryption or secret agreement. Handles are integers here but pointers in
 * bcrypt.h, so mixing the two families does not compile without a cast.
 */
#pragma once

// CNG key storage. The simulated cards' provider implements it.

#include <bcrypt.h>

using SECURITY_STATUS = LONG;

using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using NCRYPT_SECRET_HANDLE = ULONG_PTR;

using NCryptBufferDesc = BCryptBufferDesc;

#define NCRYPTBUFFER_VERSION 0

// Flags
#define NCRYPT_SILENT_FLAG 0x40

// Properties
#define NCRYPT_ALGORITHM_PROPERTY L"Algorithm Name"
#define NCRYPT_ASSOCIATED_ECDH_KEY L"SmartCardAssociatedECDHKey"
#define NCRYPT_CERTIFICATE_PROPERTY L"SmartCardKeyCertificate"
#define NCRYPT_KEY_USAGE_PROPERTY L"Key Usage"
#define NCRYPT_LENGTH_PROPERTY L"Length"
#define NCRYPT_PIN_PROPERTY L"SmartCardPin"
#define NCRYPT_READER_PROPERTY L"SmartCardReader"
#define NCRYPT_SMARTCARD_GUID_PROPERTY L"SmartCardGuid"

// Bits of the key usage
#define NCRYPT_ALLOW_DECRYPT_FLAG 0x1
// The bits combine: a key that may both decrypt and sign has the usage 0x3.
#define NCRYPT_ALLOW_SIGNING_FLAG 0x2
#define NCRYPT_ALLOW_KEY_AGREEMENT_FLAG 0x4

struct NCryptKeyName
{
    LPWSTR pszName;
    LPWSTR pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
};

extern "C"
{
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags);
// The state pointer starts as null and is passed back unchanged on each call to get the next key.
// Each name, and at the end the state, is released with NCryptFreeBuffer.
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** name, void** state,
                               DWORD flags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR name, DWORD keySpec,
                              DWORD flags);
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType,
                                NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key, BYTE* blob, DWORD blobSize,
                                DWORD flags);
// Serves for providers, keys and secrets alike, where bcrypt.h has a call for each kind.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);
SECURITY_STATUS NCryptFreeBuffer(void* buffer);

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* out, DWORD room, DWORD* size,
                                  DWORD flags);
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* value, DWORD size, DWORD flags);

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, void* padding, BYTE* hash, DWORD hashSize, BYTE* out, DWORD room,
                               DWORD* size, DWORD flags);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize, void* padding, BYTE* out, DWORD room,
                              DWORD* size, DWORD flags);
// Both keys are handles of this family, so the other party's public key must first be brought in
// with NCryptImportKey.
SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE privateKey, NCRYPT_KEY_HANDLE publicKey,
                                      NCRYPT_SECRET_HANDLE* secret, DWORD flags);
SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE secret, LPCWSTR function, NCryptBufferDesc* parameters, BYTE* out,
                                DWORD room, DWORD* size, ULONG flags);
}
