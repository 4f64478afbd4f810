/*
 * Decodes the packets of requests that use a card's key into request objects, and prints those
 * objects for traces. A FromVcProtocol that starts with the common fields passes its layout's name
 * and fixed size to FromVcProtocolBase, then goes on with the RequestReader it gets back. That
 * reader is a moving cursor, so the order of the reads is the wire format. PINs, paddings and
 * key-derivation parameters go through the helpers at the top. Pieces of split requests are not
 * decoded here, but kept as raw bytes.
 */
#include "protocol/crypt/CryptRequests.h"

#include "base/Win32Error.h"
#include "protocol/FieldPrinter.h"
#include "protocol/wire/LittleEndian.h"
#include "protocol/wire/RequestBudget.h"
#include "protocol/wire/RequestReader.h"

namespace
{

// Where the common fields end and a request's own begin, counted from the start of the packet.
constexpr std::size_t kCommonSize = 32;
constexpr std::size_t kReference16Size = 4;
// Identifier, offset and length, at four bytes each.
constexpr std::uint32_t kKdfDescriptorSize = 12;

// Descriptors may all point at the same bytes, so without a bound one small request could have gigabytes copied.
constexpr std::uint64_t kMaxKdfDataSize = 1024 * 1024;

bool HasKspLayouts(const NimoCapabilities& caps) noexcept
{
    return caps.Level >= kCryptLevelKsp;
}

// Takes this one level exactly, so a higher level is refused too, whereas HasKspLayouts accepts
// its level and those above.
void RequireSecretAgreementLevel(const Message& request, const NimoCapabilities& caps)
{
    if (caps.Level != kCryptLevelSecretAgreement)
    {
        THROW_WIN32(SCARD_E_UNSUPPORTED_FEATURE, request.Name << " does not exist at level " << caps.Level);
    }
}

// Reads as any string does, but leaves no copy in memory that is not wiped.
PinText ReadPin(RequestReader& in)
{
    PinText pin;
    // Stops at the first zero unit or when fewer than two bytes are left. The bytes 31 00 32 00 00
    // 00 39 00 give "12", and a lone last byte is dropped.
    for (ByteSpan rest = in.View(in.Reference16()); rest.size() >= 2; rest = rest.subspan(2))
    {
        const auto unit = FromLittleEndian<std::uint16_t>(rest);
        if (unit == 0)
        {
            break;
        }
        pin.push_back(unit);
    }
    // Added whether or not the wire had a NUL, which keeps the promise that PinText ends in
    // exactly one.
    pin.push_back(L'\0');
    return pin;
}

// Every operation allows PKCS #1, and one more padding of its own.
SCardCryptPaddingInfoSp ReadPadding(RequestReader& in, std::uint32_t alsoAllowed)
{
    const RequestReader::Reference region = in.Reference32();
    if (region.Length == 0)
    {
        return nullptr;
    }
    // The factory gets a packet object made from the region alone, unlike the key-derivation
    // parameters, which are read from the whole packet. A null result is refused just as a known
    // padding of the wrong kind is, such as OAEP in a signing request.
    SCardCryptPaddingInfoSp padding = SCardCryptPaddingInfo::FactoryFromVcProtocol(0, NimoIoData(in.View(region)));
    if (!padding || (padding->PaddingId != CryptPadding::kPkcs1 && padding->PaddingId != alsoAllowed))
    {
        THROW_WIN32(SCARD_E_INVALID_PARAMETER,
                    "The operation does not allow " << (padding ? padding->Name : L"that padding"));
    }
    return padding;
}

void PrintPadding(std::wostream& out, const SCardCryptPaddingInfoSp& padding)
{
    if (padding)
    {
        out << ' ' << *padding;
    }
}

// The region is a row of descriptors, each a u32 identifier and a 32-bit reference to the parameter's data.
std::vector<SCardCryptKdfParamSp> ReadKdfParams(RequestReader& in, const NimoIoData& packet)
{
    const RequestReader::Reference region = in.Reference32();
    if (region.Length == 0)
    {
        return {};
    }
    ByteSpan descriptors = in.View(region);
    // A region that is present must hold at least one whole descriptor, and the view must cover
    // all of it.
    if (region.Length < kKdfDescriptorSize || descriptors.size() < region.Length)
    {
        THROW_WIN32(SCARD_F_INTERNAL_ERROR, "Bad descriptors: " << region.Length << " bytes at " << region.Offset);
    }
    // A length of 30 gives two descriptors and 6 ignored bytes.
    if (region.Length % kKdfDescriptorSize != 0)
    {
        TRACE_INFO("Ignoring " << region.Length % kKdfDescriptorSize << " bytes after the last descriptor");
    }

    std::vector<SCardCryptKdfParamSp> params;
    std::uint64_t totalSize = 0;
    for (; descriptors.size() >= kKdfDescriptorSize; descriptors = descriptors.subspan(kKdfDescriptorSize))
    {
        const KdfParamType id{FromLittleEndian<std::uint32_t>(descriptors)};
        const RequestReader::Reference data{.Offset = FromLittleEndian<std::uint32_t>(descriptors.subspan(4)),
                                            .Length = FromLittleEndian<std::uint32_t>(descriptors.subspan(8))};
        // An empty parameter leaves no entry in the list, and its offset is not looked at.
        if (data.Length == 0)
        {
            continue;
        }
        in.CheckOffset(data);
        // Counted before anything is copied, and in 64 bits so that the sum of u32 lengths cannot
        // wrap. Sixteen descriptors that share 65536 bytes reach exactly 1048576 and pass; a
        // seventeenth throws. Unknown identifiers count as well.
        totalSize += data.Length;
        if (totalSize > kMaxKdfDataSize)
        {
            THROW_WIN32(SCARD_F_INTERNAL_ERROR, "The key-derivation parameters exceed " << kMaxKdfDataSize << " bytes");
        }
        // An unknown identifier gives null and is left out, so the list holds no null entries.
        // GetParsedSize relies on that.
        if (SCardCryptKdfParamSp param =
                SCardCryptKdfParam::FactoryFromVcProtocol(id, data.Length, data.Offset, packet))
        {
            params.push_back(std::move(param));
        }
    }
    return params;
}

} // namespace

