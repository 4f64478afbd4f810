// The calls that go to a cryptographic service provider: a library that the registry names, with an export "CP..." for
// each of them.

#include "standin/cng/bcrypt/Handles.h"
#include "standin/cng/cryptoapi/Call.h"

using namespace standin::cng;

namespace
{

// What a provider is told about itself. Windows calls it VTableProvStruc.
struct ProviderTable
{
    DWORD Version;
    void* VerifyImage;
    void* GetWindow;
    DWORD Type;
    BYTE* ContextInfo;
    DWORD ContextInfoSize;
    // Points into a local string of CryptAcquireContextW, so it is valid only while
    // CPAcquireContext runs.
    char* Name;
};

using Module = std::shared_ptr<std::remove_pointer_t<HMODULE>>;

// The provider's own handles never reach the caller, and the caller's never reach the provider.
struct Context
{
    // Shares ownership of the provider's library, which is unloaded when the last owner lets go.
    Module Library;
    HCRYPTPROV Inner;
};

struct Key
{
    // The caller's handle of the context, not the provider's. It is looked up anew for each call,
    // which is how a key notices that its context has gone.
    HCRYPTPROV Owner;
    HCRYPTKEY Inner;
};

// Shaped like Key but a type of its own, so that Table picks a different instantiation for hashes
// than for keys.
struct Hash
{
    HCRYPTPROV Owner;
    HCRYPTHASH Inner;
};

template <class Object>
auto& Table()
{
    return GetTable<ULONG_PTR, Object>(counters.CryptoApiHandles, ERROR_INVALID_PARAMETER);
}

// The types of the arguments make the export's signature. UBSan would also want the provider to spell them alike.
template <class... Arguments>
__attribute__((no_sanitize("undefined"))) void CallExport(const Module& library, const char* name,
                                                          Arguments... arguments)
{
    const auto address = reinterpret_cast<void*>(GetProcAddress(library.get(), name));
    Require(address != nullptr, NTE_PROVIDER_DLL_FAIL);
    // The function type is built from the deduced argument types, so what callers pass must have
    // the exact types of the export's parameters. A literal 0 would travel as an int, which is why
    // absent handles are held in typed variables.
    if (!reinterpret_cast<BOOL (*)(Arguments...)>(address)(arguments...))
    {
        // Read straight after the export returns, before another call can replace it.
        // RunCryptoApiCall sets it again for the caller.
        throw Refusal{static_cast<LONG>(GetLastError())};
    }
}

// Swaps the caller's context handle for the provider's, which these exports expect as their first
// argument.
void CallOnContext(HCRYPTPROV handle, const char* name, auto... arguments)
{
    const auto context = Table<Context>().Get(handle);
    CallExport(context->Library, name, context->Inner, arguments...);
}

// Fails once the context of the key or hash has been released.
void CallOnObject(const auto& object, const char* name, auto... arguments)
{
    // The export thus gets the provider's context, then the provider's key or hash, then the
    // remaining arguments.
    CallOnContext(object->Owner, name, object->Inner, arguments...);
}

// The first call measures and the second writes. With a length of -1 the terminator is counted
// too, so "abc" gives a string of size 4; callers use it as a C string.
std::string ToAnsi(LPCWSTR text)
{
    std::string ansi(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), static_cast<int>(ansi.size()), nullptr, nullptr);
    return ansi;
}

Module LoadProvider(const std::wstring& name, DWORD type)
{
    const std::wstring path = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name;
    HKEY key = nullptr;
    Require(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS, NTE_KEYSET_NOT_DEF);
    // Closes the registry key on every way out, including the refusals below.
    const std::shared_ptr<std::remove_pointer_t<HKEY>> closer(key, RegCloseKey);
    // RegQueryValueExW overwrites the size it is given, so room is taken by value.
    const auto read = [&](LPCWSTR value, void* out, DWORD room) {
        return RegQueryValueExW(key, value, nullptr, nullptr, static_cast<BYTE*>(out), &room) == ERROR_SUCCESS;
    };

    DWORD registeredType = 0;
    // The type that the caller asks for must be the one under which the provider is registered.
    Require(read(L"Type", &registeredType, sizeof registeredType) && registeredType == type, NTE_PROV_TYPE_NO_MATCH);

    // Registry text has two-byte characters, whatever the width of wchar_t. The last element is
    // kept out of the room offered, so it stays zero and ends the path even if the stored value
    // has no terminator.
    char16_t image[1024] = {};
    Require(read(L"Image Path", image, sizeof image - sizeof(char16_t)), NTE_PROV_DLL_NOT_FOUND);
    // Widens the characters one by one. The zeros after the path come along, but c_str() is read
    // only up to the first of them.
    HMODULE library = LoadLibraryW(std::wstring(std::begin(image), std::end(image)).c_str());
    Require(library != nullptr, NTE_PROVIDER_DLL_FAIL);
    return {library, FreeLibrary};
}

} // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* context, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags)
{
    return RunCryptoApiCall([&] {
        RequireArgument(context != nullptr);
        Require(provider != nullptr && *provider != L'\0', NTE_PROV_TYPE_NOT_DEF); // No type has a default provider.
        const Module library = LoadProvider(provider, type);

        // The export takes narrow, writable strings, so both names are converted into locals that
        // outlast the call.
        std::string name = ToAnsi(provider);
        std::string containerName = container != nullptr ? ToAnsi(container) : "";
        ProviderTable table{3, nullptr, nullptr, type, nullptr, 0, name.data()};
        HCRYPTPROV inner = 0;
        // A missing container stays null and does not become an empty name, so the provider can
        // tell the two apart.
        CallExport(library, "CPAcquireContext", &inner, container != nullptr ? containerName.data() : nullptr, flags,
                   &table);
        *context = Table<Context>().Add({library, inner});
    });
}

