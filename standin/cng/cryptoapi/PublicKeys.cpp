// Public keys on their way between CNG and X.509.

#include "standin/cng/bcrypt/Handles.h"
#include "standin/cng/bcrypt/KeyBlob.h"
#include "standin/cng/cryptoapi/Call.h"

#include <cstring>

using namespace standin;
using namespace standin::cng;

namespace
{

// The PKCS #7 bit may be set or not, but the X.509 bit must be, and no other bit may be.
void RequireX509(DWORD encoding)
{
    Require((encoding & ~PKCS_7_ASN_ENCODING) == X509_ASN_ENCODING, ERROR_FILE_NOT_FOUND);
}

// Runs one of OpenSSL's i2d functions twice: with null to measure, then to write. Writing advances
// the pointer, so it gets a cursor of its own. A length of zero or less leaves the buffer empty
// and is refused.
template <class T>
Bytes ToDer(int (*encode)(const T*, BYTE**), const T* object)
{
    Bytes der(std::max(encode(object, nullptr), 0));
    BYTE* cursor = der.data();
    Require(!der.empty() && encode(object, &cursor) > 0, CRYPT_E_ASN1_ERROR);
    return der;
}

// Puts a universal tag and a length before the content. Only a sequence is marked as constructed;
// an empty NULL becomes the two bytes 05 00.
Bytes Wrap(int tag, ByteSpan content)
{
    const int size = static_cast<int>(content.size());
    const int constructed = tag == V_ASN1_SEQUENCE ? 1 : 0;
    Bytes der(ASN1_object_size(constructed, size, tag));
    BYTE* cursor = der.data();
    ASN1_put_object(&cursor, constructed, size, tag, V_ASN1_UNIVERSAL);
    // ASN1_put_object has moved the cursor past the header, to where the content belongs.
    std::ranges::copy(content, cursor);
    return der;
}

// Builds an X.509 SubjectPublicKeyInfo from the inside out: the algorithm's identifier and
// parameters in one sequence, the key in a bit string, and an outer sequence around both.
Bytes EncodeKeyInfo(const CERT_PUBLIC_KEY_INFO& info)
{
    // The 1 admits only the dotted numeric form. Other text gives null, which ToDer then refuses.
    const ssl::Owner<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(info.Algorithm.pszObjId, 1));
    const ByteSpan parameters(info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData);
    const Bytes algorithm =
        Join({ToDer(i2d_ASN1_OBJECT, oid.get()), parameters.empty() ? Wrap(V_ASN1_NULL, {}) : parameters});
    // The content of a bit string starts with the number of unused bits in its last byte.
    const BYTE unusedBits[] = {static_cast<BYTE>(info.PublicKey.cUnusedBits)};
    const Bytes key = Join({unusedBits, {info.PublicKey.pbData, info.PublicKey.cbData}});
    return Wrap(V_ASN1_SEQUENCE, Join({Wrap(V_ASN1_SEQUENCE, algorithm), Wrap(V_ASN1_BIT_STRING, key)}));
}

// An elliptic key is taken to be for ECDSA, as it is under Wine.
const Algorithm& FindAlgorithm(std::string_view sslName)
{
    const std::span algorithms = GetAlgorithms();
    const auto found = std::ranges::find_if(algorithms, [&](const Algorithm& algorithm) {
        return algorithm.SslName == sslName && algorithm.Kind != Family::Ecdh;
    });
    Require(found != algorithms.end(), NTE_BAD_ALGID);
    return *found;
}

Bytes EncodeRsaKey(const void* blob)
{
    BCRYPT_RSAKEY_BLOB head{};
    // Copied, since the caller's pointer may not be aligned for the structure.
    std::memcpy(&head, blob, sizeof head);
    RequireArgument(head.Magic == BCRYPT_RSAPUBLIC_MAGIC);
    // The call gives no size, so the length follows from the head: an exponent of 3 bytes and a
    // modulus of 256 add 259. The caller must supply that much.
    const ByteSpan whole(static_cast<const BYTE*>(blob), sizeof head + head.cbPublicExp + head.cbModulus);
    // i2d_PublicKey writes the bare RSA key, without the algorithm around it that EncodeKeyInfo
    // adds.
    return ToDer(i2d_PublicKey, ReadKeyBlob(FindAlgorithm("RSA"), whole, false).get());
}

