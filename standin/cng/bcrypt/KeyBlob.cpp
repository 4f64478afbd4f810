/*
 * Converts between CNG key blobs and OpenSSL keys. Reading takes a header and then numbers off the
 * blob in a fixed order, gathers them in a KeyBuilder and has OpenSSL build the key; writing
 * fetches the numbers from the key and joins them behind a header. Malformed blobs are refused
 * with the default status, invalid parameter.
 */
#include "standin/cng/bcrypt/KeyBlob.h"

#include <openssl/core_names.h>

#include <cstring>

namespace standin::cng
{
namespace
{

// OpenSSL expects the point as 04, X, Y, while the blob has just X and Y.
constexpr BYTE kUncompressedPoint[] = {4};

class BlobReader
{
public:
    explicit BlobReader(ByteSpan blob) : Rest(blob) {}

    ByteSpan Take(std::size_t size)
    {
        Require(size <= Rest.size());
        const ByteSpan taken = Rest.first(size);
        Rest = Rest.subspan(size);
        return taken;
    }

    template <class Head>
    Head TakeHead()
    {
        Head head{};
        // Copied out because the caller's blob may not be aligned for the struct.
        std::memcpy(&head, Take(sizeof head).data(), sizeof head);
        return head;
    }

    ssl::Number TakeNumber(ULONG size)
    {
        // An empty number would read as zero, so a missing field is refused here.
        Require(size > 0);
        return ssl::Number(BN_bin2bn(Take(size).data(), static_cast<int>(size), nullptr));
    }

    void RequireEnd() const { Require(Rest.empty()); }

private:
    ByteSpan Rest;
};

// Collects the values of a key, which OpenSSL reads only when the key is built.
class KeyBuilder
{
public:
    OSSL_PARAM_BLD* Get() const { return Builder.get(); }

    // The returned pointer stays good when the vector grows, since only the owners move and not
    // the BIGNUMs. A null number, such as an inverse that does not exist, is refused here.
    const BIGNUM* Add(const char* name, ssl::Number number)
    {
        Require(number != nullptr && OSSL_PARAM_BLD_push_BN(Get(), name, number.get()) > 0);
        return Numbers.emplace_back(std::move(number)).get();
    }

