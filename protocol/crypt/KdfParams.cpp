/*
 * Turns key-derivation parameters from a request packet into records, and the records into buffers
 * for CNG. FactoryFromVcProtocol checks the range, has the kKinds table create the right class,
 * and lets the new record read its own data. Later, ToBCryptBuffer describes that data with the
 * buffer type from the same table. The hash is kept as a number until then and only there becomes
 * a CNG name; the other kinds keep their bytes as they came.
 */
#include "protocol/crypt/KdfParams.h"

#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"
#include "protocol/crypt/CryptIds.h"
#include "protocol/wire/RequestBudget.h"

#include <cwchar>

namespace
{

// What sets one KdfParamType apart from the others. A new type needs a row here at its place in
// the enum.
struct Kind
{
    SCardCryptKdfParamSp (*Make)();
    ULONG BufferType;
    const wchar_t* Name;
    const char* Label;
};

// Gives the creation of each class the same signature, so that a plain function pointer fits in
// the constexpr table.
template <class Param>
SCardCryptKdfParamSp Make()
{
    return lumo::MakeRef<Param>();
}

// In the order of KdfParamType.
constexpr Kind kKinds[] = {
    {Make<SCardCryptKdfParamHashAlgorithm>, KDF_HASH_ALGORITHM, L"KdfParamHashAlgorithm", "HashId"},
    {Make<SCardCryptKdfParamSecretPrepend>, KDF_SECRET_PREPEND, L"KdfParamSecretPrepend", "SecretPrepend"},
    {Make<SCardCryptKdfParamSecretAppend>, KDF_SECRET_APPEND, L"KdfParamSecretAppend", "SecretAppend"},
    {Make<SCardCryptKdfParamHmacKey>, KDF_HMAC_KEY, L"KdfParamHmacKey", "HmacKey"},
    {Make<SCardCryptKdfParamTlsPrfLabel>, KDF_TLS_PRF_LABEL, L"KdfParamTlsPrfLabel", "TlsPrfLabel"},
    {Make<SCardCryptKdfParamTlsPrfSeed>, KDF_TLS_PRF_SEED, L"KdfParamTlsPrfSeed", "TlsPrfSeed"},
    {Make<SCardCryptKdfParamAlgorithmId>, KDF_ALGORITHMID, L"KdfParamAlgorithmId", "AlgorithmId"},
    {Make<SCardCryptKdfParamPartyUInfo>, KDF_PARTYUINFO, L"KdfParamPartyUInfo", "PartyUInfo"},
    {Make<SCardCryptKdfParamPartyVInfo>, KDF_PARTYVINFO, L"KdfParamPartyVInfo", "PartyVInfo"},
    {Make<SCardCryptKdfParamSuppPubInfo>, KDF_SUPPPUBINFO, L"KdfParamSuppPubInfo", "SuppPubInfo"},
    {Make<SCardCryptKdfParamSuppPrivInfo>, KDF_SUPPPRIVINFO, L"KdfParamSuppPrivInfo", "SuppPrivInfo"},
};

// Identifiers start at 1, so PartyUInfo, which is 8, finds row 7. Nothing is checked here: an
// identifier from the wire must pass the range test in FactoryFromKdfParamId first.
const Kind& KindOf(KdfParamType id) noexcept
{
    return kKinds[static_cast<std::size_t>(id) - 1];
}

// CNG only reads the data, though its pointer is not const.
BCryptBuffer MakeBuffer(KdfParamType id, const void* data, std::size_t size) noexcept
{
    return {static_cast<ULONG>(size), KindOf(id).BufferType, const_cast<void*>(data)};
}

} // namespace

SCardCryptKdfParam::SCardCryptKdfParam(KdfParamType id) noexcept : KdfParamId(id), Name(KindOf(id).Name) {}

SCardCryptKdfParamSp SCardCryptKdfParam::FactoryFromKdfParamId(KdfParamType id)
{
    // The enum can hold any u32 from the wire. 1 to 11 pass, while 0 and 12 give null. A type
    // added at the end must move the upper bound.
    if (id < KdfParamType::HashAlgorithm || id > KdfParamType::SuppPrivInfo)
    {
        TRACE_WARNING("Unknown key-derivation parameter " << static_cast<std::uint32_t>(id));
        return nullptr;
    }
    return KindOf(id).Make();
}

SCardCryptKdfParamSp SCardCryptKdfParam::FactoryFromVcProtocol(KdfParamType id, std::uint32_t length,
                                                               std::uint64_t offset, const NimoIoData& packet)
{
    // Compares with what remains instead of adding offset and length, so no sum can overflow. It
    // runs before the lookup, so a bad range throws even for an unknown identifier.
    if (packet.GetRemainingSize(offset) < length)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR,
                    "The packet ends within key-derivation parameter " << static_cast<std::uint32_t>(id));
    }
    SCardCryptKdfParamSp param = FactoryFromKdfParamId(id);
    if (param)
    {
        param->FromVcProtocol(length, offset, packet);
    }
    return param;
}

void SCardCryptKdfParamHashAlgorithm::FromVcProtocol(std::uint32_t, std::uint64_t offset, const NimoIoData& packet)
{
    // Reads four bytes whatever length the descriptor gives.
    HashId = packet.ReadUInt32(offset);
}

BCryptBuffer SCardCryptKdfParamHashAlgorithm::ToBCryptBuffer() const
{
    const wchar_t* const hash = HashIdToCngName(HashId);
    if (!hash)
    {
        THROW_WIN32(SCARD_E_INVALID_PARAMETER, "Unknown hash in " << *this);
    }
    // The size is in bytes and includes the NUL: "SHA256" takes (6 + 1) * 2 = 14.
    return MakeBuffer(KdfParamId, hash, (std::wcslen(hash) + 1) * sizeof(wchar_t));
}

std::size_t SCardCryptKdfParamHashAlgorithm::GetHeapSize() const noexcept
{
    return RequestBudget::HeapBlockCost(sizeof(*this));
}

void SCardCryptKdfParamHashAlgorithm::Print(std::wostream& out) const
{
    FieldPrinter(out << Name << ':').Hex(KindOf(KdfParamId).Label, HashId);
}

void SCardCryptKdfParamOctetString::FromVcProtocol(std::uint32_t length, std::uint64_t offset, const NimoIoData& packet)
{
    const ByteSpan data = packet.GetWholeRange(offset, length);
    // Copied, so the record does not depend on the packet afterwards.
    Data.assign(data.begin(), data.end());
}

BCryptBuffer SCardCryptKdfParamOctetString::ToBCryptBuffer() const
{
    // The buffer points at Data's own storage, so Data must not change while the buffer is in use.
    return MakeBuffer(KdfParamId, DataOrNull(Data), Data.size());
}

std::size_t SCardCryptKdfParamOctetString::GetHeapSize() const noexcept
{
    // Two blocks: the record and the storage of Data. KdfOctetString adds no members, so sizeof is
    // right for it too.
    return RequestBudget::HeapBlockCost(sizeof(*this)) + RequestBudget::HeapBlockCost(Data.capacity());
}

void SCardCryptKdfParamOctetString::Print(std::wostream& out) const
{
    // The label comes from the table, so this one method serves all ten octet-string types.
    FieldPrinter(out << Name).Size(KindOf(KdfParamId).Label, Data);
}
