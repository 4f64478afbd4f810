/*
 * Makes, imports, exports and uses RSA and elliptic-curve keys through OpenSSL's EVP interface. A
 * key pair is born either with just an algorithm and a size, and then needs Finalize before
 * anything else, or complete from a blob. Signing, decryption and agreement open their context in
 * BeginPrivateOperation, which demands the private half; the RSA ones then set the padding that
 * the flags select. One process-wide switch, flipped by CngRepeatRsaKey, has RSA generation hand
 * out one shared key per size.
 */
#include "standin/cng/bcrypt/KeyPair.h"

#include "standin/cng/Control.h"
#include "standin/cng/bcrypt/KeyBlob.h"

#include <openssl/rsa.h>

#include <atomic>
#include <map>
#include <mutex>

namespace standin::cng
{
namespace
{

// Atomic because GenerateRsa reads it before taking its mutex, while CngRepeatRsaKey may write it
// from another thread.
std::atomic<bool> RepeatingRsaKey = false;

// The caller owns the reference it gets; null means failure. While keys repeat, the map keeps a
// reference of its own and each caller gets one more, so freeing a KeyPair leaves the kept key
// alive. Two requests for 2048 bits share a key, and 3072 bits gets another.
EVP_PKEY* GenerateRsa(ULONG bits)
{
    if (!RepeatingRsaKey)
    {
        return EVP_RSA_gen(bits);
    }
    static std::mutex mutex;
    static auto* const made = new std::map<ULONG, EVP_PKEY*>; // OpenSSL may be gone when statics are destroyed.

    const std::lock_guard lock(mutex);
    // A new size starts as a null entry. If generation fails the entry stays null, and the next
    // request for that size tries again.
    EVP_PKEY*& key = (*made)[bits];
    if (!key)
    {
        key = EVP_RSA_gen(bits);
    }
    return key && EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

// True for a private blob, false for a public one.
bool ParseBlobType(const Algorithm& algorithm, std::wstring_view type)
{
    const bool rsa = algorithm.Kind == Family::Rsa;
    // The generic names suit both families; the specific ones pass only with their own family, so
    // an ECC blob type is refused for an RSA key.
    if (type == BCRYPT_PUBLIC_KEY_BLOB || type == (rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB))
    {
        return false;
    }
    Require(type == BCRYPT_PRIVATE_KEY_BLOB || type == (rsa ? BCRYPT_RSAPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB),
            STATUS_NOT_SUPPORTED);
    return true;
}

// The pointer has no type, so Record must follow from the flags that the caller has already
// tested. Only null can be noticed here.
template <class Record>
const Record& ReadPadding(const void* padding)
{
    Require(padding != nullptr);
    return *static_cast<const Record*>(padding);
}

void SetSignaturePadding(EVP_PKEY_CTX* context, const void* padding, ULONG flags)
{
    // Compared whole rather than bit by bit, so combined or additional flags are refused.
    if (flags == BCRYPT_PAD_PKCS1)
    {
        const auto& pkcs1 = ReadPadding<BCRYPT_PKCS1_PADDING_INFO>(padding);
        Require(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0);
        // Without a hash name no digest is set, and OpenSSL pads the input as it stands, with no
        // DigestInfo in front of it.
        Require(pkcs1.pszAlgId == nullptr ||
                EVP_PKEY_CTX_set_signature_md(context, FindHash(ReadName(pkcs1.pszAlgId))) > 0);
        return;
    }
    Require(flags == BCRYPT_PAD_PSS);
    const auto& pss = ReadPadding<BCRYPT_PSS_PADDING_INFO>(padding);
    Require(pss.cbSalt <= INT_MAX); // To OpenSSL the negative sizes are orders.
    Require(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0);
    Require(EVP_PKEY_CTX_set_signature_md(context, FindHash(ReadName(pss.pszAlgId))) > 0);
    Require(EVP_PKEY_CTX_set_rsa_pss_saltlen(context, static_cast<int>(pss.cbSalt)) > 0);
}

// The padding record is read for OAEP alone, so the other two modes accept null.
void SetEncryptionPadding(EVP_PKEY_CTX* context, const void* padding, ULONG flags)
{
    if (flags == BCRYPT_PAD_NONE || flags == BCRYPT_PAD_PKCS1)
    {
        Require(EVP_PKEY_CTX_set_rsa_padding(context, flags == BCRYPT_PAD_NONE ? RSA_NO_PADDING : RSA_PKCS1_PADDING) >
                0);
        return;
    }
    Require(flags == BCRYPT_PAD_OAEP);
    const auto& oaep = ReadPadding<BCRYPT_OAEP_PADDING_INFO>(padding);
    Require(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0);
    Require(EVP_PKEY_CTX_set_rsa_oaep_md(context, FindHash(ReadName(oaep.pszAlgId))) > 0);
    if (const ByteSpan label = ReadBuffer(oaep.pbLabel, oaep.cbLabel); !label.empty())
    {
        // On success the context takes ownership of the label and frees it with OpenSSL's
        // allocator, so it needs a copy from there and not the caller's buffer.
        void* given = OPENSSL_memdup(label.data(), label.size());
        Require(EVP_PKEY_CTX_set0_rsa_oaep_label(context, given, static_cast<int>(label.size())) > 0);
    }
}

// EVP_PKEY_sign and EVP_PKEY_decrypt have the same signature, so both fit here. The buffer starts
// at the key's largest output and is cut to what was written: DER signatures vary in length, and
// decryption strips the padding.
Bytes Apply(decltype(EVP_PKEY_sign) operation, EVP_PKEY_CTX* context, ByteSpan input)
{
    std::size_t size = EVP_PKEY_get_size(EVP_PKEY_CTX_get0_pkey(context));
    Bytes output(size);
    Require(operation(context, output.data(), &size, input.data(), input.size()) > 0);
    output.resize(size);
    return output;
}

// OpenSSL wraps r and s in DER; CNG puts them side by side.
Bytes UnwrapEcdsa(ByteSpan der, ULONG bits)
{
    const BYTE* cursor = der.data();
    const ssl::EcdsaSignature signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    // Both halves take the full width of the curve, whatever leading zeros they have: on P-521
    // that is (521 + 7) / 8 = 66 bytes each, 132 in all.
    return Join({ToBigEndian(ECDSA_SIG_get0_r(signature.get()), BytesOfBits(bits)),
                 ToBigEndian(ECDSA_SIG_get0_s(signature.get()), BytesOfBits(bits))});
}

} // namespace

KeyPair::KeyPair(const Algorithm& algorithm, ULONG bits) : Type(algorithm), Bits(bits), Private(true)
{
    Require(Type.Kind != Family::Hash, STATUS_NOT_SUPPORTED);
    // RSA sizes go in steps of 64, so 2048 passes and 2050 does not. A curve fixes its own size,
    // which the caller has to repeat.
    Require(Type.Kind == Family::Rsa ? bits >= 512 && bits <= 16384 && bits % 64 == 0 : bits == Type.CurveBits);
}

// Bits is read from the parameter before it is moved away, because Bits is declared ahead of
// Value.
KeyPair::KeyPair(const Algorithm& algorithm, ssl::Key value, bool isPrivate)
    : Type(algorithm), Bits(EVP_PKEY_get_bits(value.get())), Private(isPrivate), Value(std::move(value))
{
}

void KeyPair::Finalize()
{
    // Works once: a finalized or imported pair already has its value and is refused.
    Require(Value == nullptr, STATUS_INVALID_HANDLE);
    Value.reset(Type.Kind == Family::Rsa ? GenerateRsa(Bits) : EVP_EC_gen(Type.SslName));
    Require(Value != nullptr, STATUS_UNSUCCESSFUL);
}

KeyPair KeyPair::Import(const Algorithm& algorithm, std::wstring_view blobType, ByteSpan blob)
{
    // Has to come first, as ParseBlobType takes whatever is not RSA for an elliptic key.
    Require(algorithm.Kind != Family::Hash, STATUS_NOT_SUPPORTED);
    const bool isPrivate = ParseBlobType(algorithm, blobType);
    return {algorithm, ReadKeyBlob(algorithm, blob, isPrivate), isPrivate};
}

Bytes KeyPair::Export(std::wstring_view blobType) const
{
    const bool withPrivate = ParseBlobType(Type, blobType);
    // A private key may leave as a public blob, but a public key cannot leave as a private one.
    Require(Private || !withPrivate);
    return WriteKeyBlob(Type, GetValue(), withPrivate);
}

Bytes KeyPair::Sign(ByteSpan digest, const void* padding, ULONG flags) const
{
    Require(Type.Kind != Family::Ecdh, STATUS_NOT_SUPPORTED);
    Require(!digest.empty());
    const ssl::KeyContext context = BeginPrivateOperation(EVP_PKEY_sign_init);
    if (Type.Kind == Family::Ecdsa)
    {
        Require(flags == 0);
        return UnwrapEcdsa(Apply(EVP_PKEY_sign, context.get(), digest), Bits);
    }
    SetSignaturePadding(context.get(), padding, flags);
    return Apply(EVP_PKEY_sign, context.get(), digest);
}

Bytes KeyPair::Decrypt(ByteSpan ciphertext, const void* padding, ULONG flags) const
{
    Require(Type.Kind == Family::Rsa, STATUS_NOT_SUPPORTED);
    const ssl::KeyContext context = BeginPrivateOperation(EVP_PKEY_decrypt_init);
    // The ciphertext must be exactly as long as the modulus, 256 bytes for 2048 bits.
    Require(ciphertext.size() == BytesOfBits(Bits));
    SetEncryptionPadding(context.get(), padding, flags);
    return Apply(EVP_PKEY_decrypt, context.get(), ciphertext);
}

Bytes KeyPair::Agree(const KeyPair& other) const
{
    Require(Type.Kind == Family::Ecdh, STATUS_NOT_SUPPORTED);
    Require(other.Type.CurveBits == Type.CurveBits);
    const ssl::KeyContext context = BeginPrivateOperation(EVP_PKEY_derive_init);
    // The raw secret is one coordinate wide: 48 bytes on P-384.
    std::size_t size = BytesOfBits(Bits);
    Bytes secret(size);
    Require(EVP_PKEY_derive_set_peer(context.get(), other.GetValue()) > 0);
    Require(EVP_PKEY_derive(context.get(), secret.data(), &size) > 0);
    return secret;
}

EVP_PKEY* KeyPair::GetValue() const
{
    Require(Value != nullptr, STATUS_INVALID_HANDLE);
    return Value.get();
}

ssl::KeyContext KeyPair::BeginPrivateOperation(int (*init)(EVP_PKEY_CTX*)) const
{
    // A generated pair counts as private before it is finalized; it passes here and is refused by
    // GetValue.
    Require(Private);
    ssl::KeyContext context(EVP_PKEY_CTX_new(GetValue(), nullptr));
    Require(init(context.get()) > 0, STATUS_UNSUCCESSFUL);
    return context;
}

} // namespace standin::cng

// Switching off leaves the kept keys in place, so switching on again hands out the same ones.
STANDIN_CNG_API void standin::CngRepeatRsaKey(bool repeat)
{
    cng::RepeatingRsaKey = repeat;
}
