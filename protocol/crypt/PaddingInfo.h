#pragma once

#include "base/Bytes.h"
#include "base/Object.h"
#include "protocol/crypt/CryptIds.h"
#include "protocol/wire/IoData.h"

#include <cstdint>

// A padding record is a u32 size that counts the whole record, a u32 padding identifier, a u32 hash identifier and
// whatever else its padding needs. Every reader here throws SCARD_F_INTERNAL_ERROR for a record that is too short.

class SCardCryptPaddingInfoHeader
{
public:
    SCardCryptPaddingInfoHeader(std::uint64_t offset, const NimoIoData& packet);

    std::uint32_t GetSize() const noexcept { return Size; }
    std::uint32_t GetPaddingId() const noexcept { return PaddingId; }

private:
    std::uint32_t Size;
    std::uint32_t PaddingId;
};

class SCardCryptPaddingInfo;
using SCardCryptPaddingInfoSp = lumo::RefPtr<SCardCryptPaddingInfo>;

// How an RSA signature or ciphertext is padded. PaddingId tells the class.
class SCardCryptPaddingInfo : public lumo::Object
{
public:
    // Both give null for an unknown padding.
    static SCardCryptPaddingInfoSp FactoryFromPaddingId(std::uint32_t paddingId);
    static SCardCryptPaddingInfoSp FactoryFromVcProtocol(std::uint64_t offset, const NimoIoData& packet);

    virtual void FromVcProtocol(std::uint64_t offset, const NimoIoData& packet);
    void Print(std::wostream& out) const override;

    const std::uint32_t PaddingId;
    const wchar_t* const Name;
    std::uint32_t HashId = 0;

protected:
    SCardCryptPaddingInfo(std::uint32_t paddingId, const wchar_t* name) noexcept : PaddingId(paddingId), Name(name) {}
};

class SCardCryptPaddingInfoPKCS1 final : public SCardCryptPaddingInfo
{
public:
    explicit SCardCryptPaddingInfoPKCS1(std::uint32_t hashId = 0) noexcept;
};

class SCardCryptPaddingInfoOAEP final : public SCardCryptPaddingInfo
{
public:
    SCardCryptPaddingInfoOAEP() noexcept;

    void FromVcProtocol(std::uint64_t offset, const NimoIoData& packet) override;
    void Print(std::wostream& out) const override;

    Bytes Label;
};

class SCardCryptPaddingInfoPSS final : public SCardCryptPaddingInfo
{
public:
    SCardCryptPaddingInfoPSS() noexcept;

    void FromVcProtocol(std::uint64_t offset, const NimoIoData& packet) override;
    void Print(std::wostream& out) const override;

    std::uint32_t SaltSize = 0;
};
