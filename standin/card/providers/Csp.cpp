// The simulated cards' CSP: the entry points that CryptoAPI looks for in the library that the registry names.

#include "standin/card/providers/CardSession.h"
#include "standin/card/providers/Primitives.h"
#include "standin/card/providers/Runtime.h"

#ifndef _WIN32
#include "standin/posix/Control.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace standin;
using namespace standin::providers;

namespace
{

struct Context : Object
{
    Context(CardSession session, std::wstring container, DWORD flags)
        : Object(&OpenCounts::Contexts), Session(std::move(session)), Container(std::move(container)), Flags(flags)
    {
    }

    const TokenKey& GetKey(DWORD keySpec) const
    {
        Require(keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE, NTE_BAD_KEY);
        const TokenKey* key = Session.FindKey(Container, keySpec);
        Require(key != nullptr, NTE_NO_KEY);
        return *key;
    }

    CngKey Unlock(const TokenKey& key) const
    {
        Require((Flags & CRYPT_VERIFYCONTEXT) == 0, NTE_PERM);
        Session.RequirePin((Flags & CRYPT_SILENT) != 0);
        return CngKey(key.PrivateBlob);
    }

    CardSession Session;
    std::wstring Container;
    DWORD Flags;
    std::size_t NextListed = 0;
};

struct UserKey : Object
{
    explicit UserKey(DWORD keySpec) : Object(&OpenCounts::Keys), KeySpec(keySpec) {}

    DWORD KeySpec;
};

struct HashAlgorithm
{
    ALG_ID Id;
    const wchar_t* Name;
    std::size_t Size;
};

constexpr HashAlgorithm kHashAlgorithms[] = {
    {CALG_MD5, BCRYPT_MD5_ALGORITHM, 16},        {CALG_SHA1, BCRYPT_SHA1_ALGORITHM, 20},
    {CALG_SHA_256, BCRYPT_SHA256_ALGORITHM, 32}, {CALG_SHA_384, BCRYPT_SHA384_ALGORITHM, 48},
    {CALG_SHA_512, BCRYPT_SHA512_ALGORITHM, 64},
};

struct Hash : Object
{
    explicit Hash(const HashAlgorithm& algorithm) : Object(&OpenCounts::Hashes), Algorithm(algorithm) {}

    const HashAlgorithm& Algorithm;
    Bytes Value;
};

BOOL ServeCsp(const Call& call, DWORD* size, const std::function<void()>& work) noexcept
{
    const LONG code = Serve(call, size, work);
    if (code != ERROR_SUCCESS)
    {
        SetLastError(code == kNoLastError ? ERROR_SUCCESS : code);
    }
    return code == ERROR_SUCCESS;
}

// The frame of a call on a context, none of which takes a flag unless it says so.
BOOL ServeContext(HCRYPTPROV handle, const Call& call, DWORD* size, const std::function<void(Context&)>& work,
                  DWORD allowedFlags = 0) noexcept
{
    return ServeCsp(call, size, [&] {
        auto& context = Find<Context>(handle, NTE_BAD_UID);
        Require((call.Flags & ~allowedFlags) == 0, NTE_BAD_FLAGS);
        work(context);
    });
}

// CryptoAPI passes no length with a name or a PIN, so this reads on until it meets a terminator.
std::wstring Widen(const char* text)
{
    const int length = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
    std::wstring wide(length, L'\0');
    wide.resize(length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), length));
    return wide;
}

Bytes NameToBytes(const Token& token, const std::wstring& name)
{
    Bytes narrow(4 * (name.size() + 1));
    const int size = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, reinterpret_cast<char*>(narrow.data()),
                                         static_cast<int>(narrow.size()), nullptr, nullptr);
    narrow.resize(token.UnterminatedNames ? size - 1 : size);
    return narrow;
}

void Deliver(ByteSpan result, BYTE* out, DWORD* size)
{
    Require(size != nullptr, ERROR_INVALID_PARAMETER);
    const DWORD room = std::exchange(*size, static_cast<DWORD>(result.size()));
    if (out != nullptr)
    {
        Require(room >= result.size(), ERROR_MORE_DATA);
        std::copy(result.begin(), result.end(), out);
    }
}

