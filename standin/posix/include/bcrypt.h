/*
 * Declares CNG calls to hash, sign, decrypt, agree on secrets and draw random bytes, with the
 * names, flags and records they take. A provider is opened by algorithm name, a key is generated
 * or imported under it, and the key's handle goes to the signing, decryption or agreement call. An
 * agreement yields a secret handle, from which BCryptDeriveKey makes bytes. The handles are all
 * plain void pointers, so the compiler does not notice one passed for another.
 */
#pragma once

// The CNG primitives. standin/cng implements them; standin/cng/Control.h says how far.

#include <windows.h>

using NTSTATUS = LONG;

// The cast makes the sign decide even if the status comes as an unsigned number: 0 passes, while
// 0xC000000D turns negative and fails.
#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_SECRET_HANDLE = void*;

// Algorithms

#define MS_PRIMITIVE_PROVIDER L"Microsoft Primitive Provider"

#define BCRYPT_RSA_ALGORITHM L"RSA"
#define BCRYPT_RSA_SIGN_ALGORITHM L"RSA_SIGN"
#define BCRYPT_DH_ALGORITHM L"DH"
#define BCRYPT_DSA_ALGORITHM L"DSA"
#define BCRYPT_ECDH_P256_ALGORITHM L"ECDH_P256"
#define BCRYPT_ECDH_P384_ALGORITHM L"ECDH_P384"
#define BCRYPT_ECDH_P521_ALGORITHM L"ECDH_P521"
#define BCRYPT_ECDSA_P256_ALGORITHM L"ECDSA_P256"
#define BCRYPT_ECDSA_P384_ALGORITHM L"ECDSA_P384"
#define BCRYPT_ECDSA_P521_ALGORITHM L"ECDSA_P521"
#define BCRYPT_MD5_ALGORITHM L"MD5"
#define BCRYPT_SHA1_ALGORITHM L"SHA1"
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_SHA384_ALGORITHM L"SHA384"
#define BCRYPT_SHA512_ALGORITHM L"SHA512"

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x2

// Key blobs: a head, then big-endian numbers

#define BCRYPT_PUBLIC_KEY_BLOB L"PUBLICBLOB"
#define BCRYPT_PRIVATE_KEY_BLOB L"PRIVATEBLOB"
#define BCRYPT_RSAPUBLIC_BLOB L"RSAPUBLICBLOB"
#define BCRYPT_RSAPRIVATE_BLOB L"RSAPRIVATEBLOB"
#define BCRYPT_ECCPUBLIC_BLOB L"ECCPUBLICBLOB"
#define BCRYPT_ECCPRIVATE_BLOB L"ECCPRIVATEBLOB"

// The magic tells what follows the head. A private magic is its public one plus 0x01000000, as
// 0x31415352 and 0x32415352 show for RSA. For elliptic curves it also tells the curve, and ECDH
// from ECDSA, which the head's other field cannot.
#define BCRYPT_RSAPUBLIC_MAGIC 0x31415352
#define BCRYPT_RSAPRIVATE_MAGIC 0x32415352
#define BCRYPT_DH_PUBLIC_MAGIC 0x42504844
#define BCRYPT_DSA_PUBLIC_MAGIC 0x42505344
#define BCRYPT_ECDH_PUBLIC_P256_MAGIC 0x314B4345
#define BCRYPT_ECDH_PRIVATE_P256_MAGIC 0x324B4345
#define BCRYPT_ECDH_PUBLIC_P384_MAGIC 0x334B4345
#define BCRYPT_ECDH_PRIVATE_P384_MAGIC 0x344B4345
#define BCRYPT_ECDH_PUBLIC_P521_MAGIC 0x354B4345
#define BCRYPT_ECDH_PRIVATE_P521_MAGIC 0x364B4345
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345
#define BCRYPT_ECDSA_PRIVATE_P256_MAGIC 0x32534345
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345
#define BCRYPT_ECDSA_PRIVATE_P384_MAGIC 0x34534345
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345
#define BCRYPT_ECDSA_PRIVATE_P521_MAGIC 0x36534345

// Followed by the exponent, the modulus and, if private, the two primes.
struct BCRYPT_RSAKEY_BLOB
{
    ULONG Magic;
    // In bits, while the cb fields count bytes. A 2048-bit key with exponent 65537 has 3 bytes of
    // exponent and 256 of modulus, so its public blob takes 24 + 3 + 256 = 283 bytes.
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
};

