/*
 * Performs digests, key derivation, certificate handling, signature checks, encryption and key
 * agreement directly with OpenSSL. The exported calls run their bodies in Try, where a Failure
 * thrown by Check or Checked becomes false; an Output may then be half written and means nothing.
 * Inputs are views of the caller's memory, and variable-length results go into the fixed array of
 * an Output together with their size. Keys travel as blobs or DER, so nothing is kept from one
 * call to the next.
 */
#include "standin/cng/peer/Calls.h"

#include "standin/cng/OpenSsl.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace standin::peer
{
namespace
{

// Carries no reason, as the exported calls tell only success from failure.
struct Failure
{
};

// OpenSSL reports success with a positive number or with a pointer.
void Check(long result)
{
    if (result <= 0)
    {
        throw Failure();
    }
}

// Lets a pointer be tested on its way into its owner or into the next call.
template <class T>
T* Checked(T* object)
{
    Check(object != nullptr);
    return object;
}

// Catches Failure alone; anything else that is thrown, such as std::bad_alloc, passes through.
bool Try(auto body)
{
    try
    {
        body();
        return true;
    }
    catch (const Failure&)
    {
        return false;
    }
}

int IntSize(Input input)
{
    return static_cast<int>(input.Size);
}

// Cuts the first bytes off rest and moves it forward, so successive calls read a blob in order.
// The size is checked first, or the subtraction could wrap around.
Input Take(Input& rest, std::size_t size)
{
    Check(size <= rest.Size);
    const Input taken{rest.Data, size};
    rest = {rest.Data + size, rest.Size - size};
    return taken;
}

std::uint32_t TakeU32(Input& rest)
{
    std::uint32_t value = 0;
    // Copied because the number may lie at any address. It is read in the machine's own byte
    // order.
    std::memcpy(&value, Take(rest, sizeof value).Data, sizeof value);
    return value;
}

ssl::Number TakeNumber(Input& rest, std::size_t size)
{
    return ssl::Number(Checked(BN_bin2bn(Take(rest, size).Data, static_cast<int>(size), nullptr)));
}

// The d2i function advances the pointer it gets, which here belongs to a copy of the input. The
// caller of Decode owns the result.
template <class T>
T* Decode(T* (*decode)(T**, const std::uint8_t**, long), Input der)
{
    return Checked(decode(nullptr, &der.Data, IntSize(der)));
}

// Measures before writing, so an object that does not fit leaves the array untouched.
template <class T>
void Encode(int (*encode)(const T*, std::uint8_t**), const T* object, Output* der)
{
    const int size = encode(object, nullptr);
    Check(size > 0 && size <= static_cast<int>(sizeof der->Data));
    std::uint8_t* cursor = der->Data;
    der->Size = encode(object, &cursor);
}

// Each identifier is a single bit and exactly one is expected: 4 gives SHA256, while 6 matches
// nothing and fails.
const char* HashName(std::uint32_t hash)
{
    const std::pair<std::uint32_t, const char*> names[] = {
        {1, "MD5"}, {2, "SHA1"}, {4, "SHA256"}, {8, "SHA384"}, {16, "SHA512"}};
    const auto* found = std::ranges::find_if(names, [&](const auto& entry) { return entry.first == hash; });
    Check(found != std::end(names));
    return found->second;
}

std::string CurveName(std::uint32_t bits)
{
    return "P-" + std::to_string(bits);
}

// Even an empty string needs an address, or OpenSSL takes it to be missing.
const std::uint8_t* Address(Input input)
{
    return input.Size != 0 ? input.Data : reinterpret_cast<const std::uint8_t*>("");
}

// The parameter only points at the value, which must therefore live until OpenSSL has read it. The
// cast is there because the constructor takes a pointer to writable data.
OSSL_PARAM Octets(const char* name, Input value)
{
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(Address(value)), value.Size);
}

OSSL_PARAM Text(const char* name, const char* value)
{
    // A size of 0 has OpenSSL measure the string itself.
    return OSSL_PARAM_construct_utf8_string(name, const_cast<char*>(value), 0);
}

// The list is taken by value, so that the end marker it needs can be added here. The size must fit
// the array of the output; callers ask for 48 bytes or for one digest.
void RunKdf(const char* name, std::vector<OSSL_PARAM> parameters, std::size_t size, Output* derived)
{
    parameters.push_back(OSSL_PARAM_construct_end());
    const ssl::Owner<EVP_KDF, EVP_KDF_free> kdf(Checked(EVP_KDF_fetch(nullptr, name, nullptr)));
    const ssl::Owner<EVP_KDF_CTX, EVP_KDF_CTX_free> context(Checked(EVP_KDF_CTX_new(kdf.get())));
    Check(EVP_KDF_derive(context.get(), derived->Data, size, parameters.data()));
    derived->Size = size;
}

// The builder refers to the numbers and strings pushed into it and copies them only in
// OSSL_PARAM_BLD_to_param, so they must still be alive when this is called.
ssl::Key MakePublicKey(const char* type, OSSL_PARAM_BLD* builder)
{
    const ssl::Parameters parameters(Checked(OSSL_PARAM_BLD_to_param(builder)));
    const ssl::KeyContext context(Checked(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr)));
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_fromdata_init(context.get()));
    Check(EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parameters.get()));
    return ssl::Key(key);
}