RequestReader MsgSCardCryptBaseReq::FromVcProtocolBase(const NimoCapabilities& caps, const NimoIoData& packet,
                                                       const Layout& layout)
{
    RequestReader in(*this, caps, packet, layout.FixedSize, layout.Name);
    ProcessId = in.U32();
    ProviderName = in.String();
    FullKeyContainerName = in.String();
    KeyUsageSpec = in.U32();
    PinType = in.U32();
    Pin = ReadPin(in);
    CryptFlagsBitMask = in.U32();
    return in;
}

// The provider name lies behind the operation's own fields, so this jumps ahead for it and then
// returns to offset 32. A caller that reads on past the name must skip its four bytes. For a
// signing request, HashId is at 32, Hash at 36, the name at 40 and the padding reference at 44,
// which ends at 52.
RequestReader MsgSCardCryptBaseReq::FromVcProtocolBase2(const NimoCapabilities& caps, const NimoIoData& packet,
                                                        const Layout& layout, std::size_t providerNamePosition)
{
    RequestReader in = FromVcProtocolBase(caps, packet, layout);
    in.Seek(providerNamePosition);
    KeyStorageProviderName = in.String();
    in.Seek(kCommonSize);
    return in;
}

void MsgSCardCryptBaseReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out)
        .Dec("ProcessId", ProcessId)
        .Text("ProviderName", ProviderName)
        .Text("FullKeyContainerName", FullKeyContainerName)
        .Dec("KeyUsageSpec", KeyUsageSpec)
        .Hex("PinType", PinType)
        .Pin()
        .Hex("CryptFlagsBitMask", CryptFlagsBitMask)
        .Text("KeyStorageProviderName", KeyStorageProviderName)
        .Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

void MsgSCardCryptGetKeyContainerReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    // This request has no fields of its own, so the name directly follows the common ones (32 + 4
    // = 36) and the returned reader is not needed.
    if (HasKspLayouts(caps))
    {
        FromVcProtocolBase2(caps, *packet, {L"TOLVA_CRYPT_GET_KEY_CONTAINER_REQUEST_2", 36}, kCommonSize);
    }
    else
    {
        FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_GET_KEY_CONTAINER_REQUEST", 32});
    }
}

void MsgSCardCryptSignHashReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequestReader in = HasKspLayouts(caps)
                           ? FromVcProtocolBase2(caps, *packet, {L"TOLVA_CRYPT_SIGN_HASH_REQUEST_2", 52}, 40)
                           : FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_SIGN_HASH_REQUEST", 40});
    HashId = in.U32();
    Hash = in.Block();
    if (HasKspLayouts(caps))
    {
        in.Skip(kReference16Size); // KeyStorageProviderName
        PaddingInfo = ReadPadding(in, CryptPadding::kPss);
    }
}

void MsgSCardCryptSignHashReq::Print(std::wostream& out) const
{
    MsgSCardCryptBaseReq::Print(out);
    FieldPrinter(out).Hex("HashId", HashId).Size("Hash", Hash);
    PrintPadding(out, PaddingInfo);
}

void MsgSCardCryptDecryptKeyReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    // CipherId, PaddingId and the data reference take 12 bytes after offset 32, which puts the
    // name at 44 and the padding reference at 48.
    RequestReader in = HasKspLayouts(caps)
                           ? FromVcProtocolBase2(caps, *packet, {L"TOLVA_CRYPT_DECRYPT_KEY_REQUEST_2", 56}, 44)
                           : FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_DECRYPT_KEY_REQUEST", 44});
    CipherId = in.U32();
    PaddingId = in.U32();
    EncryptedData = in.Block();
    if (HasKspLayouts(caps))
    {
        in.Skip(kReference16Size); // KeyStorageProviderName
        PaddingInfo = ReadPadding(in, CryptPadding::kOaep);
    }
}

