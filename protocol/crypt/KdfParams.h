#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "base/Win32.h"
#include "protocol/wire/IoData.h"

#include <bcrypt.h>

#include <cstdint>

enum class KdfParamType : std::uint32_t
{
    HashAlgorithm = 1,
    SecretPrepend,
    SecretAppend,
    HmacKey,
    TlsPrfLabel,
    TlsPrfSeed,
    AlgorithmId,
    PartyUInfo,
    PartyVInfo,
    SuppPubInfo,
    SuppPrivInfo,
};

class SCardCryptKdfParam;
using SCardCryptKdfParamSp = lumo::RefPtr<SCardCryptKdfParam>;

// One input of a key derivation. Every reader here throws SCARD_F_INTERNAL_ERROR when the packet ends too soon.
class SCardCryptKdfParam : public lumo::Object
{
public:
    // Both give null for an unknown identifier.
    static SCardCryptKdfParamSp FactoryFromKdfParamId(KdfParamType id);
    static SCardCryptKdfParamSp FactoryFromVcProtocol(KdfParamType id, std::uint32_t length, std::uint64_t offset,
                                                      const NimoIoData& packet);

    virtual void FromVcProtocol(std::uint32_t length, std::uint64_t offset, const NimoIoData& packet) = 0;

    // Points into this record, which must outlive the buffer's use.
    virtual BCryptBuffer ToBCryptBuffer() const = 0;

    // What the record takes of the heap, with what it owns.
    virtual std::size_t GetHeapSize() const noexcept = 0;

    const KdfParamType KdfParamId;
    const wchar_t* const Name;

protected:
    explicit SCardCryptKdfParam(KdfParamType id) noexcept;
};

class SCardCryptKdfParamHashAlgorithm final : public SCardCryptKdfParam
{
public:
    SCardCryptKdfParamHashAlgorithm() noexcept : SCardCryptKdfParam(KdfParamType::HashAlgorithm) {}

    void FromVcProtocol(std::uint32_t length, std::uint64_t offset, const NimoIoData& packet) override;

    // Throws SCARD_E_INVALID_PARAMETER for a hash that CNG has no name for.
    BCryptBuffer ToBCryptBuffer() const override;
    std::size_t GetHeapSize() const noexcept override;
    void Print(std::wostream& out) const override;

    std::uint32_t HashId = 0;
};

// Every other parameter is plain bytes, which no print-out shows.
class SCardCryptKdfParamOctetString : public SCardCryptKdfParam
{
public:
    void FromVcProtocol(std::uint32_t length, std::uint64_t offset, const NimoIoData& packet) override;
    BCryptBuffer ToBCryptBuffer() const override;
    std::size_t GetHeapSize() const noexcept override;
    void Print(std::wostream& out) const override;

    Bytes Data;

protected:
    using SCardCryptKdfParam::SCardCryptKdfParam;
};

template <KdfParamType id>
class KdfOctetString final : public SCardCryptKdfParamOctetString
{
public:
    KdfOctetString() noexcept : SCardCryptKdfParamOctetString(id) {}
};

using SCardCryptKdfParamSecretPrepend = KdfOctetString<KdfParamType::SecretPrepend>;
using SCardCryptKdfParamSecretAppend = KdfOctetString<KdfParamType::SecretAppend>;
using SCardCryptKdfParamHmacKey = KdfOctetString<KdfParamType::HmacKey>;
using SCardCryptKdfParamTlsPrfLabel = KdfOctetString<KdfParamType::TlsPrfLabel>;
using SCardCryptKdfParamTlsPrfSeed = KdfOctetString<KdfParamType::TlsPrfSeed>;
using SCardCryptKdfParamAlgorithmId = KdfOctetString<KdfParamType::AlgorithmId>;
using SCardCryptKdfParamPartyUInfo = KdfOctetString<KdfParamType::PartyUInfo>;
using SCardCryptKdfParamPartyVInfo = KdfOctetString<KdfParamType::PartyVInfo>;
using SCardCryptKdfParamSuppPubInfo = KdfOctetString<KdfParamType::SuppPubInfo>;
using SCardCryptKdfParamSuppPrivInfo = KdfOctetString<KdfParamType::SuppPrivInfo>;
