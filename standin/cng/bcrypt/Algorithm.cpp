/*
 * Maps BCrypt algorithm names to what the rest of the library needs to know about them, in one
 * constant table. The calls find a row by name or by fixed handle and then work from that row.
 * Digest runs a hash that FindHash or a caller has chosen.
 */
#include "standin/cng/bcrypt/Algorithm.h"

#include <algorithm>

namespace standin::cng
{
namespace
{

// clang-format off
constexpr Algorithm kAlgorithms[] = {
    {BCRYPT_MD5_ALGORITHM, Family::Hash, "MD5"},
    {BCRYPT_SHA1_ALGORITHM, Family::Hash, "SHA1"},
    {BCRYPT_SHA256_ALGORITHM, Family::Hash, "SHA256"},
    {BCRYPT_SHA384_ALGORITHM, Family::Hash, "SHA384"},
    {BCRYPT_SHA512_ALGORITHM, Family::Hash, "SHA512"},
    {BCRYPT_RSA_ALGORITHM, Family::Rsa, "RSA", BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPRIVATE_MAGIC, 0, 0xE1},
    {BCRYPT_ECDSA_P256_ALGORITHM, Family::Ecdsa, "prime256v1",
     BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 256, 0x2E1},
    {BCRYPT_ECDSA_P384_ALGORITHM, Family::Ecdsa, "secp384r1",
     BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, 384, 0x2F1},
    {BCRYPT_ECDSA_P521_ALGORITHM, Family::Ecdsa, "secp521r1",
     BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, 521, 0x301},
    {BCRYPT_ECDH_P256_ALGORITHM, Family::Ecdh, "prime256v1",
     BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC, 256},
    {BCRYPT_ECDH_P384_ALGORITHM, Family::Ecdh, "secp384r1",
     BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC, 384},
    {BCRYPT_ECDH_P521_ALGORITHM, Family::Ecdh, "secp521r1",
     BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC, 521},
};
// clang-format on

} // namespace

// The rows have static storage, so references to them stay valid after a provider is closed.
std::span<const Algorithm> GetAlgorithms()
{
    return kAlgorithms;
}

const EVP_MD* FindHash(std::wstring_view name)
{
    const auto* found = std::ranges::find(kAlgorithms, name, &Algorithm::Name);
    // The end test comes first, since a failed search leaves no row to read. RSA is in the table
    // but is no hash, so it is refused as well.
    Require(found != std::end(kAlgorithms) && found->Kind == Family::Hash, STATUS_NOT_SUPPORTED);
    return EVP_get_digestbyname(found->SslName);
}

Bytes Digest(const EVP_MD* hash, ByteSpan data)
{
    Bytes digest(EVP_MD_get_size(hash));
    Require(EVP_Digest(data.data(), data.size(), digest.data(), nullptr, hash, nullptr) > 0, STATUS_UNSUCCESSFUL);
    return digest;
}

} // namespace standin::cng
