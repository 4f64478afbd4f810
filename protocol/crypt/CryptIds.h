#pragma once

#include <cstdint>

// The numbers by which the channel names algorithms. A field that holds one may hold any value that a server sends.

// Each is also a bit of SupportedHashFlagsBitMask.
namespace CryptHash
{
inline constexpr std::uint32_t kMd5 = 0x01;
inline constexpr std::uint32_t kSha1 = 0x02;
inline constexpr std::uint32_t kSha256 = 0x04;
inline constexpr std::uint32_t kSha384 = 0x08;
inline constexpr std::uint32_t kSha512 = 0x10;
} // namespace CryptHash

// The paddings that have a record.
namespace CryptPadding
{
inline constexpr std::uint32_t kPkcs1 = 0x1;
inline constexpr std::uint32_t kOaep = 0x4;
inline constexpr std::uint32_t kPss = 0x8;
} // namespace CryptPadding

namespace CryptKeyAlgorithm
{
inline constexpr std::uint32_t kRsa = 1;
inline constexpr std::uint32_t kRsaSign = 2;
inline constexpr std::uint32_t kRsaDecrypt = 3;
inline constexpr std::uint32_t kRsaDecryptSign = 4;
inline constexpr std::uint32_t kEcdhP256 = 101;
inline constexpr std::uint32_t kEcdhP384 = 102;
inline constexpr std::uint32_t kEcdhP521 = 103;
inline constexpr std::uint32_t kEcdsaP256 = 104;
inline constexpr std::uint32_t kEcdsaP384 = 105;
inline constexpr std::uint32_t kEcdsaP521 = 106;
} // namespace CryptKeyAlgorithm

namespace CryptKdf
{
inline constexpr std::uint32_t kHash = 1;
inline constexpr std::uint32_t kHmac = 2;
inline constexpr std::uint32_t kTlsPrf = 3;
inline constexpr std::uint32_t kSp80056aConcat = 4;
} // namespace CryptKdf

// Which family of providers serves a card. The first and the third are chosen for card types that have both.
enum class SelectedProviderType : std::uint32_t
{
    Ksp = 0,
    KspOnly = 1,
    Csp = 2,
    CspOnly = 3,
    None = 4,
};

// CNG's name for the hash; null for an unknown one.
const wchar_t* HashIdToCngName(std::uint32_t hashId) noexcept;

// These three give "<unknown>" for an unknown value. The names of the derivation functions are CNG's.
const wchar_t* KeyDerivationFunctionIdToName(std::uint32_t functionId) noexcept;
const wchar_t* KeyAlgorithmIdToName(std::uint32_t algorithmId) noexcept;
const wchar_t* SelectedProviderTypeToName(SelectedProviderType type) noexcept;
