// The BCrypt calls: handles and arguments are checked here, and the work is done elsewhere.

#include "standin/cng/bcrypt/Derivation.h"
#include "standin/cng/bcrypt/Handles.h"
#include "standin/cng/bcrypt/KeyPair.h"

#include <openssl/rand.h>

using namespace standin::cng;

namespace
{

struct Provider
{
    const Algorithm& Type;
};

struct Key
{
    // Only compared with handles being closed, so it may outlive its provider.
    BCRYPT_ALG_HANDLE MadeBy;
    KeyPair Pair;
};

// Handles are all plain void pointers, so it is the object type that gives providers, keys and
// secrets separate tables. A key handle passed as a provider is not found there and is refused.
auto& Providers()
{
    return GetTable<BCRYPT_ALG_HANDLE, Provider>(counters.Providers, STATUS_INVALID_HANDLE);
}

auto& Keys()
{
    return GetTable<BCRYPT_KEY_HANDLE, Key>(counters.Keys, STATUS_INVALID_HANDLE);
}

auto& Secrets()
{
    return GetTable<BCRYPT_SECRET_HANDLE, Secret>(counters.Secrets, STATUS_INVALID_HANDLE);
}

const Algorithm& AlgorithmOf(BCRYPT_ALG_HANDLE provider)
{
    const std::span algorithms = GetAlgorithms();
    const auto fixed =
        std::ranges::find(algorithms, reinterpret_cast<std::uintptr_t>(provider), &Algorithm::FixedHandle);
    // Rows without a fixed handle hold 0, so a null provider would match the first of them, MD5.
    // The null test sends it to the table instead, where it is refused as invalid. The result
    // refers to the constant row and not to the Provider, so it survives a close on another
    // thread.
    return provider != nullptr && fixed != algorithms.end() ? *fixed : Providers().Get(provider)->Type;
}

} // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* provider, LPCWSTR algorithm, LPCWSTR implementation,
                                            ULONG flags)
{
    // __func__ is taken outside the lambda, where it still is the name of the call that a test
    // orders failures by.
    return RunCall(__func__, [&] {
        Require(provider != nullptr && flags == 0);
        const std::span algorithms = GetAlgorithms();
        const auto found = std::ranges::find(algorithms, ReadName(algorithm), &Algorithm::Name);
        Require(found != algorithms.end(), STATUS_NOT_FOUND);
        Require(implementation == nullptr || ReadName(implementation) == MS_PRIMITIVE_PROVIDER, STATUS_NOT_FOUND);
        *provider = Providers().Add({*found});
    });
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE provider, ULONG flags)
{
    return RunCall(__func__, [&] {
        Require(flags == 0);
        // A fixed handle is not in the table, so closing one is refused as an invalid handle.
        Providers().Remove(provider);
        // The call succeeds either way: closing a provider while private keys made with it are
        // open is only counted, once per close however many keys there are.
        if (Keys().HasAny([&](const Key& key) { return key.MadeBy == provider && key.Pair.IsPrivate(); }))
        {
            ++counters.ProvidersClosedEarly;
        }
    });
}

NTSTATUS WINAPI BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE provider, BCRYPT_KEY_HANDLE* key, ULONG bits, ULONG flags)
{
    return RunCall(__func__, [&] {
        const Algorithm& algorithm = AlgorithmOf(provider);
        // Checked before Add, as a key stored without a place for its handle could never be
        // destroyed.
        Require(key != nullptr && flags == 0);
        *key = Keys().Add({provider, KeyPair(algorithm, bits)});
    });
}

NTSTATUS WINAPI BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE key, ULONG flags)
{
    return RunCall(__func__, [&] {
        Require(flags == 0);
        Keys().Get(key)->Pair.Finalize();
    });
}

NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE provider, BCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType,
                                    BCRYPT_KEY_HANDLE* key, BYTE* blob, ULONG blobSize, ULONG flags)
{
    return RunCall(__func__, [&] {
        const Algorithm& algorithm = AlgorithmOf(provider);
        Require(wrappingKey == nullptr && key != nullptr && flags == 0);
        *key = Keys().Add({provider, KeyPair::Import(algorithm, ReadName(blobType), ReadBuffer(blob, blobSize))});
    });
}