// Followed by X, Y and, if private, the scalar, each of cbKey bytes.
struct BCRYPT_ECCKEY_BLOB
{
    ULONG dwMagic;
    // Rounded up to whole bytes: P-521 needs 66, so a public blob takes 8 + 2 * 66 = 140 bytes and
    // a private one 206.
    ULONG cbKey;
};

// Padding

#define BCRYPT_PAD_NONE 0x1
// The flag tells which of the records below the untyped padding pointer leads to, so the two must
// be chosen together.
#define BCRYPT_PAD_PKCS1 0x2
#define BCRYPT_PAD_OAEP 0x4
#define BCRYPT_PAD_PSS 0x8

struct BCRYPT_PKCS1_PADDING_INFO
{
    LPCWSTR pszAlgId;
};

struct BCRYPT_PSS_PADDING_INFO
{
    LPCWSTR pszAlgId;
    ULONG cbSalt;
};

struct BCRYPT_OAEP_PADDING_INFO
{
    LPCWSTR pszAlgId;
    BYTE* pbLabel;
    ULONG cbLabel;
};

// Key derivation

#define BCRYPT_KDF_HASH L"HASH"
#define BCRYPT_KDF_HMAC L"HMAC"
#define BCRYPT_KDF_TLS_PRF L"TLS_PRF"
#define BCRYPT_KDF_SP80056A_CONCAT L"SP800_56A_CONCAT"
#define BCRYPT_KDF_RAW_SECRET L"TRUNCATE"

#define KDF_HASH_ALGORITHM 0
#define KDF_SECRET_PREPEND 1
#define KDF_SECRET_APPEND 2
#define KDF_HMAC_KEY 3
#define KDF_TLS_PRF_LABEL 4
#define KDF_TLS_PRF_SEED 5
#define KDF_ALGORITHMID 8
#define KDF_PARTYUINFO 9
#define KDF_PARTYVINFO 10
#define KDF_SUPPPUBINFO 11
#define KDF_SUPPPRIVINFO 12

// Goes in the flags of BCryptDeriveKey with the HMAC function: the agreed secret itself is then
// the HMAC key, in place of a KDF_HMAC_KEY buffer.
#define KDF_USE_SECRET_AS_HMAC_KEY_FLAG 0x1
#define BCRYPTBUFFER_VERSION 0

struct BCryptBuffer
{
    // In bytes, also when the value is text. As wchar_t is wider here than on Windows, compute it
    // with sizeof(wchar_t), not 2.
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};

struct BCryptBufferDesc
{
    ULONG ulVersion;
    ULONG cBuffers;
    BCryptBuffer* pBuffers;
};

extern "C"
{
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* provider, LPCWSTR algorithm, LPCWSTR implementation,
                                            ULONG flags);
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE provider, ULONG flags);

NTSTATUS WINAPI BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE provider, BCRYPT_KEY_HANDLE* key, ULONG bits, ULONG flags);
// A generated pair cannot be used until this has been called; an imported one does not need it.
NTSTATUS WINAPI BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE key, ULONG flags);
NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE provider, BCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType,
                                    BCRYPT_KEY_HANDLE* key, BYTE* blob, ULONG blobSize, ULONG flags);
NTSTATUS WINAPI BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType, BYTE* out,
                                ULONG room, ULONG* size, ULONG flags);
NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE key);

NTSTATUS WINAPI BCryptSignHash(BCRYPT_KEY_HANDLE key, void* padding, BYTE* hash, ULONG hashSize, BYTE* out, ULONG room,
                               ULONG* size, ULONG flags);
NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE key, BYTE* input, ULONG inputSize, void* padding, BYTE* iv,
                              ULONG ivSize, BYTE* out, ULONG room, ULONG* size, ULONG flags);

NTSTATUS WINAPI BCryptSecretAgreement(BCRYPT_KEY_HANDLE privateKey, BCRYPT_KEY_HANDLE publicKey,
                                      BCRYPT_SECRET_HANDLE* secret, ULONG flags);
NTSTATUS WINAPI BCryptDeriveKey(BCRYPT_SECRET_HANDLE secret, LPCWSTR function, BCryptBufferDesc* parameters, BYTE* out,
                                ULONG room, ULONG* size, ULONG flags);
NTSTATUS WINAPI BCryptDestroySecret(BCRYPT_SECRET_HANDLE secret);

// There is no size to return, so the room given must be that of the digest, such as 32 bytes for
// SHA-256.
NTSTATUS WINAPI BCryptHash(BCRYPT_ALG_HANDLE provider, BYTE* key, ULONG keySize, BYTE* input, ULONG inputSize,
                           BYTE* out, ULONG size);
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE provider, BYTE* out, ULONG size, ULONG flags);
}