BOOL CryptReleaseContext(HCRYPTPROV context, DWORD flags)
{
    return RunCryptoApiCall([&] {
        // The handle goes before the provider is called, so it is spent even if the provider
        // reports a failure. Keys and hashes of this context can no longer find their owner from
        // here on. The local keeps the library loaded until the export has returned.
        const auto released = Table<Context>().Remove(context);
        CallExport(released->Library, "CPReleaseContext", released->Inner, flags);
    });
}

BOOL CryptGetProvParam(HCRYPTPROV context, DWORD parameter, BYTE* out, DWORD* size, DWORD flags)
{
    return RunCryptoApiCall([&] { CallOnContext(context, "CPGetProvParam", parameter, out, size, flags); });
}

BOOL CryptSetProvParam(HCRYPTPROV context, DWORD parameter, const BYTE* value, DWORD flags)
{
    return RunCryptoApiCall([&] { CallOnContext(context, "CPSetProvParam", parameter, value, flags); });
}

BOOL CryptGetUserKey(HCRYPTPROV context, DWORD keySpec, HCRYPTKEY* key)
{
    return RunCryptoApiCall([&] {
        RequireArgument(key != nullptr);
        HCRYPTKEY inner = 0;
        // The provider's handle lands in a local and is then filed under a new one, together with
        // the caller's context handle that later calls need.
        CallOnContext(context, "CPGetUserKey", keySpec, &inner);
        *key = Table<Key>().Add({context, inner});
    });
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD parameter, BYTE* out, DWORD* size, DWORD flags)
{
    return RunCryptoApiCall([&] {
        RequireArgument(size != nullptr);
        CallOnObject(Table<Key>().Get(key), "CPGetKeyParam", parameter, out, size, flags);
    });
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL last, DWORD flags, BYTE* data, DWORD* size)
{
    return RunCryptoApiCall([&] {
        RequireArgument(data != nullptr && size != nullptr);
        // 0 stands for no hash and is passed on as it is; any other handle must be found in the
        // table and exchanged for the provider's.
        const HCRYPTHASH innerHash = hash != 0 ? Table<Hash>().Get(hash)->Inner : 0;
        CallOnObject(Table<Key>().Get(key), "CPDecrypt", innerHash, last, flags, data, size);
    });
}

BOOL CryptDestroyKey(HCRYPTKEY key)
{
    // The key leaves the table first, so its handle is spent even when the context is already gone
    // and the call fails.
    return RunCryptoApiCall([&] { CallOnObject(Table<Key>().Remove(key), "CPDestroyKey"); });
}

BOOL CryptCreateHash(HCRYPTPROV context, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash)
{
    return RunCryptoApiCall([&] {
        RequireArgument(hash != nullptr);
        // As in CryptDecrypt, 0 means that no key takes part, and another handle is exchanged for
        // the provider's.
        const HCRYPTKEY innerKey = key != 0 ? Table<Key>().Get(key)->Inner : 0;
        HCRYPTHASH inner = 0;
        CallOnContext(context, "CPCreateHash", algorithm, innerKey, flags, &inner);
        *hash = Table<Hash>().Add({context, inner});
    });
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD parameter, const BYTE* value, DWORD flags)
{
    return RunCryptoApiCall([&] {
        RequireArgument(value != nullptr);
        CallOnObject(Table<Hash>().Get(hash), "CPSetHashParam", parameter, value, flags);
    });
}

BOOL CryptSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* out, DWORD* size)
{
    return RunCryptoApiCall([&] {
        RequireArgument(size != nullptr);
        // The description stays in wide characters, unlike the names in CryptAcquireContextW.
        // Whether the buffer may be null is left to the provider.
        CallOnObject(Table<Hash>().Get(hash), "CPSignHash", keySpec, description, flags, out, size);
    });
}

BOOL CryptDestroyHash(HCRYPTHASH hash)
{
    // Removed before the provider is told, as in CryptDestroyKey.
    return RunCryptoApiCall([&] { CallOnObject(Table<Hash>().Remove(hash), "CPDestroyHash"); });
}