// Asked for the size, an enumeration gives that of its longest name.
void ListNextContainer(Context& context, BYTE* out, DWORD* size, DWORD flags)
{
    const Token& token = context.Session.Read();
    std::vector<Bytes> names;
    Bytes longest;
    for (const TokenKey& key : token.Keys)
    {
        const Bytes name = NameToBytes(token, key.Container);
        if (std::find(names.begin(), names.end(), name) == names.end())
        {
            names.push_back(name);
            longest = name.size() > longest.size() ? name : longest;
        }
    }

    if (flags == CRYPT_FIRST)
    {
        context.NextListed = 0;
    }
    if (out == nullptr)
    {
        Deliver(longest, nullptr, size);
        return;
    }
    Require(context.NextListed < names.size(), ERROR_NO_MORE_ITEMS);
    Deliver(names[context.NextListed], out, size);
    ++context.NextListed;
}

Bytes Reversed(ByteSpan data)
{
    return {data.rbegin(), data.rend()};
}

} // namespace

void standin::providers::RegisterCsp() noexcept
{
#ifndef _WIN32
    const posix::AdministratorRights installer;
#endif
    constexpr char16_t kImage[] = u"ncrypt.dll";
    constexpr DWORD kType = PROV_RSA_FULL;
    for (const wchar_t* name : {kCspName, kOtherCspName})
    {
        const std::wstring path = std::wstring(L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + name;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS ||
            RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(kImage), sizeof kImage) !=
                ERROR_SUCCESS ||
            RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kType), sizeof kType) !=
                ERROR_SUCCESS)
        {
            std::fputs("The test CSP cannot be entered in the registry.\n", stderr);
            std::abort();
        }
        RegCloseKey(key);
    }
}

extern "C"
{

// The name is \\.\reader\container, or \\.\reader\ for the card's default container.
BOOL CPAcquireContext(HCRYPTPROV* context, LPCSTR name, DWORD flags, void* /*table*/)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspAcquireContext, .Name = Widen(name), .Flags = flags};
    return ServeCsp(call, nullptr, [&] {
        constexpr std::wstring_view kPrefix = L"\\\\.\\";
        Require((flags & ~(CRYPT_SILENT | CRYPT_VERIFYCONTEXT)) == 0, NTE_BAD_FLAGS);
        const std::size_t split = call.Name.find(L'\\', kPrefix.size());
        Require(call.Name.starts_with(kPrefix) && split != std::wstring::npos, NTE_BAD_KEYSET_PARAM);

        CardSession session(call.Name.substr(kPrefix.size(), split - kPrefix.size()));
        const std::wstring asked = call.Name.substr(split + 1);
        Require(asked.empty() || session.FindKey(asked, 0) != nullptr, NTE_BAD_KEYSET);
        std::wstring container = asked.empty() ? session.Read().DefaultContainer : asked;
        *context = Add(std::make_unique<Context>(std::move(session), std::move(container), flags));
    });
}

BOOL CPReleaseContext(HCRYPTPROV handle, DWORD flags)
{
    const PlatformCall platform;
    return ServeContext(handle, {.Function = Api::CspReleaseContext, .Flags = flags}, nullptr,
                        [&](Context&) { Remove(handle); });
}

BOOL CPGetProvParam(HCRYPTPROV handle, DWORD parameter, BYTE* out, DWORD* size, DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspGetProvParam, .Number = parameter, .Flags = flags, .SizeQuery = out == nullptr};
    const auto work = [&](Context& context) {
        if (parameter == PP_ENUMCONTAINERS)
        {
            ListNextContainer(context, out, size, flags);
            return;
        }
        Require(parameter == PP_CONTAINER, NTE_BAD_TYPE);
        Require(!context.Container.empty(), NTE_BAD_KEYSET);
        Deliver(NameToBytes(context.Session.Read(), context.Container), out, size);
    };
    return ServeContext(handle, call, size, work, parameter == PP_ENUMCONTAINERS ? CRYPT_FIRST | CRYPT_NEXT : 0);
}

BOOL CPSetProvParam(HCRYPTPROV handle, DWORD parameter, const BYTE* value, DWORD flags)
{
    const PlatformCall platform;
    const std::wstring pin = Widen(reinterpret_cast<const char*>(value));
    const Call call{.Function = Api::CspSetProvParam,
                    .Number = parameter,
                    .Value = value == nullptr ? pin : pin + L'\0',
                    .Flags = flags,
                    .Source = value};
    return ServeContext(handle, call, nullptr, [&](Context& context) {
        Require(parameter == PP_ADMIN_PIN || parameter == PP_KEYEXCHANGE_PIN || parameter == PP_SIGNATURE_PIN,
                NTE_BAD_TYPE);
        value == nullptr ? context.Session.ClearPin() : context.Session.PresentPin(pin);
    });
}

BOOL CPGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* key)
{
    const PlatformCall platform;
    return ServeContext(handle, {.Function = Api::CspGetUserKey, .Number = keySpec}, nullptr, [&](Context& context) {
        *key = Add(std::make_unique<UserKey>(context.GetKey(keySpec).KeySpec));
    });
}

