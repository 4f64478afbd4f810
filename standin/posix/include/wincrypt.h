/*
 * Declares the older CryptoAPI next to the CNG headers. A context acquired for a container leads
 * to its keys and to hash objects, through which data are decrypted and digests signed. The second
 * half encodes structures and text, and turns a certificate's public key into a CNG key handle.
 */
#pragma once

// CryptoAPI: the calls that go to a cryptographic service provider, and a few for encodings and certificates.
// standin/cng implements them.

#include <bcrypt.h>
#include <ncrypt.h>

// Service providers

using ALG_ID = unsigned int;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;

#define PROV_RSA_FULL 1

#define CRYPT_SILENT 0x40
#define CRYPT_VERIFYCONTEXT 0xF0000000

#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

#define CALG_MD5 0x8003
#define CALG_SHA1 0x8004
#define CALG_SHA_256 0x800C
#define CALG_SHA_384 0x800D
#define CALG_SHA_512 0x800E

#define PP_ENUMCONTAINERS 2
#define PP_CONTAINER 6
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define KP_CERTIFICATE 26
// Puts a finished digest into a hash object. No call to feed it data is declared here, so this is
// how CryptSignHashW gets something to sign.
#define HP_HASHVAL 2

// Flags for PP_ENUMCONTAINERS: the first call starts the list over, and later ones go on from the
// place that the context remembers.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

extern "C"
{
BOOL CryptAcquireContextW(HCRYPTPROV* context, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV context, DWORD flags);
BOOL CryptGetProvParam(HCRYPTPROV context, DWORD parameter, BYTE* out, DWORD* size, DWORD flags);
BOOL CryptSetProvParam(HCRYPTPROV context, DWORD parameter, const BYTE* value, DWORD flags);

BOOL CryptGetUserKey(HCRYPTPROV context, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD parameter, BYTE* out, DWORD* size, DWORD flags);
// Works in place: the size is that of the ciphertext on entry and of the plaintext on return.
// CryptoAPI takes RSA ciphertext little-endian, the reverse of CNG.
BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL last, DWORD flags, BYTE* data, DWORD* size);
BOOL CryptDestroyKey(HCRYPTKEY key);

BOOL CryptCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD parameter, const BYTE* value, DWORD flags);
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* out, DWORD* size);
BOOL CryptDestroyHash(HCRYPTHASH hash);
}

// Encodings and certificates

#define X509_ASN_ENCODING 0x1
#define PKCS_7_ASN_ENCODING 0x10000

// With this flag the out argument is the address of a pointer, which receives a new buffer that
// the caller releases with LocalFree.
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000
#define CRYPT_STRING_BASE64 0x1

// A structure type is a small number in the place of a name.
#define X509_PUBLIC_KEY_INFO (reinterpret_cast<LPCSTR>(8))
#define CNG_RSA_PUBLIC_KEY_BLOB (reinterpret_cast<LPCSTR>(72))

#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_ECC_PUBLIC_KEY "1.2.840.10045.2.1"

struct CRYPT_OBJID_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};

struct CRYPT_BIT_BLOB
{
    DWORD cbData;
    BYTE* pbData;
    // Counts the low bits of the last byte that are not part of the value: 10 bits take 2 bytes
    // and leave 6 unused.
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER
{
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO
{
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

// Of a certificate only its key is decoded.
struct CERT_INFO
{
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};

struct CERT_CONTEXT
{
    CERT_INFO* pCertInfo;
};

struct CRYPT_ENCODE_PARA;

using PCCERT_CONTEXT = const CERT_CONTEXT*;

extern "C"
{
BOOL CryptBinaryToStringW(const BYTE* data, DWORD size, DWORD flags, LPWSTR out, DWORD* length);
BOOL CryptStringToBinaryW(LPCWSTR text, DWORD length, DWORD flags, BYTE* out, DWORD* size, DWORD* skipped,
                          DWORD* format);
BOOL CryptEncodeObjectEx(DWORD encoding, LPCSTR type, const void* structure, DWORD flags, CRYPT_ENCODE_PARA* allocator,
                         void* out, DWORD* size);

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD size);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate);
BOOL CryptImportPublicKeyInfoEx2(DWORD encoding, CERT_PUBLIC_KEY_INFO* info, DWORD flags, void* reserved,
                                 BCRYPT_KEY_HANDLE* key);
}
