/*
 * Turns an agreed secret into key material in the ways BCryptDeriveKey offers. Derive first reads
 * the caller's buffer list into Parameters, which checks and copies it, and then picks the
 * function by name. Secrets arrive big-endian and go into the hashes that way; only the raw secret
 * is handed out reversed. The full length is returned, and cutting it to the caller's room is left
 * to the export.
 */
#include "standin/cng/bcrypt/Derivation.h"

#include "standin/cng/bcrypt/Algorithm.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <map>

namespace standin::cng
{
namespace
{

constexpr std::size_t kTlsSeedSize = 64;
constexpr std::size_t kTlsMasterSecretSize = 48;

class Parameters
{
public:
    explicit Parameters(const BCryptBufferDesc* list)
    {
        if (list == nullptr)
        {
            return;
        }
        Require(list->ulVersion == BCRYPTBUFFER_VERSION && (list->pBuffers != nullptr || list->cBuffers == 0));
        for (const BCryptBuffer& buffer : std::span(list->pBuffers, list->cBuffers))
        {
            Require(buffer.BufferType <= KDF_SUPPPRIVINFO);
            const bool accumulates = buffer.BufferType == KDF_SECRET_PREPEND || buffer.BufferType == KDF_SECRET_APPEND;
            // Repeated prepend or append buffers add up in list order, while for other types the
            // last one wins. Prepends of 01 and 02 give 01 02, but two labels leave just the
            // second.
            Bytes& value = Values[buffer.BufferType];
            value = Join({accumulates ? value : ByteSpan(), ReadBuffer(buffer.pvBuffer, buffer.cbBuffer)});
        }
    }

    // An absent type and an empty buffer look the same here; Required tells them apart.
    ByteSpan Optional(ULONG type) const { return Values.contains(type) ? Values.at(type) : ByteSpan(); }

    ByteSpan Required(ULONG type) const
    {
        Require(Values.contains(type));
        return Values.at(type);
    }

    const EVP_MD* GetHash() const
    {
        if (!Values.contains(KDF_HASH_ALGORITHM))
        {
            return EVP_sha1();
        }
        // The name is read only within its buffer, whose size has to count the terminator.
        using Unit = std::remove_cvref_t<decltype(*LPCWSTR())>;
        const ByteSpan bytes = Required(KDF_HASH_ALGORITHM);
        const std::span name(reinterpret_cast<const Unit*>(bytes.data()), bytes.size() / sizeof(Unit));
        // Without a terminator inside the buffer, ReadName would run past its end.
        Require(std::ranges::find(name, Unit()) != name.end());
        return FindHash(ReadName(name.data()));
    }

    Bytes Surround(ByteSpan secret) const
    {
        return Join({Optional(KDF_SECRET_PREPEND), secret, Optional(KDF_SECRET_APPEND)});
    }

private:
    std::map<ULONG, Bytes> Values;
};

Bytes Hmac(const EVP_MD* hash, ByteSpan key, ByteSpan data)
{
    Bytes mac(EVP_MD_get_size(hash));
    const void* keyData = key.empty() ? static_cast<const void*>("") : key.data(); // Null would mean "no key".
    Require(HMAC(hash, keyData, static_cast<int>(key.size()), data.data(), data.size(), mac.data(), nullptr) != nullptr,
            STATUS_UNSUCCESSFUL);
    return mac;
}

// P_hash of RFC 2246.
Bytes Expand(const EVP_MD* hash, ByteSpan secret, const Bytes& seed)
{
    Bytes output;
    // The chain is hashed anew each round and joined with the seed for output. MD5 fills 48 bytes
    // in three rounds of 16; SHA-1 makes 60 in three rounds, and the last 12 are dropped.
    for (Bytes chain = seed; output.size() < kTlsMasterSecretSize;)
    {
        chain = Hmac(hash, secret, chain);
        output = Join({output, Hmac(hash, secret, Join({chain, seed}))});
    }
    output.resize(kTlsMasterSecretSize);
    return output;
}

Bytes TlsPrf(ByteSpan secret, const Parameters& parameters)
{
    Require(parameters.Required(KDF_TLS_PRF_SEED).size() == kTlsSeedSize);
    const Bytes seed = Join({parameters.Required(KDF_TLS_PRF_LABEL), parameters.Required(KDF_TLS_PRF_SEED)});
    // The halves share the middle byte if the size is odd: 5 bytes give the first 3 and the last
    // 3. A secret of 32 bytes splits into 16 and 16.
    const std::size_t half = (secret.size() + 1) / 2;
    Bytes output = Expand(EVP_md5(), secret.first(half), seed);
    std::ranges::transform(output, Expand(EVP_sha1(), secret.last(half), seed), output.begin(), std::bit_xor<BYTE>());
    return output;
}

Bytes Concatenate(const Secret& secret, const Parameters& parameters)
{
    // The block counter, which stays at 1 because the output is a single hash.
    constexpr BYTE kFirstBlock[] = {0, 0, 0, 1};
    const EVP_MD* hash = secret.CurveBits == 256 ? EVP_sha256() : secret.CurveBits == 384 ? EVP_sha384() : EVP_sha512();
    return Digest(hash, Join({kFirstBlock, secret.Value, parameters.Required(KDF_ALGORITHMID),
                              parameters.Required(KDF_PARTYUINFO), parameters.Required(KDF_PARTYVINFO),
                              parameters.Optional(KDF_SUPPPUBINFO), parameters.Optional(KDF_SUPPPRIVINFO)}));
}

} // namespace

Bytes Derive(const Secret& secret, std::wstring_view function, const BCryptBufferDesc* parameters, ULONG flags)
{
    Require(flags == 0 || flags == KDF_USE_SECRET_AS_HMAC_KEY_FLAG);
    const Parameters given(parameters);
    if (function == BCRYPT_KDF_HASH)
    {
        return Digest(given.GetHash(), given.Surround(secret.Value));
    }
    if (function == BCRYPT_KDF_HMAC)
    {
        // With the flag the secret is both the key and part of the message, and a KDF_HMAC_KEY in
        // the list has no effect.
        const ByteSpan key = flags != 0 ? secret.Value : given.Optional(KDF_HMAC_KEY);
        return Hmac(given.GetHash(), key, given.Surround(secret.Value));
    }
    if (function == BCRYPT_KDF_TLS_PRF)
    {
        return TlsPrf(secret.Value, given);
    }
    if (function == BCRYPT_KDF_SP80056A_CONCAT)
    {
        return Concatenate(secret, given);
    }
    Require(function == BCRYPT_KDF_RAW_SECRET, STATUS_NOT_SUPPORTED);
    // 01 02 03 comes out as 03 02 01.
    return {secret.Value.rbegin(), secret.Value.rend()};
}

} // namespace standin::cng
