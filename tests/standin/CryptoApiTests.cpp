// Under Wine these calls are Wine's own, so the same tests hold the Linux stand-in to a second opinion.

#include "tests/standin/CngFixture.h"

#include <wincrypt.h>

using namespace standin;

namespace
{

using CryptoApi = CngFixture;

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes Encode(LPCSTR type, const void* structure)
{
    BYTE* der = nullptr;
    DWORD size = 0;
    EXPECT_TRUE(CryptEncodeObjectEx(kEncodings, type, structure, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &size));
    Bytes copy(der, der + size);
    LocalFree(der);
    return copy;
}

// The public blob of a certificate's key.
Bytes ImportFromCertificate(const Bytes& der, auto exportKey)
{
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(kEncodings, der.data(), SizeOf(der));
    if (certificate == nullptr)
    {
        return {};
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_TRUE(CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &certificate->pCertInfo->SubjectPublicKeyInfo, 0,
                                            nullptr, &key));
    EXPECT_TRUE(CertFreeCertificateContext(certificate));
    Bytes blob = exportKey(key, BCRYPT_PUBLIC_KEY_BLOB);
    BCryptDestroyKey(key);
    return blob;
}

TEST_F(CryptoApi, EncodesAPublicKeyAsPem)
{
    BCRYPT_KEY_HANDLE key = ImportKnownRsaKey();
    Bytes rsaKey = Encode(CNG_RSA_PUBLIC_KEY_BLOB, Export(key).data());
    char oid[] = szOID_RSA_RSA;
    const CERT_PUBLIC_KEY_INFO info{{oid, {}}, {SizeOf(rsaKey), rsaKey.data(), 0}};
    const Bytes der = Encode(X509_PUBLIC_KEY_INFO, &info);

    // openssl pkey -in rsa.pem -pubout
    const std::string body = "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDYTEwxf/ot77pWutQICrG+OkhD\r\n"
                             "RFNl6QvVeCGCS8gcXiIA1217f7wAlvyDw2vbs8/ugAsOBHeri/bEZHKG1J+KJO12\r\n"
                             "UdblMSkORouLZt+ohJeKbIg8CGXKFTARdmFdsxze570HISRMUKcOl6OUUcedT2Zv\r\n"
                             "L5j72SyGpWSu0xEefQIDAQAB\r\n";
    DWORD length = 0;
    ASSERT_TRUE(CryptBinaryToStringW(der.data(), SizeOf(der), CRYPT_STRING_BASE64, nullptr, &length));
    EXPECT_EQ(length, body.size() + 1);
    std::wstring text(length, L'?');
    ASSERT_TRUE(CryptBinaryToStringW(der.data(), SizeOf(der), CRYPT_STRING_BASE64, text.data(), &length));
    EXPECT_EQ(length, body.size());
    EXPECT_EQ(text, std::wstring(body.begin(), body.end()) + L'\0');

    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(peer::PublicKey::FromPem(pem).GetDer(), der);
    EXPECT_THROW(peer::PublicKey::FromPem(body), std::runtime_error);
}

TEST_F(CryptoApi, DecodesBase64)
{
    EXPECT_EQ(peer::Base64(BytesOf("abcd")), "YWJjZA==");

    const std::pair<LPCWSTR, std::string_view> accepted[] = {
        {L"YWJj", "abc"}, {L"YWJjZA==", "abcd"}, {L"YWJj\r\n ZGU=\r\n", "abcde"}, {L"\r\n", ""}};
    for (const auto& [text, data] : accepted)
    {
        SCOPED_TRACE(data);
        DWORD size = 0;
        ASSERT_TRUE(CryptStringToBinaryW(text, 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
        Bytes bytes(size);
        ASSERT_TRUE(CryptStringToBinaryW(text, 0, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr, nullptr));
        EXPECT_EQ(bytes, BytesOf(data));
    }
    DWORD size = 0;
    EXPECT_FALSE(CryptStringToBinaryW(L"YW*j", 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(CryptoApi, ImportsTheKeyOfACertificate)
{
    for (const peer::Curve curve : {peer::Curve::P256, peer::Curve::P384, peer::Curve::P521})
    {
        SCOPED_TRACE(static_cast<int>(curve));
        const peer::EcdhKey other(curve);
        Bytes asEcdsa = other.GetPublicBlob();
        asEcdsa[2] = 'S';
        EXPECT_EQ(ImportFromCertificate(other.GetCertificate(), Export), asEcdsa);
    }
    const Bytes rsa = Export(ImportKnownRsaKey());
    EXPECT_EQ(ImportFromCertificate(peer::MakeCertificate(rsa, "Card"), Export), rsa);
    EXPECT_EQ(ImportFromCertificate(BytesOf("no certificate"), Export), Bytes());
}

TEST_F(CryptoApi, KnowsOnlyRegisteredProviders)
{
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextW(&context, nullptr, L"No such provider", PROV_RSA_FULL, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
}

} // namespace