    ssl::Key Build(const char* type, bool isPrivate) const
    {
        const ssl::Parameters parameters(OSSL_PARAM_BLD_to_param(Get()));
        const ssl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
        const int selection = isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
        EVP_PKEY* key = nullptr;
        Require(EVP_PKEY_fromdata_init(context.get()) > 0 &&
                EVP_PKEY_fromdata(context.get(), &key, selection, parameters.get()) > 0);
        return ssl::Key(key);
    }

private:
    ssl::ParameterBuilder Builder{OSSL_PARAM_BLD_new()};
    std::vector<ssl::Number> Numbers;
};

// The blob has only the primes; OpenSSL wants all that follows from them.
void AddRsaPrivateValues(KeyBuilder& key, const BIGNUM* e, const BIGNUM* p, const BIGNUM* q)
{
    const ssl::Owner<BN_CTX, BN_CTX_free> scratch(BN_CTX_new());
    const auto invert = [&](const BIGNUM* number, const BIGNUM* modulus) {
        return ssl::Number(BN_mod_inverse(nullptr, number, modulus, scratch.get()));
    };
    const ssl::Number pLessOne(BN_dup(p));
    const ssl::Number qLessOne(BN_dup(q));
    const ssl::Number totient(BN_new());
    Require(BN_sub_word(pLessOne.get(), 1) > 0 && BN_sub_word(qLessOne.get(), 1) > 0 &&
            BN_mul(totient.get(), pLessOne.get(), qLessOne.get(), scratch.get()) > 0);

    // With p = 5, q = 11 and e = 3 the totient is 40 and d is 27, as 81 modulo 40 is 1. The
    // exponents are 3 modulo 4 and 7 modulo 10, and the coefficient is 1, the inverse of 11 modulo
    // 5.
    key.Add(OSSL_PKEY_PARAM_RSA_D, invert(e, totient.get()));
    key.Add(OSSL_PKEY_PARAM_RSA_EXPONENT1, invert(e, pLessOne.get()));
    key.Add(OSSL_PKEY_PARAM_RSA_EXPONENT2, invert(e, qLessOne.get()));
    key.Add(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, invert(q, p));
}

ssl::Key ReadRsa(BlobReader in, ULONG magic, bool isPrivate)
{
    const auto head = in.TakeHead<BCRYPT_RSAKEY_BLOB>();
    // Ties the two lengths together, so 2048 bits go with a modulus of 256 bytes and nothing else.
    Require(head.Magic == magic && BytesOfBits(head.BitLength) == head.cbModulus);

    KeyBuilder key;
    // The numbers are taken in the order e, n, p, q, the same in which WriteRsa joins them.
    const BIGNUM* e = key.Add(OSSL_PKEY_PARAM_RSA_E, in.TakeNumber(head.cbPublicExp));
    key.Add(OSSL_PKEY_PARAM_RSA_N, in.TakeNumber(head.cbModulus));
    if (isPrivate)
    {
        const BIGNUM* p = key.Add(OSSL_PKEY_PARAM_RSA_FACTOR1, in.TakeNumber(head.cbPrime1));
        const BIGNUM* q = key.Add(OSSL_PKEY_PARAM_RSA_FACTOR2, in.TakeNumber(head.cbPrime2));
        AddRsaPrivateValues(key, e, p, q);
    }
    // Anything left over means that the lengths in the header do not describe the blob.
    in.RequireEnd();
    return key.Build("RSA", isPrivate);
}

// OpenSSL refuses a point that is not on the curve.
ssl::Key ReadEcc(BlobReader in, ULONG magic, bool isPrivate, const Algorithm& curve)
{
    const auto head = in.TakeHead<BCRYPT_ECCKEY_BLOB>();
    Require(head.dwMagic == magic && head.cbKey == BytesOfBits(curve.CurveBits));

    KeyBuilder key;
    // A named variable, because the builder keeps only a pointer to these bytes until Build has
    // run. For P-256 there are 65: the tag and two coordinates of 32.
    const Bytes point = Join({kUncompressedPoint, in.Take(2 * head.cbKey)});
    Require(OSSL_PARAM_BLD_push_utf8_string(key.Get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.SslName, 0) > 0 &&
            OSSL_PARAM_BLD_push_octet_string(key.Get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) > 0);
    if (isPrivate)
    {
        key.Add(OSSL_PKEY_PARAM_PRIV_KEY, in.TakeNumber(head.cbKey));
    }
    in.RequireEnd();
    return key.Build("EC", isPrivate);
}

// In the given number of bytes, or in as few as will do.
Bytes GetNumber(const EVP_PKEY* key, const char* name, ULONG size = 0)
{
    // Null makes OpenSSL allocate the number, which the owner below then frees.
    BIGNUM* value = nullptr;
    Require(EVP_PKEY_get_bn_param(key, name, &value) > 0, STATUS_UNSUCCESSFUL);
    const ssl::Number number(value);
    return ToBigEndian(value, size != 0 ? size : BN_num_bytes(value));
}

Bytes WriteRsa(const EVP_PKEY* key, ULONG magic, ULONG bits, bool withPrivate)
{
    const Bytes e = GetNumber(key, OSSL_PKEY_PARAM_RSA_E);
    const Bytes n = GetNumber(key, OSSL_PKEY_PARAM_RSA_N);
    // Left empty for a public blob, which makes both prime lengths in the header 0.
    const Bytes p = withPrivate ? GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1) : Bytes();
    const Bytes q = withPrivate ? GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2) : Bytes();
    const BCRYPT_RSAKEY_BLOB head{magic, bits, SizeOf(e), SizeOf(n), SizeOf(p), SizeOf(q)};
    return Join({ReadBuffer(&head, sizeof head), e, n, p, q});
}

Bytes WriteEcc(const EVP_PKEY* key, ULONG magic, ULONG bits, bool withPrivate)
{
    const BCRYPT_ECCKEY_BLOB head{magic, BytesOfBits(bits)};
    // Padded to cbKey, because the reader splits the fields by that length alone; a coordinate
    // with a leading zero byte would otherwise shift the rest.
    return Join({ReadBuffer(&head, sizeof head), GetNumber(key, OSSL_PKEY_PARAM_EC_PUB_X, head.cbKey),
                 GetNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y, head.cbKey),
                 withPrivate ? GetNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, head.cbKey) : Bytes()});
}

} // namespace

ssl::Key ReadKeyBlob(const Algorithm& algorithm, ByteSpan blob, bool isPrivate)
{
    // A private blob given as a public one, or the reverse, fails on this magic.
    const ULONG magic = isPrivate ? algorithm.PrivateMagic : algorithm.PublicMagic;
    const BlobReader in(blob);
    return algorithm.Kind == Family::Rsa ? ReadRsa(in, magic, isPrivate) : ReadEcc(in, magic, isPrivate, algorithm);
}

Bytes WriteKeyBlob(const Algorithm& algorithm, const EVP_PKEY* key, bool withPrivate)
{
    const ULONG magic = withPrivate ? algorithm.PrivateMagic : algorithm.PublicMagic;
    const auto write = algorithm.Kind == Family::Rsa ? WriteRsa : WriteEcc;
    return write(key, magic, EVP_PKEY_get_bits(key), withPrivate);
}

Bytes ToBigEndian(const BIGNUM* number, std::size_t size)
{
    Bytes bytes(size);
    // Pads with zeros in front, so 0x0102 in 4 bytes is 00 00 01 02, and fails if the number needs
    // more than size.
    Require(BN_bn2binpad(number, bytes.data(), static_cast<int>(size)) >= 0, STATUS_UNSUCCESSFUL);
    return bytes;
}

} // namespace standin::cng
