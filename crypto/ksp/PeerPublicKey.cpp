/*
 * Turns an encoded public key into a CNG key handle that the caller owns. The format picks one of
 * two ways: a blob names its own algorithm through a magic number at its start, which decides the
 * provider to open, while a certificate is parsed and its SubjectPublicKeyInfo is imported.
 */
#include "crypto/ksp/PeerPublicKey.h"

#include "base/ErrorMaps.h"
#include "crypto/CryptFlags.h"
#include "crypto/PlatformCalls.h"

#include <cstring>

namespace
{

// The curve alone does not decide the entry: a P-256 key has one magic number for ECDH and another
// for ECDSA, and each opens its own provider.
constexpr struct
{
    std::uint32_t Magic;
    const wchar_t* Algorithm;
} kBlobAlgorithms[] = {
    {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSA_ALGORITHM},
    {BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_P256_ALGORITHM},
    {BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_P384_ALGORITHM},
    {BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_P521_ALGORITHM},
    {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_P256_ALGORITHM},
    {BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_P384_ALGORITHM},
    {BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_P521_ALGORITHM},
    {BCRYPT_DH_PUBLIC_MAGIC, BCRYPT_DH_ALGORITHM},
    {BCRYPT_DSA_PUBLIC_MAGIC, BCRYPT_DSA_ALGORITHM},
};

// Null for an unknown magic number. CNG refuses that, and its status is what the server gets.
const wchar_t* AlgorithmOfBlob(ByteSpan blob)
{
    std::uint32_t magic = 0;
    // A blob of 3 bytes ends here, since the copy below would read past it. One of 4 bytes passes,
    // and the import judges the rest.
    if (blob.size() < sizeof magic)
    {
        THROW_WIN32(NTE_BAD_PUBLIC_KEY, "The peer's key blob has only " << blob.size() << " bytes");
    }
    // Copied instead of read through a cast pointer, as the span promises no alignment for a
    // 32-bit integer.
    std::memcpy(&magic, blob.data(), sizeof magic);
    for (const auto& entry : kBlobAlgorithms)
    {
        if (entry.Magic == magic)
        {
            return entry.Algorithm;
        }
    }
    return nullptr;
}

UniqueBCryptKey ImportBlob(ByteSpan blob)
{
    UniqueBCryptAlgorithm algorithm;
    ThrowIfNtError(BCryptOpenAlgorithmProvider(algorithm.Put(), AlgorithmOfBlob(blob), MS_PRIMITIVE_PROVIDER, 0),
                   "BCryptOpenAlgorithmProvider");
    UniqueBCryptKey key;
    ThrowIfNtError(BCryptImportKeyPair(algorithm.Get(), nullptr, BCRYPT_PUBLIC_KEY_BLOB, key.Put(),
                                       AsInput(blob.data()), SizeOf(blob), 0),
                   "BCryptImportKeyPair");
    return key;
}

UniqueBCryptKey ImportFromCertificate(ByteSpan der)
{
    // Must live until the import below is done, because pCertInfo points into memory that the
    // context owns.
    const UniqueCertificate certificate(
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), SizeOf(der)));
    if (!certificate)
    {
        THROW_WIN32(ErrorToNteError(GetLastError()), "CertCreateCertificateContext failed");
    }
    UniqueBCryptKey key;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &certificate.Get()->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                     key.Put()))
    {
        THROW_WIN32(ErrorToNteError(GetLastError()), "CryptImportPublicKeyInfoEx2 failed");
    }
    return key;
}

} // namespace

UniqueBCryptKey ImportPeerPublicKey(std::uint32_t format, ByteSpan encoded)
{
    // Checked before the format, so an empty key of an unknown format is reported as empty.
    if (encoded.empty())
    {
        THROW_WIN32(NTE_BAD_PUBLIC_KEY, "The peer's key is empty");
    }
    switch (format)
    {
    case CryptKeyFormat::kCertificate:
        return ImportFromCertificate(encoded);
    case CryptKeyFormat::kCngBlob:
        return ImportBlob(encoded);
    default:
        THROW_WIN32(NTE_BAD_PUBLIC_KEY, "The peer's key has the unknown format " << format);
    }
}