// A blob starts with "RSA1", or with "ECK" (agreement) or "ECS" (signing) and a digit for the curve.
ssl::Key ReadPublicBlob(Input blob)
{
    const std::string_view magic(reinterpret_cast<const char*>(Take(blob, 4).Data), 4);
    const ssl::ParameterBuilder builder(Checked(OSSL_PARAM_BLD_new()));
    if (magic == "RSA1")
    {
        TakeU32(blob); // The bit length.
        const std::uint32_t exponentSize = TakeU32(blob);
        const std::uint32_t modulusSize = TakeU32(blob);
        Take(blob, 8); // The sizes of the primes.
        const ssl::Number exponent = TakeNumber(blob, exponentSize);
        const ssl::Number modulus = TakeNumber(blob, modulusSize);
        Check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()));
        Check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()));
        return MakePublicKey("RSA", builder.get());
    }

    Check(magic.starts_with("ECK") || magic.starts_with("ECS"));
    // A digit other than 1 or 3 is taken to mean P-521.
    const std::string curve = CurveName(magic[3] == '1' ? 256 : magic[3] == '3' ? 384 : 521);
    const std::size_t coordinateSize = TakeU32(blob);
    const Input coordinates = Take(blob, 2 * coordinateSize);
    // Fills the whole point with the marker for the uncompressed form, then overwrites everything
    // but the first byte. On P-256 that makes 1 + 64 = 65 bytes.
    std::vector<std::uint8_t> point(1 + coordinates.Size, POINT_CONVERSION_UNCOMPRESSED);
    std::copy_n(coordinates.Data, coordinates.Size, point.begin() + 1);
    Check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0));
    Check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()));
    return MakePublicKey("EC", builder.get());
}

// A size of -1 means that the text ends at its terminator. The last two arguments append the entry
// as a component of its own.
void SetCommonName(X509_NAME* name, const std::uint8_t* text, int size)
{
    Check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, text, size, -1, 0));
}

// The context holds its own reference to the key, so callers may pass a temporary.
ssl::KeyContext Begin(int (*init)(EVP_PKEY_CTX*), const ssl::Key& key)
{
    ssl::KeyContext context(Checked(EVP_PKEY_CTX_new(key.get(), nullptr)));
    Check(init(context.get()));
    return context;
}

// From r and s side by side to DER.
void WrapEcdsa(Input signature, Output* der)
{
    const ssl::EcdsaSignature wrapped(Checked(ECDSA_SIG_new()));
    // The first call takes half and shortens the input, so the second takes all that is left: 64
    // bytes give 32 and 32.
    ssl::Number r = TakeNumber(signature, signature.Size / 2);
    ssl::Number s = TakeNumber(signature, signature.Size);
    // ECDSA_SIG_set0 takes ownership of both numbers, hence the releases.
    Check(ECDSA_SIG_set0(wrapped.get(), r.release(), s.release()));
    Encode(i2d_ECDSA_SIG, wrapped.get(), der);
}

} // namespace

STANDIN_CNG_API bool PeerDigest(std::uint32_t hash, Input data, Output* digest)
{
    return Try([&] {
        Check(EVP_Q_digest(nullptr, HashName(hash), nullptr, data.Data, data.Size, digest->Data, &digest->Size));
    });
}

STANDIN_CNG_API bool PeerHmac(std::uint32_t hash, Input key, Input data, Output* mac)
{
    return Try([&] {
        Checked(EVP_Q_mac(nullptr, "HMAC", nullptr, HashName(hash), nullptr, Address(key), key.Size, data.Data,
                          data.Size, mac->Data, sizeof mac->Data, &mac->Size));
    });
}

STANDIN_CNG_API bool PeerTlsPrf(Input secret, Input label, Input seed, Output* derived)
{
    return Try([&] {
        // OpenSSL joins repeated seed parameters in the order given, so the label has to come
        // before the seed.
        RunKdf("TLS1-PRF",
               {Text(OSSL_KDF_PARAM_DIGEST, "MD5-SHA1"), Octets(OSSL_KDF_PARAM_SECRET, secret),
                Octets(OSSL_KDF_PARAM_SEED, label), Octets(OSSL_KDF_PARAM_SEED, seed)},
               48, derived);
    });
}

