// The NCrypt calls, with the simulated cards' KSP as the only provider.

#include "standin/card/providers/CardSession.h"
#include "standin/card/providers/Primitives.h"
#include "standin/card/providers/Runtime.h"

#include <algorithm>

using namespace standin;
using namespace standin::providers;

namespace
{

constexpr DWORD kSilent = NCRYPT_SILENT_FLAG;

struct Provider : Object
{
    Provider() : Object(&OpenCounts::Providers) {}

    // Without a reader the user would have to choose a card.
    CardSession Connect() const
    {
        Require(!ReaderName.empty(), NTE_SILENT_CONTEXT);
        return CardSession(ReaderName);
    }

    std::wstring ReaderName;
};

struct PrivateKey : Object
{
    PrivateKey(CardSession session, const TokenKey& key)
        : Object(&OpenCounts::Keys), Session(std::move(session)), Key(key)
    {
    }

    CngKey Unlock(DWORD flags) const
    {
        Session.RequirePin((flags & kSilent) != 0);
        return CngKey(Key.PrivateBlob);
    }

    CardSession Session;
    const TokenKey& Key;
};

struct PublicKey : Object
{
    explicit PublicKey(ByteSpan blob) : Object(&OpenCounts::Keys), Key(blob) {}

    CngKey Key;
};

struct Secret : Object
{
    Secret(CardSession session, UniqueSecret value)
        : Object(&OpenCounts::Secrets), Session(std::move(session)), Value(std::move(value))
    {
    }

    CardSession Session;
    UniqueSecret Value;
};

struct Buffer : Object
{
    Buffer() : Object(&OpenCounts::Buffers) {}
};

struct Enumeration : Buffer
{
    std::size_t Next = 0;
};

struct KeyName : Buffer
{
    explicit KeyName(const TokenKey& key)
        : Name(key.Container), Algorithm(key.Algorithm), Record{Name.data(), Algorithm.data(), key.KeySpec, 0}
    {
    }

    std::wstring Name;
    std::wstring Algorithm;
    NCryptKeyName Record;
};

void RequireFlags(DWORD flags, DWORD allowed)
{
    Require((flags & ~allowed) == 0, NTE_BAD_FLAGS);
}

template <class Element>
Bytes BytesOf(const Element* elements, std::size_t count)
{
    const auto* first = reinterpret_cast<const BYTE*>(elements);
    return {first, first + count * sizeof(Element)};
}

void Deliver(ByteSpan result, BYTE* out, DWORD room, DWORD* size)
{
    Require(size != nullptr, NTE_INVALID_PARAMETER);
    *size = static_cast<DWORD>(result.size());
    if (out != nullptr)
    {
        Require(room >= result.size(), NTE_BUFFER_TOO_SMALL);
        std::copy(result.begin(), result.end(), out);
    }
}

Bytes ReadProperty(const Provider& provider, const std::wstring& property)
{
    Require(property == NCRYPT_SMARTCARD_GUID_PROPERTY, NTE_NOT_SUPPORTED);
    const CardSession session = provider.Connect();
    return session.Read().Guid;
}

Bytes ReadProperty(const PrivateKey& handle, const std::wstring& property)
{
    const TokenKey& key = handle.Key;
    const std::size_t terminator = handle.Session.Read().UnterminatedNames ? 0 : 1;
    if (property == NCRYPT_ALGORITHM_PROPERTY)
    {
        return BytesOf(key.Algorithm.c_str(), key.Algorithm.size() + terminator);
    }
    if (property == NCRYPT_ASSOCIATED_ECDH_KEY)
    {
        Require(!key.AssociatedEcdhContainer.empty(), NTE_NOT_FOUND);
        return BytesOf(key.AssociatedEcdhContainer.c_str(), key.AssociatedEcdhContainer.size() + terminator);
    }
    if (property == NCRYPT_CERTIFICATE_PROPERTY)
    {
        Require(!key.Certificate.empty(), SCARD_E_NO_SUCH_CERTIFICATE);
        return key.Certificate;
    }
    if (property == NCRYPT_LENGTH_PROPERTY)
    {
        return BytesOf(&key.Bits, 1);
    }
    Require(property == NCRYPT_KEY_USAGE_PROPERTY, NTE_NOT_SUPPORTED);
    return BytesOf(&key.Usage, 1);
}

} // namespace

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR name, DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::OpenStorageProvider, .Name = TextOf(name), .Flags = flags};
    return Serve(call, nullptr, [&] {
        Require(provider != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, 0);
        Require(call.Name == kKspName || call.Name == kOtherKspName, NTE_BAD_PROVIDER);
        *provider = Add(std::make_unique<Provider>());
    });
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE provider, LPCWSTR scope, NCryptKeyName** name, void** state,
                               DWORD flags)
{
    const PlatformCall platform;
    return Serve({.Function = Api::EnumKeys, .Flags = flags}, nullptr, [&] {
        const CardSession session = Find<Provider>(provider, NTE_INVALID_HANDLE).Connect();
        Require(scope == nullptr && name != nullptr && state != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent);
        if (*state == nullptr)
        {
            auto started = std::make_unique<Enumeration>();
            *state = started.get();
            AddBuffer(*state, std::move(started));
        }

        auto& enumeration = Find<Enumeration>(reinterpret_cast<ULONG_PTR>(*state), NTE_INVALID_PARAMETER);
        const std::vector<TokenKey>& keys = session.Read().Keys;
        Require(enumeration.Next < keys.size(), NTE_NO_MORE_ITEMS);
        auto entry = std::make_unique<KeyName>(keys[enumeration.Next++]);
        *name = &entry->Record;
        AddBuffer(*name, std::move(entry));
    });
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR name, DWORD keySpec,
                              DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::OpenKey, .Name = TextOf(name), .Number = keySpec, .Flags = flags};
    return Serve(call, nullptr, [&] {
        CardSession session = Find<Provider>(provider, NTE_INVALID_HANDLE).Connect();
        Require(key != nullptr && name != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent);
        const TokenKey* found = session.FindKey(call.Name, keySpec);
        Require(found != nullptr, NTE_BAD_KEYSET);
        *key = Add(std::make_unique<PrivateKey>(std::move(session), *found));
    });
}

SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType,
                                NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* key, BYTE* blob, DWORD blobSize,
                                DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::ImportKey, .Name = TextOf(blobType), .Flags = flags};
    return Serve(call, nullptr, [&] {
        Find<Provider>(provider, NTE_INVALID_HANDLE);
        Require(wrappingKey == 0 && parameters == nullptr && key != nullptr && blob != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent);
        Require(call.Name == BCRYPT_PUBLIC_KEY_BLOB, NTE_NOT_SUPPORTED);
        *key = Add(std::make_unique<PublicKey>(ByteSpan(blob, blobSize)));
    });
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object)
{
    const PlatformCall platform;
    return Serve({Api::FreeObject}, nullptr, [&] {
        Find<Object>(object, NTE_INVALID_HANDLE);
        Remove(object);
    });
}

SECURITY_STATUS NCryptFreeBuffer(void* buffer)
{
    const PlatformCall platform;
    return Serve({Api::FreeBuffer}, nullptr, [&] {
        Find<Buffer>(reinterpret_cast<ULONG_PTR>(buffer), NTE_INVALID_PARAMETER);
        Remove(reinterpret_cast<ULONG_PTR>(buffer));
    });
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* out, DWORD room, DWORD* size,
                                  DWORD flags)
{
    const PlatformCall platform;
    const Call call{
        .Function = Api::GetProperty, .Name = TextOf(property), .Flags = flags, .SizeQuery = out == nullptr};
    return Serve(call, size, [&] {
        RequireFlags(flags, kSilent);
        const auto* provider = dynamic_cast<const Provider*>(FindObject(object));
        Deliver(provider != nullptr ? ReadProperty(*provider, call.Name)
                                    : ReadProperty(Find<PrivateKey>(object, NTE_INVALID_HANDLE), call.Name),
                out, room, size);
    });
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* value, DWORD size, DWORD flags)
{
    const PlatformCall platform;
    Call call{.Function = Api::SetProperty, .Name = TextOf(property), .Flags = flags, .Source = value};
    if (value != nullptr)
    {
        call.Value.assign(reinterpret_cast<const wchar_t*>(value), size / sizeof(wchar_t));
    }
    return Serve(call, nullptr, [&] {
        RequireFlags(flags, kSilent);
        Require(size % sizeof(wchar_t) == 0 && (value == nullptr) == (size == 0), NTE_INVALID_PARAMETER);
        const std::wstring text = call.Value.substr(0, call.Value.find(L'\0'));
        if (call.Name == NCRYPT_READER_PROPERTY)
        {
            auto& provider = Find<Provider>(object, NTE_INVALID_HANDLE);
            Require(text.size() + 1 == call.Value.size(), NTE_INVALID_PARAMETER);
            provider.ReaderName = text;
            return;
        }

        Require(call.Name == NCRYPT_PIN_PROPERTY, NTE_NOT_SUPPORTED);
        CardSession& session = Find<PrivateKey>(object, NTE_INVALID_HANDLE).Session;
        value == nullptr ? session.ClearPin() : session.PresentPin(text);
    });
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, void* padding, BYTE* hash, DWORD hashSize, BYTE* out, DWORD room,
                               DWORD* size, DWORD flags)
{
    const PlatformCall platform;
    Call call{.Function = Api::SignHash, .Flags = flags, .SizeQuery = out == nullptr};
    if (padding != nullptr && (flags & BCRYPT_PAD_PSS) != 0)
    {
        call.Name = TextOf(static_cast<BCRYPT_PSS_PADDING_INFO*>(padding)->pszAlgId);
        call.Number = static_cast<BCRYPT_PSS_PADDING_INFO*>(padding)->cbSalt;
    }
    else if (padding != nullptr)
    {
        call.Name = TextOf(static_cast<BCRYPT_PKCS1_PADDING_INFO*>(padding)->pszAlgId);
    }
    return Serve(call, size, [&] {
        const auto& signer = Find<PrivateKey>(key, NTE_INVALID_HANDLE);
        Require(hash != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent | BCRYPT_PAD_PKCS1 | BCRYPT_PAD_PSS);
        Deliver(signer.Unlock(flags).Sign(padding, {hash, hashSize}, flags & ~kSilent), out, room, size);
    });
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE key, BYTE* input, DWORD inputSize, void* padding, BYTE* out, DWORD room,
                              DWORD* size, DWORD flags)
{
    const PlatformCall platform;
    Call call{.Function = Api::Decrypt, .Flags = flags, .SizeQuery = out == nullptr};
    if (padding != nullptr && (flags & BCRYPT_PAD_OAEP) != 0)
    {
        call.Name = TextOf(static_cast<BCRYPT_OAEP_PADDING_INFO*>(padding)->pszAlgId);
        call.Number = static_cast<BCRYPT_OAEP_PADDING_INFO*>(padding)->cbLabel;
    }
    return Serve(call, size, [&] {
        const auto& owner = Find<PrivateKey>(key, NTE_INVALID_HANDLE);
        Require(input != nullptr && (padding != nullptr) == ((flags & BCRYPT_PAD_OAEP) != 0), NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent | BCRYPT_PAD_NONE | BCRYPT_PAD_PKCS1 | BCRYPT_PAD_OAEP);
        const CngKey unlocked = owner.Unlock(flags);

        // A card does not decrypt just to tell the size: it names the most that there can be.
        Deliver(out == nullptr ? Bytes(owner.Key.Bits / 8)
                               : unlocked.Decrypt(padding, {input, inputSize}, flags & ~kSilent),
                out, room, size);
    });
}

SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE privateKey, NCRYPT_KEY_HANDLE publicKey,
                                      NCRYPT_SECRET_HANDLE* secret, DWORD flags)
{
    const PlatformCall platform;
    return Serve({.Function = Api::SecretAgreement, .Flags = flags}, nullptr, [&] {
        const auto& own = Find<PrivateKey>(privateKey, NTE_INVALID_HANDLE);
        const auto& peer = Find<PublicKey>(publicKey, NTE_INVALID_HANDLE);
        Require(secret != nullptr, NTE_INVALID_PARAMETER);
        RequireFlags(flags, kSilent);
        *secret = Add(std::make_unique<Secret>(own.Session, own.Unlock(flags).Agree(peer.Key)));
    });
}

SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE secret, LPCWSTR function, NCryptBufferDesc* parameters, BYTE* out,
                                DWORD room, DWORD* size, ULONG flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::DeriveKey,
                    .Name = TextOf(function),
                    .Number = parameters == nullptr ? 0 : parameters->cBuffers,
                    .Flags = flags,
                    .SizeQuery = out == nullptr};
    return Serve(call, size, [&] {
        const auto& agreed = Find<Secret>(secret, NTE_INVALID_HANDLE);
        Require(parameters == nullptr || parameters->cBuffers != 0, NTE_INVALID_PARAMETER);
        RequireFlags(flags, KDF_USE_SECRET_AS_HMAC_KEY_FLAG);
        agreed.Session.Read(); // The secret never leaves the card.
        const Bytes derived = ReadResult([&](BYTE* buffer, ULONG bufferRoom, ULONG* bufferSize) {
            return BCryptDeriveKey(agreed.Value.Get(), function, parameters, buffer, bufferRoom, bufferSize, flags);
        });
        Deliver(derived, out, room, size);
    });
}