NTSTATUS WINAPI BCryptExportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE wrappingKey, LPCWSTR blobType, BYTE* out,
                                ULONG room, ULONG* size, ULONG flags)
{
    return RunCall(__func__, [&] {
        const auto exported = Keys().Get(key);
        Require(wrappingKey == nullptr && flags == 0);
        WriteBuffer(exported->Pair.Export(ReadName(blobType)), out, room, size);
    });
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE key)
{
    return RunCall(__func__, [&] { Keys().Remove(key); });
}

NTSTATUS WINAPI BCryptSignHash(BCRYPT_KEY_HANDLE key, void* padding, BYTE* hash, ULONG hashSize, BYTE* out, ULONG room,
                               ULONG* size, ULONG flags)
{
    return RunCall(__func__, [&] {
        // A call that only asks for the size does the whole signing too, since WriteBuffer takes
        // the size from the finished data.
        WriteBuffer(Keys().Get(key)->Pair.Sign(ReadBuffer(hash, hashSize), padding, flags), out, room, size);
    });
}

NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE key, BYTE* input, ULONG inputSize, void* padding, BYTE* iv,
                              ULONG ivSize, BYTE* out, ULONG room, ULONG* size, ULONG flags)
{
    return RunCall(__func__, [&] {
        const auto decrypting = Keys().Get(key);
        Require(iv == nullptr && ivSize == 0);
        WriteBuffer(decrypting->Pair.Decrypt(ReadBuffer(input, inputSize), padding, flags), out, room, size);
    });
}

NTSTATUS WINAPI BCryptSecretAgreement(BCRYPT_KEY_HANDLE privateKey, BCRYPT_KEY_HANDLE publicKey,
                                      BCRYPT_SECRET_HANDLE* secret, ULONG flags)
{
    return RunCall(__func__, [&] {
        const auto own = Keys().Get(privateKey);
        const auto other = Keys().Get(publicKey);
        // The curve size is stored with the secret because the SP 800-56A derivation picks its
        // hash by it.
        Require(secret != nullptr && flags == 0);
        *secret = Secrets().Add({own->Pair.Agree(other->Pair), own->Pair.GetBits()});
    });
}

NTSTATUS WINAPI BCryptDeriveKey(BCRYPT_SECRET_HANDLE secret, LPCWSTR function, BCryptBufferDesc* parameters, BYTE* out,
                                ULONG room, ULONG* size, ULONG flags)
{
    return RunCall(__func__, [&] {
        const auto agreed = Secrets().Get(secret);
        Bytes derived = Derive(*agreed, ReadName(function), parameters, flags);
        // Too little room shortens the output instead of failing. With the 48 bytes of the TLS PRF
        // and room for 32, the first 32 are written, size becomes 32 and the call succeeds; with
        // no buffer, size is 48.
        if (out != nullptr && room < derived.size())
        {
            derived.resize(room);
        }
        WriteBuffer(derived, out, room, size);
    });
}

NTSTATUS WINAPI BCryptDestroySecret(BCRYPT_SECRET_HANDLE secret)
{
    return RunCall(__func__, [&] { Secrets().Remove(secret); });
}

NTSTATUS WINAPI BCryptHash(BCRYPT_ALG_HANDLE provider, BYTE* key, ULONG keySize, BYTE* input, ULONG inputSize,
                           BYTE* out, ULONG size)
{
    return RunCall(__func__, [&] {
        const Bytes digest = Digest(FindHash(AlgorithmOf(provider).Name), ReadBuffer(input, inputSize));
        // This call has no size to report back, so the buffer must fit the digest exactly: 32
        // bytes for SHA-256, neither more nor less.
        Require(key == nullptr && keySize == 0 && out != nullptr && size == digest.size());
        std::ranges::copy(digest, out);
    });
}

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE provider, BYTE* out, ULONG size, ULONG flags)
{
    return RunCall(__func__, [&] {
        // Only the system generator is offered, which is asked for by a null provider together
        // with the flag.
        Require(provider == nullptr && flags == BCRYPT_USE_SYSTEM_PREFERRED_RNG, STATUS_INVALID_HANDLE);
        Require(out != nullptr);
        // The _ex form takes a size_t, so a ULONG size needs no narrowing to int.
        Require(RAND_bytes_ex(nullptr, out, size, 0) > 0, STATUS_UNSUCCESSFUL);
    });
}