STANDIN_CNG_API bool PeerConcatKdf(std::uint32_t hash, Input secret, Input otherInfo, Output* derived)
{
    return Try([&] {
        RunKdf("SSKDF",
               {Text(OSSL_KDF_PARAM_DIGEST, HashName(hash)), Octets(OSSL_KDF_PARAM_SECRET, secret),
                Octets(OSSL_KDF_PARAM_INFO, otherInfo)},
               EVP_MD_get_size(EVP_get_digestbyname(HashName(hash))), derived);
    });
}

STANDIN_CNG_API bool PeerBase64(Input data, Output* text)
{
    return Try([&] {
        // Each started group of 3 bytes takes 4 characters, and the strict comparison leaves room
        // for the terminator: 4 bytes need 8 + 1. The reported size leaves the terminator out.
        Check((data.Size + 2) / 3 * 4 < sizeof text->Data);
        text->Size = EVP_EncodeBlock(text->Data, data.Data, IntSize(data));
    });
}

STANDIN_CNG_API bool PeerMakeCertificate(Input publicBlob, Input commonName, Output* certificate)
{
    return Try([&] {
        constexpr std::uint8_t kIssuer[] = "Nimo test issuer";
        constexpr long kDay = 24L * 60 * 60;
        // This key is gone when the call returns, so nobody can later verify the certificate's
        // signature.
        const ssl::Key issuerKey(Checked(EVP_EC_gen("P-256")));
        const ssl::Certificate made(Checked(X509_new()));
        Check(X509_set_version(made.get(), X509_VERSION_3));
        Check(ASN1_INTEGER_set(X509_get_serialNumber(made.get()), 1));
        SetCommonName(X509_get_issuer_name(made.get()), kIssuer, -1);
        SetCommonName(X509_get_subject_name(made.get()), commonName.Data, IntSize(commonName));
        // Valid from a day before now until a day after, so moderately differing clocks still
        // accept it.
        Checked(X509_gmtime_adj(X509_getm_notBefore(made.get()), -kDay));
        Checked(X509_gmtime_adj(X509_getm_notAfter(made.get()), kDay));
        Check(X509_set_pubkey(made.get(), ReadPublicBlob(publicBlob).get()));
        // Has to be the last change, as the signature covers all the fields set above.
        Check(X509_sign(made.get(), issuerKey.get(), EVP_sha256()));
        Encode(i2d_X509, made.get(), certificate);
    });
}

STANDIN_CNG_API bool PeerKeyOfCertificate(Input certificate, Output* publicKey)
{
    return Try([&] {
        const ssl::Certificate decoded(Decode(d2i_X509, certificate));
        // The key is borrowed from the certificate, which must stay alive until the key is
        // encoded.
        Encode(i2d_PUBKEY, Checked(X509_get0_pubkey(decoded.get())), publicKey);
    });
}

STANDIN_CNG_API bool PeerKeyOfPem(Input text, Output* publicKey)
{
    return Try([&] {
        // RFC 7468's lax form allows the empty line that ends the driver's body. OpenSSL takes it for the end of
        // headers.
        std::string lines(text.Data, text.Data + text.Size);
        if (const std::size_t gap = lines.find("\n\n"); gap != std::string::npos)
        {
            lines.erase(gap, 1);
        }
        // The BIO reads straight from the string, which must stay unchanged until the key has been
        // read.
        const ssl::Owner<BIO, BIO_free> source(Checked(BIO_new_mem_buf(lines.c_str(), -1)));
        const ssl::Key key(Checked(PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr)));
        Encode(i2d_PUBKEY, key.get(), publicKey);
    });
}

STANDIN_CNG_API bool PeerKeyBits(Input publicKey, std::uint32_t* bits)
{
    return Try([&] { *bits = EVP_PKEY_get_bits(ssl::Key(Decode(d2i_PUBKEY, publicKey)).get()); });
}

