#pragma once

#include "standin/engine/wire/Pcsc.h"

// The requests, responses and notifications of cryptographic redirection.
namespace standin::wire
{

enum HashId : std::uint32_t
{
    kMd5 = 1,
    kSha1 = 2,
    kSha256 = 4,
    kSha384 = 8,
    kSha512 = 16,
};

enum PaddingId : std::uint32_t
{
    kPkcs1 = 1,
    kOaep = 4,
    kPss = 8,
};

enum KdfId : std::uint32_t
{
    kKdfHash = 1,
    kKdfHmac,
    kKdfTlsPrf,
    kKdfConcat,
};

enum KdfParameterId : std::uint32_t
{
    kHashAlgorithm = 1,
    kSecretPrepend,
    kSecretAppend,
    kHmacKey,
    kTlsPrfLabel,
    kTlsPrfSeed,
    kAlgorithmId,
    kPartyUInfo,
    kPartyVInfo,
    kSuppPubInfo,
    kSuppPrivInfo,
};

// A request's PinType: the kind of PIN, and the two bits that say in which form it comes.
inline constexpr std::uint32_t kAdminPin = 1;
inline constexpr std::uint32_t kExchangePin = 2;
inline constexpr std::uint32_t kSignaturePin = 3;
inline constexpr std::uint32_t kPinInClear = 0x10000;
inline constexpr std::uint32_t kPinEncrypted = 0x20000;

// A request's Flags.
inline constexpr std::uint32_t kBigEndianData = 0x01;
inline constexpr std::uint32_t kUtf16Pin = 0x02;
inline constexpr std::uint32_t kOaepPin = 0x04;
inline constexpr std::uint32_t kSecretIsHmacKey = 0x08;
inline constexpr std::uint32_t kWantsCsp = 0x10;
inline constexpr std::uint32_t kBigEndianPin = 0x20;

// The forms of a peer's public key.
inline constexpr std::uint32_t kCertificateForm = 1;
inline constexpr std::uint32_t kBlobForm = 3;

Bytes Pkcs1Padding(std::uint32_t hashId);
Bytes OaepPadding(std::uint32_t hashId, const Bytes& label = {});
Bytes PssPadding(std::uint32_t hashId, std::uint32_t saltSize);

struct KdfParameter
{
    std::uint32_t Id = 0;
    Bytes Data{};
};

KdfParameter HashParameter(std::uint32_t hashId);

// What the crypto requests have in common.
struct KeyRequest
{
    std::uint32_t ProcessId = 0;
    std::wstring Provider{};
    // The full name, with the reader in it.
    std::wstring Container{};
    std::uint32_t KeyUsage = 0;
    std::uint32_t PinType = 0;
    std::wstring Pin{};
    std::uint32_t Flags = 0;
    // Sent from level 2 on.
    std::wstring KeyStorageProvider{};
    bool SizeOnly = false;
};

struct KeyContainerResponse
{
    std::uint32_t Result = 0;
    std::uint32_t PublicKeyFormat = 0;
    Bytes PublicKey{};
    std::uint32_t PublicKeySize = 0;
    std::uint32_t Hashes = 0;
    std::uint32_t Paddings = 0;
    std::uint32_t Ciphers = 0;
    // From level 2 on.
    std::uint32_t KeyAlgorithm = 0;
    std::uint32_t KeyLength = 0;
    std::uint32_t DetailedKeyUsage = 0;
    std::wstring EcdhContainer{};
    std::uint32_t EcdhContainerSize = 0;
    bool SizeOnly = false;
};

// A signature or a plaintext.
struct CryptoDataResponse
{
    std::uint32_t Result = 0;
    Bytes Data{};
    std::uint32_t Size = 0;
    bool SizeOnly = false;
};

struct SecretResponse
{
    std::uint32_t Result = 0;
    std::uint32_t Secret = 0;
};

struct DerivedKeyResponse
{
    std::uint32_t Result = 0;
    Bytes Data{};
    std::uint32_t Size = 0;
    bool SizeOnly = false;
};

struct GetKeyContainer
{
    static constexpr std::uint8_t kCommand = 0x25;
    using Response = KeyContainerResponse;
    KeyRequest Key{};
};

struct SignHash
{
    static constexpr std::uint8_t kCommand = 0x26;
    using Response = CryptoDataResponse;
    KeyRequest Key{};
    std::uint32_t HashId = 0;
    Bytes Hash{};
    // A padding record; sent from level 2 on.
    Bytes Padding{};
};

struct DecryptKey
{
    static constexpr std::uint8_t kCommand = 0x27;
    using Response = CryptoDataResponse;
    KeyRequest Key{};
    std::uint32_t CipherId = 0;
    std::uint32_t PaddingId = 0;
    Bytes Data{};
    // A padding record; sent from level 2 on.
    Bytes Padding{};
};

struct VerifyPin
{
    static constexpr std::uint8_t kCommand = 0x28;
    using Response = ResultResponse;
    KeyRequest Key{};
};

struct CreateSecretAgreement
{
    static constexpr std::uint8_t kCommand = 0x29;
    using Response = SecretResponse;
    KeyRequest Key{};
    std::uint32_t PeerKeyFormat = 0;
    Bytes PeerKey{};
};

struct DestroySecretAgreement
{
    static constexpr std::uint8_t kCommand = 0x2A;
    using Response = ResultResponse;
    // Of this only ProcessId, Provider, PinType, Pin and Flags are sent.
    KeyRequest Key{};
    std::uint32_t Secret = 0;
};

struct DeriveKey
{
    static constexpr std::uint8_t kCommand = 0x2B;
    using Response = DerivedKeyResponse;
    KeyRequest Key{};
    std::uint32_t Secret = 0;
    std::uint32_t Function = 0;
    std::vector<KdfParameter> Parameters{};
    // Every descriptor points at the data of the first parameter, whatever the others hold; the wire allows that.
    bool SharedData = false;
};

struct KeyContainersStatus
{
    static constexpr std::uint8_t kCommand = 0xA3;
    std::wstring Reader{};
    Bytes Atr{};
    std::wstring Provider{};
    Names Containers{};
    // From level 2 on.
    std::uint32_t SupportLevel = 0;
    std::wstring KeyStorageProvider{};
    std::vector<std::uint16_t> Slots{};
    Bytes CardHolderUniqueId{};
};

struct PinEncryptionInfo
{
    static constexpr std::uint8_t kCommand = 0xA4;
    std::wstring PublicKey{};
};

Bytes Encode(const GetKeyContainer& request, const Layout& layout);
Bytes Encode(const SignHash& request, const Layout& layout);
Bytes Encode(const DecryptKey& request, const Layout& layout);
Bytes Encode(const VerifyPin& request, const Layout& layout);
Bytes Encode(const CreateSecretAgreement& request, const Layout& layout);
Bytes Encode(const DestroySecretAgreement& request, const Layout& layout);
Bytes Encode(const DeriveKey& request, const Layout& layout);

void Decode(const Packets& packets, const Layout& layout, KeyContainerResponse& out);
void Decode(const Packets& packets, const Layout& layout, CryptoDataResponse& out);
void Decode(const Packets& packets, const Layout& layout, SecretResponse& out);
void Decode(const Packets& packets, const Layout& layout, DerivedKeyResponse& out);
void Decode(const Packets& packets, const Layout& layout, KeyContainersStatus& out);
void Decode(const Packets& packets, const Layout& layout, PinEncryptionInfo& out);

} // namespace standin::wire
