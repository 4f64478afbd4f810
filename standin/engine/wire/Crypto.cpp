/*
 * Translates key requests and responses between structs and packets. Requests are built field by
 * field in a Writer: Begin() lays down the key fields that most of them share, and the local
 * Finish() adds those that exist from crypto level 2 on. Responses are read in the order in which
 * their fields lie in the packet, with ReadResult() checking the size against the result code
 * before it fetches the data. A response needs the Layout of its request, since the level decides
 * which fields may be set.
 */
#include "standin/engine/wire/Crypto.h"

namespace standin::wire
{
namespace
{

// Three 4-byte words: id, offset and size, as DeriveKey writes them for each parameter.
constexpr std::size_t kDescriptorSize = 12;

bool HasLongLayout(const Layout& layout)
{
    return layout.CryptoLevel >= 2;
}

Bytes Words(std::initializer_list<std::size_t> words)
{
    Bytes bytes;
    for (const std::size_t word : words)
    {
        AppendNumber(bytes, static_cast<std::uint32_t>(word), 4);
    }
    return bytes;
}

Bytes operator+(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The order of these fields is the order on the wire. DestroySecretAgreement lacks some of them,
// so it writes its own.
Writer Begin(std::uint8_t command, const KeyRequest& key, const Layout& layout)
{
    Writer out(command, layout.Id, key.SizeOnly);
    out.U32(key.ProcessId).Ref16(FromString(key.Provider)).Ref16(FromString(key.Container));
    out.U32(key.KeyUsage).U32(key.PinType).Ref16(FromString(key.Pin)).U32(key.Flags);
    return out;
}

// Ends one of the four requests that are longer from level 2 on.
Bytes Finish(Writer& out, const KeyRequest& key, const Layout& layout, const Bytes* padding = nullptr)
{
    // Below level 2 the padding is left out together with the provider name, even if the request
    // holds one.
    if (HasLongLayout(layout))
    {
        out.Ref16(FromString(key.KeyStorageProvider));
        if (padding)
        {
            out.Ref32(*padding);
        }
    }
    return out.Finish();
}

// A result has its place even when it is empty; a failure has neither place nor size.
Bytes ReadResult(Reader& in, std::uint32_t result, std::size_t offset, std::size_t size)
{
    in.Require(result == 0 || size == 0, "a failure has a size");
    // A size-only answer keeps the size it reports but carries no bytes, so a reported size of 256
    // is still read as an item of length 0.
    return result == 0 && !in.SizeOnly() ? in.PlacedItem(offset, size) : in.Item(offset, 0);
}

} // namespace

Bytes Pkcs1Padding(std::uint32_t hashId)
{
    return Words({12, kPkcs1, hashId});
}

Bytes OaepPadding(std::uint32_t hashId, const Bytes& label)
{
    // The first word counts the whole structure and the fourth is where the label starts, right
    // after the five words. A label of 5 bytes gives a first word of 25.
    return Words({20 + label.size(), kOaep, hashId, 20, label.size()}) + label;
}

Bytes PssPadding(std::uint32_t hashId, std::uint32_t saltSize)
{
    return Words({16, kPss, hashId, saltSize});
}

KdfParameter HashParameter(std::uint32_t hashId)
{
    return {kHashAlgorithm, Words({hashId})};
}

Bytes Encode(const GetKeyContainer& request, const Layout& layout)
{
    Writer out = Begin(GetKeyContainer::kCommand, request.Key, layout);
    return Finish(out, request.Key, layout);
}

Bytes Encode(const SignHash& request, const Layout& layout)
{
    Writer out = Begin(SignHash::kCommand, request.Key, layout);
    out.U32(request.HashId).Ref16(request.Hash);
    return Finish(out, request.Key, layout, &request.Padding);
}

Bytes Encode(const DecryptKey& request, const Layout& layout)
{
    Writer out = Begin(DecryptKey::kCommand, request.Key, layout);
    out.U32(request.CipherId).U32(request.PaddingId).Ref16(request.Data);
    return Finish(out, request.Key, layout, &request.Padding);
}

Bytes Encode(const VerifyPin& request, const Layout& layout)
{
    Writer out = Begin(VerifyPin::kCommand, request.Key, layout);
    return Finish(out, request.Key, layout);
}

Bytes Encode(const CreateSecretAgreement& request, const Layout& layout)
{
    Writer out = Begin(CreateSecretAgreement::kCommand, request.Key, layout);
    // The provider name is written at any level here, so this ends with the Writer's own Finish();
    // the local helper would add the name again from level 2 on.
    out.Ref16(FromString(request.Key.KeyStorageProvider)).U32(request.PeerKeyFormat).Ref32(request.PeerKey);
    return out.Finish();
}

Bytes Encode(const DestroySecretAgreement& request, const Layout& layout)
{
    const KeyRequest& key = request.Key;
    Writer out(DestroySecretAgreement::kCommand, layout.Id);
    out.U32(key.ProcessId).Ref16(FromString(key.Provider)).U32(request.Secret).U32(0);
    out.U32(key.PinType).Ref16(FromString(key.Pin)).U32(key.Flags);
    return out.Finish();
}

Bytes Encode(const DeriveKey& request, const Layout& layout)
{
    // Called twice: first with no descriptors, only to learn the size of what precedes them, then
    // with the real ones.
    const auto encode = [&](const Bytes& descriptors) {
        Writer out = Begin(DeriveKey::kCommand, request.Key, layout);
        out.Ref16(FromString(request.Key.KeyStorageProvider)).U32(request.Secret).U32(request.Function);
        return out.Ref32(descriptors).Finish();
    };

    // The descriptors are the last item, and point at the data that follow them.
    const std::size_t dataOffset = encode({}).size() + kDescriptorSize * request.Parameters.size();
    // If the message without descriptors takes 100 bytes and there are two parameters, the data
    // start at 100 + 2 * 12 = 124. With 8 bytes in the first parameter, the second points at 132,
    // or at 124 with size 8 if the data are shared; its own Data is then ignored.
    Bytes descriptors;
    Bytes data;
    for (const KdfParameter& parameter : request.Parameters)
    {
        const bool shared = request.SharedData && &parameter != &request.Parameters.front();
        const std::size_t size = shared ? request.Parameters.front().Data.size() : parameter.Data.size();
        descriptors = std::move(descriptors) + Words({parameter.Id, dataOffset + (shared ? 0 : data.size()), size});
        if (!shared)
        {
            data = std::move(data) + parameter.Data;
        }
    }
    Bytes message = encode(descriptors) + data;
    // The data were appended after Finish() had closed the message, so its length has to be set
    // again.
    SetLength(message);
    return message;
}

void Decode(const Packets& packets, const Layout& layout, KeyContainerResponse& out)
{
    Reader in(packets, layout, 48, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    out.PublicKeyFormat = in.U32();
    const std::size_t keyOffset = in.U16();
    out.PublicKeySize = in.U16();
    out.PublicKey = ReadResult(in, out.Result, keyOffset, out.PublicKeySize);
    out.Hashes = in.U32();
    out.Paddings = in.U32();
    out.Ciphers = in.U32();
    out.KeyAlgorithm = in.U32();
    out.KeyLength = in.U32();
    out.DetailedKeyUsage = in.U32();
    const std::uint32_t nameOffset = in.U32();
    out.EcdhContainerSize = in.U32();
    if (HasLongLayout(layout))
    {
        out.EcdhContainer = ToString(ReadResult(in, out.Result, nameOffset, out.EcdhContainerSize));
    }
    else
    {
        // Joined by OR, the five fields give zero only if none of them has a bit set.
        in.Require((out.KeyAlgorithm | out.KeyLength | out.DetailedKeyUsage | nameOffset | out.EcdhContainerSize) == 0,
                   "fields of level 2 are set");
    }
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, CryptoDataResponse& out)
{
    Reader in(packets, layout, 12, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    const std::size_t offset = in.U16();
    out.Size = in.U16();
    out.Data = ReadResult(in, out.Result, offset, out.Size);
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, SecretResponse& out)
{
    Reader in(packets, layout, 12);
    out.Result = in.U32();
    out.Secret = in.U32();
    in.Finish();
}

void Decode(const Packets& packets, const Layout& layout, DerivedKeyResponse& out)
{
    Reader in(packets, layout, 16, /*mayBeSizeOnly=*/true);
    out.SizeOnly = in.SizeOnly();
    out.Result = in.U32();
    const std::size_t offset = in.U32();
    out.Size = in.U32();
    out.Data = ReadResult(in, out.Result, offset, out.Size);
    in.Finish();
}

void Decode(const Packets& packets, const Layout&, KeyContainersStatus& out)
{
    // This notification is read without an id or a crypto level, so the caller's layout is
    // ignored.
    Reader in(packets, {}, 36);
    out.Reader = ToString(in.Ref16());
    out.Atr = in.Ref16();
    out.Provider = ToString(in.Ref16());
    out.Containers = ToNames(in.Ref16());
    out.SupportLevel = in.U32();
    out.KeyStorageProvider = ToString(in.Ref16());
    const Bytes slots = in.Ref16();
    in.Require(slots.size() % 2 == 0, "half a slot");
    for (std::size_t i = 0; i < slots.size(); i += 2)
    {
        // Appends, so out must come in without slots. Four bytes give two slots.
        out.Slots.push_back(static_cast<std::uint16_t>(NumberAt(slots, i, 2)));
    }
    out.CardHolderUniqueId = in.Ref16();
    in.Finish();
}

void Decode(const Packets& packets, const Layout&, PinEncryptionInfo& out)
{
    Reader in(packets, {}, 8);
    out.PublicKey = ToString(in.Ref16());
    in.Finish();
}

} // namespace standin::wire
