#pragma once

#include "base/Object.h"
#include "protocol/wire/IoData.h"

#include <array>
#include <cstddef>
#include <cstdint>

// A capability record is a u16 length that counts the whole record, a u8 type, a reserved byte and a payload.

enum class CapType : std::uint8_t
{
    NativeOsSCardSupport = 1,
    StringEncoding,
    ExtendedCommandSupport,
    ReaderPnpSupport,
    ResourceManagerStatusSupport,
    ConcurrentProtocolSupport,
    ReaderInfoSupport,
    CryptographicRedirectionSupport,
};

inline constexpr std::size_t kCapTypeCount = 8;

class SCardCapHeader
{
public:
    static constexpr std::size_t kSize = 4;

    // Throws SCARD_F_INTERNAL_ERROR when the packet ends first.
    SCardCapHeader(std::uint64_t offset, const NimoIoData& packet);

    std::uint16_t GetLength() const noexcept { return Length; }
    CapType GetType() const noexcept { return Type; }

private:
    std::uint16_t Length;
    CapType Type;
};

class SCardCap;
using SCardCapSp = lumo::RefPtr<SCardCap>;

// As it stands, a record that says all by being there. Those with fields override what concerns the payload.
class SCardCap : public lumo::Object
{
public:
    // Null for an unknown type.
    static SCardCapSp FactoryFromCapType(CapType type);

    CapType GetType() const noexcept { return Type; }
    std::uint16_t GetVcProtocolSize() const noexcept;

    // Throws SCARD_F_INTERNAL_ERROR when the packet ends before the record does.
    void FromVcProtocol(std::uint64_t offset, const NimoIoData& packet);
    void ToVcProtocol(NimoIoData& packet) const;

    void Print(std::wostream& out) const override;

    // The record as one entry of a carrier's print-out.
    virtual void PrintPresence(std::wostream& out) const;

protected:
    explicit SCardCap(CapType type) noexcept : Type(type) {}

    virtual void ReadPayload(std::uint64_t offset, const NimoIoData& packet);
    virtual void WritePayload(NimoIoData& packet) const;

private:
    const CapType Type;
};

template <CapType type>
class SCardCapOf : public SCardCap
{
public:
    static constexpr CapType kType = type;

    SCardCapOf() noexcept : SCardCap(type) {}
};

class SCardCapNativeOsSCardSupport final : public SCardCapOf<CapType::NativeOsSCardSupport>
{
public:
    void Print(std::wostream& out) const override;
    void PrintPresence(std::wostream& out) const override;

    std::uint16_t SupportedReaderCount = 0;

private:
    void ReadPayload(std::uint64_t offset, const NimoIoData& packet) override;
    void WritePayload(NimoIoData& packet) const override;
};

class SCardCapStringEncoding final : public SCardCapOf<CapType::StringEncoding>
{
public:
    void Print(std::wostream& out) const override;
    void PrintPresence(std::wostream& out) const override;

    std::uint8_t EncodingTypeBitMask = 0;
    std::uint32_t EncodingData = 0;

private:
    void ReadPayload(std::uint64_t offset, const NimoIoData& packet) override;
    void WritePayload(NimoIoData& packet) const override;
};

class SCardCapExtendedCommandSupport final : public SCardCapOf<CapType::ExtendedCommandSupport>
{
public:
    void Print(std::wostream& out) const override;
    void PrintPresence(std::wostream& out) const override;

    std::uint32_t CommandBitMask = 0;

private:
    void ReadPayload(std::uint64_t offset, const NimoIoData& packet) override;
    void WritePayload(NimoIoData& packet) const override;
};

using SCardCapReaderPnpSupport = SCardCapOf<CapType::ReaderPnpSupport>;
using SCardCapResourceManagerStatusSupport = SCardCapOf<CapType::ResourceManagerStatusSupport>;
using SCardCapConcurrentProtocolSupport = SCardCapOf<CapType::ConcurrentProtocolSupport>;
using SCardCapReaderInfoSupport = SCardCapOf<CapType::ReaderInfoSupport>;

class SCardCapCryptographicRedirectionSupport final : public SCardCapOf<CapType::CryptographicRedirectionSupport>
{
public:
    void Print(std::wostream& out) const override;
    void PrintPresence(std::wostream& out) const override;

    std::uint32_t Level = 0;
    std::uint16_t PinEncryptionBitMask = 0;

private:
    void ReadPayload(std::uint64_t offset, const NimoIoData& packet) override;
    void WritePayload(NimoIoData& packet) const override;
};

// The records of a bind message, at most one of each type.
class CapabilitiesCarrier
{
public:
    // Null when the record is absent.
    template <class Cap>
    const Cap* Find() const noexcept
    {
        return static_cast<const Cap*>(Records[SlotOf(Cap::kType)].Get());
    }

    template <class Cap>
    bool Has() const noexcept
    {
        return Find<Cap>() != nullptr;
    }

    // A new record with all fields zero, for the caller to fill.
    template <class Cap>
    Cap& Add()
    {
        return static_cast<Cap&>(*(Records[SlotOf(Cap::kType)] = SCardCap::FactoryFromCapType(Cap::kType)));
    }

    std::size_t GetRecordCount() const noexcept;

    // Skips records of unknown types. A known one that is cut off or has the wrong length throws
    // SCARD_F_INTERNAL_ERROR.
    void FromVcProtocol(std::uint8_t count, std::uint64_t offset, const NimoIoData& packet);
    void ToVcProtocol(NimoIoData& packet) const;
    void Print(std::wostream& out) const;

private:
    static constexpr std::size_t SlotOf(CapType type) noexcept { return static_cast<std::size_t>(type) - 1; }

    std::array<SCardCapSp, kCapTypeCount> Records;
};