// The result says whether the check could be carried out, and *valid says whether the signature
// holds. One that merely does not match gives true with *valid false.
STANDIN_CNG_API bool PeerVerify(Input publicKey, Padding padding, Input digest, Input signature, bool* valid)
{
    return Try([&] {
        const ssl::Key key(Decode(d2i_PUBKEY, publicKey));
        const ssl::KeyContext context = Begin(EVP_PKEY_verify_init, key);
        // The width is checked on the signature as received, 256 bytes for RSA with 2048 bits and
        // 2 * 66 = 132 on P-521. For ECDSA the DER form would hide a wrong width, since numbers
        // lose their leading zeros there.
        std::size_t properSize = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
        Input encoded = signature;
        Output der{};
        if (padding.Kind == Scheme::Ecdsa)
        {
            properSize *= 2;
            WrapEcdsa(signature, &der);
            encoded = {der.Data, der.Size};
        }
        else
        {
            const bool pss = padding.Kind == Scheme::Pss;
            Check(EVP_PKEY_CTX_set_rsa_padding(context.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING));
            Check(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbyname(HashName(padding.HashId))));
            // The salt size applies to PSS alone, so it follows the choice of padding. Comparing
            // with 0 matters: a negative result would otherwise turn into true.
            Check(!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), static_cast<int>(padding.SaltSize)) > 0);
        }
        *valid = signature.Size == properSize &&
                 EVP_PKEY_verify(context.get(), encoded.Data, encoded.Size, digest.Data, digest.Size) == 1;
    });
}

STANDIN_CNG_API bool PeerEncrypt(Input publicKey, Padding padding, Input plaintext, Output* ciphertext)
{
    return Try([&] {
        const ssl::KeyContext context = Begin(EVP_PKEY_encrypt_init, ssl::Key(Decode(d2i_PUBKEY, publicKey)));
        std::vector<OSSL_PARAM> parameters;
        if (padding.Kind == Scheme::Oaep)
        {
            parameters = {Text(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, "oaep"),
                          Text(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, HashName(padding.HashId)),
                          Octets(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL, padding.Label)};
        }
        else
        {
            // With "none" OpenSSL adds nothing, so the plaintext must be as long as the modulus.
            parameters = {Text(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, padding.Kind == Scheme::Raw ? "none" : "pkcs1")};
        }
        parameters.push_back(OSSL_PARAM_construct_end());
        Check(EVP_PKEY_CTX_set_params(context.get(), parameters.data()));
        // Holds the room on entry to EVP_PKEY_encrypt and the bytes written afterwards.
        ciphertext->Size = sizeof ciphertext->Data;
        Check(EVP_PKEY_encrypt(context.get(), ciphertext->Data, &ciphertext->Size, Address(plaintext), plaintext.Size));
    });
}

STANDIN_CNG_API bool PeerMakeEcdhKey(std::uint32_t bits, Output* privateKey)
{
    return Try([&] {
        const std::string curve = CurveName(bits);
        Encode(i2d_PrivateKey, ssl::Key(Checked(EVP_EC_gen(curve.c_str()))).get(), privateKey);
    });
}

STANDIN_CNG_API bool PeerEcdhPublicBlob(Input privateKey, Output* publicBlob)
{
    return Try([&] {
        // The point goes where its first byte, which names the encoding, is overwritten by the end of the head.
        constexpr std::size_t kHeadSize = 8;
        const ssl::Key key(Decode(d2i_AutoPrivateKey, privateKey));
        std::size_t pointSize = 0;
        // The point is one form byte, x and y. Written from byte 7 on, it has x at byte 8, right
        // where the blob wants it.
        Check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, publicBlob->Data + kHeadSize - 1,
                                              sizeof publicBlob->Data - kHeadSize, &pointSize));
        const int bits = EVP_PKEY_get_bits(key.get());
        // Halving drops the form byte: on P-256, 65 / 2 = 32.
        const auto coordinateSize = static_cast<std::uint32_t>(pointSize / 2);
        std::memcpy(publicBlob->Data, bits == 256 ? "ECK1" : bits == 384 ? "ECK3" : "ECK5", 4);
        // Fills bytes 4 to 7 and so replaces the form byte; it must come after the point has been
        // written.
        std::memcpy(publicBlob->Data + 4, &coordinateSize, sizeof coordinateSize);
        publicBlob->Size = kHeadSize + 2 * coordinateSize;
    });
}

STANDIN_CNG_API bool PeerSharedSecret(Input privateKey, Input publicKey, Output* secret)
{
    return Try([&] {
        const ssl::KeyContext context = Begin(EVP_PKEY_derive_init, ssl::Key(Decode(d2i_AutoPrivateKey, privateKey)));
        // The peer can only be set after EVP_PKEY_derive_init, which Begin has run, and must be on
        // the same curve.
        Check(EVP_PKEY_derive_set_peer(context.get(), ssl::Key(Decode(d2i_PUBKEY, publicKey)).get()));
        // OpenSSL reads this as the room available and replaces it with the length of the secret.
        secret->Size = sizeof secret->Data;
        Check(EVP_PKEY_derive(context.get(), secret->Data, &secret->Size));
    });
}

} // namespace standin::peer
