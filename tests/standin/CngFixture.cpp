#include "tests/standin/CngFixture.h"

#include <algorithm>

void CngFixture::TearDown()
{
    std::ranges::for_each(Secrets, BCryptDestroySecret);
    std::ranges::for_each(Keys, BCryptDestroyKey);
    std::ranges::for_each(Providers, [](BCRYPT_ALG_HANDLE provider) { BCryptCloseAlgorithmProvider(provider, 0); });

    const standin::CngCounts counts = standin::GetCngCounts();
    EXPECT_EQ(counts.Providers, 0U);
    EXPECT_EQ(counts.Keys, 0U);
    EXPECT_EQ(counts.Secrets, 0U);
    EXPECT_EQ(counts.CryptoApiHandles, 0U);
}

BCRYPT_ALG_HANDLE CngFixture::Open(LPCWSTR algorithm)
{
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&Providers.emplace_back(), algorithm, MS_PRIMITIVE_PROVIDER, 0),
              STATUS_SUCCESS);
    return Providers.back();
}

BCRYPT_KEY_HANDLE CngFixture::Generate(LPCWSTR algorithm, ULONG bits)
{
    EXPECT_EQ(BCryptGenerateKeyPair(Open(algorithm), &Keys.emplace_back(), bits, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptFinalizeKeyPair(Keys.back(), 0), STATUS_SUCCESS);
    return Keys.back();
}

BCRYPT_KEY_HANDLE CngFixture::Import(LPCWSTR algorithm, LPCWSTR blobType, Bytes blob)
{
    EXPECT_EQ(
        BCryptImportKeyPair(Open(algorithm), nullptr, blobType, &Keys.emplace_back(), blob.data(), SizeOf(blob), 0),
        STATUS_SUCCESS);
    return Keys.back();
}

BCRYPT_SECRET_HANDLE CngFixture::Agree(BCRYPT_KEY_HANDLE own, BCRYPT_KEY_HANDLE other)
{
    EXPECT_EQ(BCryptSecretAgreement(own, other, &Secrets.emplace_back(), 0), STATUS_SUCCESS);
    return Secrets.back();
}

// openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
BCRYPT_KEY_HANDLE CngFixture::ImportKnownRsaKey()
{
    return Import(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPRIVATE_BLOB,
                  FromHex("525341320004000003000000800000004000000040000000"
                          "010001"
                          "d84c4c317ffa2defba56bad4080ab1be3a4843445365e90bd57821824bc81c5e"
                          "2200d76d7b7fbc0096fc83c36bdbb3cfee800b0e0477ab8bf6c4647286d49f8a"
                          "24ed7651d6e531290e468b8b66dfa884978a6c883c0865ca15301176615db31c"
                          "dee7bd0721244c50a70e97a39451c79d4f666f2f98fbd92c86a564aed3111e7d"
                          "f9929f6c7687f19c7fe734202bdd653a23c21c58976c083c29d94f06b0f12dd3"
                          "13d389355ad5b90ea349e8be3c755aeb3e0dafd528c22c98ae3038cf221c60d5"
                          "ddde4d5bd1ca1c1e7634f2dd741c984ca1a7dcd80afd02ef7a10f856bf63c03a"
                          "c270e9501a89752eef3a5f42c2ebfe6f5a7fe63d96b64b12d16bdac3460e5b09"));
}

Bytes CngFixture::Export(BCRYPT_KEY_HANDLE key, LPCWSTR blobType)
{
    return ReadSized([&](BYTE* out, ULONG room, ULONG* size) {
        return BCryptExportKey(key, nullptr, blobType, out, room, size, 0);
    });
}

standin::peer::PublicKey CngFixture::Certify(BCRYPT_KEY_HANDLE key)
{
    return standin::peer::PublicKey::FromCertificate(standin::peer::MakeCertificate(Export(key), "Card"));
}
