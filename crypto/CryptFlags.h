#pragma once

#include <cstdint>

// The bits of a request's CryptFlagsBitMask.
namespace CryptFlag
{
inline constexpr std::uint32_t kCngByteOrder = 0x01; // Signature and ciphertext are most significant byte first.
inline constexpr std::uint32_t kPinIsUtf16 = 0x02;   // The encrypted PIN is UTF-16 text. Only the KSP honours this.
inline constexpr std::uint32_t kPinUsesOaep = 0x04;
inline constexpr std::uint32_t kSecretIsHmacKey = 0x08;
inline constexpr std::uint32_t kCspOverwrite = 0x10; // The server prefers the CSP of a card that has a KSP too.
inline constexpr std::uint32_t kPinCngByteOrder = 0x20;
} // namespace CryptFlag

// The formats in which a public key travels.
namespace CryptKeyFormat
{
inline constexpr std::uint32_t kCertificate = 1; // X.509, DER-encoded.
inline constexpr std::uint32_t kCngBlob = 3;
} // namespace CryptKeyFormat
