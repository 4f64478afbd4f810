#include "protocol/crypt/CryptIds.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace
{

template <class Id>
struct Named
{
    Id Value;
    const wchar_t* Name;
};

constexpr Named<std::uint32_t> kHashes[] = {
    {CryptHash::kMd5, L"MD5"},       {CryptHash::kSha1, L"SHA1"},     {CryptHash::kSha256, L"SHA256"},
    {CryptHash::kSha384, L"SHA384"}, {CryptHash::kSha512, L"SHA512"},
};

constexpr Named<std::uint32_t> kDerivationFunctions[] = {
    {CryptKdf::kHash, L"HASH"},
    {CryptKdf::kHmac, L"HMAC"},
    {CryptKdf::kTlsPrf, L"TLS_PRF"},
    {CryptKdf::kSp80056aConcat, L"SP800_56A_CONCAT"},
};

constexpr Named<std::uint32_t> kKeyAlgorithms[] = {
    {CryptKeyAlgorithm::kRsa, L"RSA"},
    {CryptKeyAlgorithm::kRsaSign, L"RSA_SIGN"},
    {CryptKeyAlgorithm::kRsaDecrypt, L"RSA_DECRYPT"},
    {CryptKeyAlgorithm::kRsaDecryptSign, L"RSA_DECRYPT_SIGN"},
    {CryptKeyAlgorithm::kEcdhP256, L"ECDH_P256"},
    {CryptKeyAlgorithm::kEcdhP384, L"ECDH_P384"},
    {CryptKeyAlgorithm::kEcdhP521, L"ECDH_P521"},
    {CryptKeyAlgorithm::kEcdsaP256, L"ECDSA_P256"},
    {CryptKeyAlgorithm::kEcdsaP384, L"ECDSA_P384"},
    {CryptKeyAlgorithm::kEcdsaP521, L"ECDSA_P521"},
};

constexpr Named<SelectedProviderType> kProviderTypes[] = {
    {SelectedProviderType::Ksp, L"KSP"},   {SelectedProviderType::KspOnly, L"KSP-Only"},
    {SelectedProviderType::Csp, L"CSP"},   {SelectedProviderType::CspOnly, L"CSP-Only"},
    {SelectedProviderType::None, L"None"},
};

template <class Id, std::size_t count>
const wchar_t* NameOf(const Named<Id> (&names)[count], Id value, const wchar_t* otherwise = L"<unknown>") noexcept
{
    const Named<Id>* const found = std::ranges::find(names, value, &Named<Id>::Value);
    return found != std::end(names) ? found->Name : otherwise;
}

} // namespace

const wchar_t* HashIdToCngName(std::uint32_t hashId) noexcept
{
    return NameOf(kHashes, hashId, nullptr);
}

const wchar_t* KeyDerivationFunctionIdToName(std::uint32_t functionId) noexcept
{
    return NameOf(kDerivationFunctions, functionId);
}

const wchar_t* KeyAlgorithmIdToName(std::uint32_t algorithmId) noexcept
{
    return NameOf(kKeyAlgorithms, algorithmId);
}

const wchar_t* SelectedProviderTypeToName(SelectedProviderType type) noexcept
{
    return NameOf(kProviderTypes, type);
}