// A certificate context and what it points to.
struct Certificate
{
    explicit Certificate(ByteSpan der)
    {
        const BYTE* cursor = der.data();
        const ssl::Certificate decoded(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        Require(decoded != nullptr, CRYPT_E_ASN1_BADTAG);

        int keySize = 0;
        X509_ALGOR* algorithm = nullptr;
        // Points the cursor at the key bytes inside the decoded certificate. They belong to it, so
        // they are copied before it is freed at the end of the constructor.
        X509_PUBKEY_get0_param(nullptr, &cursor, &keySize, &algorithm, X509_get_X509_PUBKEY(decoded.get()));
        Key.assign(cursor, cursor + keySize);
        OBJ_obj2txt(Oid, sizeof Oid, algorithm->algorithm, 1);
        if (algorithm->parameter != nullptr)
        {
            Parameters = ToDer(i2d_ASN1_TYPE, algorithm->parameter);
        }
        // Filled in last, because it points into Oid, Parameters and Key, whose storage must not
        // move afterwards. The rest of Info stays zero.
        Info.SubjectPublicKeyInfo = {{Oid, {static_cast<DWORD>(Parameters.size()), Parameters.data()}},
                                     {static_cast<DWORD>(Key.size()), Key.data(), 0}};
    }

    // The pointers in a copy would still lead into the object it was copied from.
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    char Oid[128] = {};
    Bytes Parameters;
    Bytes Key;
    CERT_INFO Info{};
    // The address of this member is what the caller holds, and also the key in the table.
    const CERT_CONTEXT Context{&Info};
};

auto& Certificates()
{
    return GetTable<PCCERT_CONTEXT, Certificate>(counters.CryptoApiHandles, ERROR_INVALID_PARAMETER);
}

} // namespace

BOOL CryptEncodeObjectEx(DWORD encoding, LPCSTR type, const void* structure, DWORD flags, CRYPT_ENCODE_PARA* allocator,
                         void* out, DWORD* size)
{
    return RunCryptoApiCall([&] {
        RequireX509(encoding);
        // These types are small numbers cast to pointers, so the pointers themselves are compared
        // and no text is read.
        Require(type == X509_PUBLIC_KEY_INFO || type == CNG_RSA_PUBLIC_KEY_BLOB, ERROR_FILE_NOT_FOUND);
        RequireArgument(structure != nullptr && flags == CRYPT_ENCODE_ALLOC_FLAG && allocator == nullptr &&
                        out != nullptr && size != nullptr);
        const Bytes der = type == X509_PUBLIC_KEY_INFO
                              ? EncodeKeyInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(structure))
                              : EncodeRsaKey(structure);
        // The caller receives this block and has to release it with LocalFree.
        void* memory = LocalAlloc(LMEM_FIXED, der.size());
        Require(memory != nullptr, ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(memory, der.data(), der.size());
        // With the allocating flag, out is the address of the caller's pointer, so the pointer is
        // stored there and not the data.
        std::memcpy(out, &memory, sizeof memory);
        *size = static_cast<DWORD>(der.size());
    });
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD size)
{
    PCCERT_CONTEXT context = nullptr;
    // The result can be dropped: on a refusal the context stays null and the last error is set.
    RunCryptoApiCall([&] {
        RequireX509(encoding);
        RequireArgument(der != nullptr);
        // Made in place on the heap, as the object points into itself and its address becomes the
        // handle.
        const auto certificate = std::make_shared<Certificate>(ByteSpan(der, size));
        context = Certificates().Add(&certificate->Context, certificate);
    });
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate)
{
    // Null counts as freed and leaves the last error alone.
    return certificate == nullptr ? TRUE : RunCryptoApiCall([&] { Certificates().Remove(certificate); });
}

BOOL CryptImportPublicKeyInfoEx2(DWORD encoding, CERT_PUBLIC_KEY_INFO* info, DWORD flags, void* reserved,
                                 BCRYPT_KEY_HANDLE* key)
{
    return RunCryptoApiCall([&] {
        RequireX509(encoding);
        RequireArgument(info != nullptr && flags == 0 && reserved == nullptr && key != nullptr);
        // Goes through DER so that OpenSSL's one parser deals with RSA and elliptic keys alike.
        const Bytes der = EncodeKeyInfo(*info);
        const BYTE* cursor = der.data();
        const ssl::Key decoded(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
        Require(decoded != nullptr, NTE_BAD_KEY);

        char curve[64] = {};
        // An RSA key has no group name, so its type name is looked up instead.
        const bool hasCurve = EVP_PKEY_get_group_name(decoded.get(), curve, sizeof curve, nullptr) > 0;
        const Algorithm& algorithm = FindAlgorithm(hasCurve ? curve : EVP_PKEY_get0_type_name(decoded.get()));
        Bytes blob = WriteKeyBlob(algorithm, decoded.get(), false);
        const NTSTATUS status =
            BCryptImportKeyPair(reinterpret_cast<BCRYPT_ALG_HANDLE>(algorithm.FixedHandle), nullptr,
                                BCRYPT_PUBLIC_KEY_BLOB, key, blob.data(), static_cast<ULONG>(blob.size()), 0);
        // A failing status becomes the last error unchanged.
        Require(status == STATUS_SUCCESS, status);
    });
}