BOOL CPGetKeyParam(HCRYPTPROV handle, HCRYPTKEY key, DWORD parameter, BYTE* out, DWORD* size, DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspGetKeyParam, .Number = parameter, .Flags = flags, .SizeQuery = out == nullptr};
    return ServeContext(handle, call, size, [&](Context& context) {
        const Bytes& certificate = context.GetKey(Find<UserKey>(key, NTE_BAD_KEY).KeySpec).Certificate;
        Require(parameter == KP_CERTIFICATE, NTE_BAD_TYPE);
        Require(!certificate.empty(), SCARD_E_NO_SUCH_CERTIFICATE);
        Deliver(certificate, out, size);
    });
}

BOOL CPDecrypt(HCRYPTPROV handle, HCRYPTKEY key, HCRYPTHASH hash, BOOL last, DWORD flags, BYTE* data, DWORD* size)
{
    const PlatformCall platform;
    return ServeContext(handle, {.Function = Api::CspDecrypt, .Flags = flags}, size, [&](Context& context) {
        const TokenKey& owner = context.GetKey(Find<UserKey>(key, NTE_BAD_KEY).KeySpec);
        Require(owner.KeySpec == AT_KEYEXCHANGE, NTE_BAD_KEY);
        Require(hash == 0, NTE_BAD_HASH);
        Require(last != FALSE && data != nullptr && *size == owner.Bits / 8, NTE_BAD_DATA);
        Deliver(context.Unlock(owner).Decrypt(nullptr, Reversed({data, *size}), BCRYPT_PAD_PKCS1), data, size);
    });
}

BOOL CPDestroyKey(HCRYPTPROV handle, HCRYPTKEY key)
{
    const PlatformCall platform;
    return ServeContext(handle, {Api::CspDestroyKey}, nullptr, [&](Context&) {
        Find<UserKey>(key, NTE_BAD_KEY);
        Remove(key);
    });
}

BOOL CPCreateHash(HCRYPTPROV handle, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspCreateHash, .Number = algorithm, .Flags = flags};
    return ServeContext(handle, call, nullptr, [&](Context&) {
        const auto* found = std::find_if(std::begin(kHashAlgorithms), std::end(kHashAlgorithms),
                                         [&](const HashAlgorithm& known) { return known.Id == algorithm; });
        Require(found != std::end(kHashAlgorithms), NTE_BAD_ALGID);
        Require(key == 0, NTE_BAD_KEY);
        *hash = Add(std::make_unique<Hash>(*found));
    });
}

BOOL CPSetHashParam(HCRYPTPROV handle, HCRYPTHASH hash, DWORD parameter, const BYTE* value, DWORD flags)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspSetHashParam, .Number = parameter, .Flags = flags};
    return ServeContext(handle, call, nullptr, [&](Context&) {
        auto& target = Find<Hash>(hash, NTE_BAD_HASH);
        Require(parameter == HP_HASHVAL, NTE_BAD_TYPE);
        target.Value.assign(value, value + target.Algorithm.Size);
    });
}

BOOL CPSignHash(HCRYPTPROV handle, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* out,
                DWORD* size)
{
    const PlatformCall platform;
    const Call call{.Function = Api::CspSignHash, .Number = keySpec, .Flags = flags, .SizeQuery = out == nullptr};
    return ServeContext(handle, call, size, [&](Context& context) {
        const auto& digest = Find<Hash>(hash, NTE_BAD_HASH);
        Require(!digest.Value.empty(), NTE_BAD_HASH_STATE);
        Require(description == nullptr, ERROR_INVALID_PARAMETER);
        BCRYPT_PKCS1_PADDING_INFO padding{digest.Algorithm.Name};
        const Bytes signature = context.Unlock(context.GetKey(keySpec)).Sign(&padding, digest.Value, BCRYPT_PAD_PKCS1);
        Deliver(Reversed(signature), out, size);
    });
}

BOOL CPDestroyHash(HCRYPTPROV handle, HCRYPTHASH hash)
{
    const PlatformCall platform;
    return ServeContext(handle, {Api::CspDestroyHash}, nullptr, [&](Context&) {
        Find<Hash>(hash, NTE_BAD_HASH);
        Remove(hash);
    });
}

// Stands for the entry points that Wine insists on and nobody calls; see Exports.def.
BOOL CPNotSupported()
{
    const PlatformCall platform;
    SetLastError(NTE_NOT_SUPPORTED);
    return FALSE;
}

} // extern "C"