void MsgSCardCryptDecryptKeyReq::Print(std::wostream& out) const
{
    MsgSCardCryptBaseReq::Print(out);
    FieldPrinter(out).Hex("CipherId", CipherId).Hex("PaddingId", PaddingId).Size("EncryptedData", EncryptedData);
    PrintPadding(out, PaddingInfo);
}

void MsgSCardCryptVerifyPinReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    if (HasKspLayouts(caps))
    {
        FromVcProtocolBase2(caps, *packet, {L"TOLVA_CRYPT_VERIFY_PIN_REQUEST_2", 36}, kCommonSize);
    }
    else
    {
        FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_VERIFY_PIN_REQUEST", 32});
    }
}

void MsgSCardCryptCreateSecretAgreementReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    // Comes before any read, so a packet at another level is refused without being parsed.
    RequireSecretAgreementLevel(*this, caps);
    RequestReader in = FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_CREATE_SECRET_AGREEMENT_REQUEST", 48});
    // Here the name comes straight after the common fields, so it is read in sequence and
    // FromVcProtocolBase2 is not needed.
    KeyStorageProviderName = in.String();
    PeerPublicKeyFormat = in.U32();
    PeerPublicKey = in.Copy(in.Reference32());
}

void MsgSCardCryptCreateSecretAgreementReq::Print(std::wostream& out) const
{
    MsgSCardCryptBaseReq::Print(out);
    FieldPrinter(out).Dec("PeerPublicKeyFormat", PeerPublicKeyFormat).Size("PeerPublicKey", PeerPublicKey);
}

void MsgSCardCryptDestroySecretAgreementReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequireSecretAgreementLevel(*this, caps);
    // FromVcProtocolBase does not fit: the handle stands where it would read FullKeyContainerName,
    // and the four skipped bytes stand where it would read KeyUsageSpec. From PinType on, the
    // offsets are the common ones again.
    RequestReader in(*this, caps, *packet, /*fixedSize=*/32);
    ProcessId = in.U32();
    ProviderName = in.String();
    SecretAgreementHandle = in.U32();
    in.Skip(4);
    PinType = in.U32();
    Pin = ReadPin(in);
    CryptFlagsBitMask = in.U32();
}

void MsgSCardCryptDestroySecretAgreementReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out)
        .Dec("ProcessId", ProcessId)
        .Text("ProviderName", ProviderName)
        .Hex("PinType", PinType)
        .Pin()
        .Hex("SecretAgreementHandle", SecretAgreementHandle)
        .Hex("CryptFlagsBitMask", CryptFlagsBitMask);
}

void MsgSCardCryptDeriveKeyReq::FromVcProtocol(const NimoCapabilities& caps, const NimoIoDataSp& packet)
{
    RequireSecretAgreementLevel(*this, caps);
    RequestReader in = FromVcProtocolBase(caps, *packet, {L"TOLVA_CRYPT_DERIVE_KEY_REQUEST", 52});
    KeyStorageProviderName = in.String();
    SecretAgreementHandle = in.U32();
    KeyDerivationFunctionId = in.U32();
    // Needs the packet as well as the reader, because the descriptors' offsets count from the
    // start of the packet and not from that of their region.
    KdfParams = ReadKdfParams(in, *packet);
}

// Its descriptors are small, and may share their data, so a request can hold many times its size in parameters.
std::size_t MsgSCardCryptDeriveKeyReq::GetParsedSize() const noexcept
{
    // Uses the capacity, since the vector's block also covers its unused slots. Each record then
    // adds its own block and whatever it owns.
    std::size_t size = RequestBudget::HeapBlockCost(KdfParams.capacity() * sizeof(SCardCryptKdfParamSp));
    for (const SCardCryptKdfParamSp& param : KdfParams)
    {
        size += param->GetHeapSize();
    }
    return size;
}

void MsgSCardCryptDeriveKeyReq::Print(std::wostream& out) const
{
    MsgSCardH2C::Print(out); // NOLINT(bugprone-parent-virtual-call): the common fields are left out.
    FieldPrinter(out)
        .Dec("ProcessId", ProcessId)
        .Hex("SecretAgreementHandle", SecretAgreementHandle)
        .Field("KeyDerivationFunctionId", '\'', KeyDerivationFunctionIdToName(KeyDerivationFunctionId), "'(",
               KeyDerivationFunctionId, ')')
        .List("KdfParams", KdfParams, ", ")
        .Hex("CryptFlagsBitMask", CryptFlagsBitMask);
}

void MsgSCardAuxiliaryCryptBaseReq::FromVcProtocol(const NimoCapabilities&, const NimoIoDataSp& packet)
{
    // Nothing is decoded, as a piece need not hold all the fields of its request. The bytes are
    // appended, so one object should take only one packet.
    PacketData->AppendVector(packet->GetBytes());
}

void MsgSCardAuxiliaryCryptBaseReq::Print(std::wostream& out) const
{
    MsgSCardPrimitiveH2C::Print(out);
    FieldPrinter(out).Hex("OriginalVcCmd", static_cast<std::uint8_t>(GetOriginalVcCmd()));
}
