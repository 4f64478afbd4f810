// Results worked out with the openssl command, so that the driver and the stand-ins cannot be wrong in the same way.
// The keys were made for this file and protect nothing.

#include "tests/crypto/CryptoFixture.h"

using namespace standin;

namespace
{

Bytes BlobHead(std::initializer_list<std::uint32_t> words)
{
    Bytes head;
    for (const std::uint32_t word : words)
    {
        wire::AppendNumber(head, word, sizeof word);
    }
    return head;
}

// rsa.pem
constexpr char kModulus[] = "dd2e946393bfd8a0138da876f2bb77fdf390fff6d60438510d8621022d026b2d"
                            "f2e16823accf1736fd76106b0e8542fb4f8812b7bca3b0604e3cf6e31510e48b"
                            "734544b0197bb6f8c984231c3e4b46964eafa0ec1f9caaedf72ae9020116c90a"
                            "e1511dedb13389a29a8d57a5a5d7527a101b7eef0b2e87436e81a5e229d282f7";
constexpr char kPrime1[] = "f42a64fcaa4a31011d6024d574cc58b10df5d786b35b6cfbdc6d332a23ceebb9"
                           "b06d1321c73b5c379c34bf6a82c449e98f0b016fba52481e6a8046a37506c225";
constexpr char kPrime2[] = "e7e7010efd15d7aa8a319985ed3513b98fa14ab050be9eacdc9bba16856a689b"
                           "6d23abede1f8b950959137b2887e63d666e3d4722fbe66b16e427d25d41bafeb";

// printf 'known answer' | openssl dgst -sha256 -binary
constexpr char kDigest[] = "20e18dd9752c4dd88526af94b8865bc2df5c78b743102279a8ebad9a4fd0327c";

// printf 'known answer' | openssl dgst -sha256 -sign rsa.pem
constexpr char kSignature[] = "6d0c7d21afcb5de7ac8829acbd887a657784a821d6cca1c8f1f83a44c5b31413"
                              "2b680070011400c629c39e169a0ff0306ac5a7cf8b958d0a814adccd657fb2d3"
                              "9e2906ace4d043110f61c86a69878dc033b8e6f5556df12a475a06e35cd1c32d"
                              "b86aefdd75799856f5b0c7e3d929bcdb68b689f906009e1e6ecaf906b6661a8d";

// printf 'known answer' | openssl pkeyutl -encrypt -inkey rsa.pem
constexpr char kCiphertext[] = "81357e7efae6b93103cd0f743dc31834daf20185ff3836c95684bda50d0f9426"
                               "af264173f7f650febf8dce895da60e43e4941e1b8f607bbb74be94582b8901b6"
                               "ba4a6e7b220b2fcf5e92a9c4b6366a3e37f798e45f8d1f55e01039073f675c5f"
                               "2a16b087402188072e0230399fb861142324440443bc6d535739ba25cc3e3c80";

// card.pem and peer.pem, on P-256
constexpr char kCardPoint[] = "b38d4d9943f59393b1b404848da5a68ddc7ee4a108bffac3a0bb74a304416618"
                              "567b79acb2637b1c90be104df3eb735f934ace3f9461dc1a9ed0c8523536912a";
constexpr char kCardScalar[] = "0cd9f63eff0c43f7584b11ca657ab01b2c6553a7bc830981ed8a839052a28242";
constexpr char kPeerPoint[] = "40cd58390d88396bffbbaa458a3563593346bd81defb01944d5854c3bde8214b"
                              "35f72001372aa9fe5c8db1ed8597678b89f1a8abbd71195a8a5e8972926549c4";

using KnownAnswer = CryptoFixture;

TEST_F(KnownAnswer, RsaIsLittleEndianUnlessTheKspIsToldOtherwise)
{
    const Bytes blob = BlobHead({BCRYPT_RSAPRIVATE_MAGIC, 1024, 3, 128, 64, 64}) + FromHex("010001") +
                       FromHex(kModulus) + FromHex(kPrime1) + FromHex(kPrime2);
    Registry.Set(L"EnableCspOverwriteForCspRequests", 1);
    StartWith(Family::Both, 3, {.Keys = {ImportKey(kLogon, AT_KEYEXCHANGE, blob)}});

    for (const std::uint32_t flags : {0U, wire::kBigEndianData, wire::kWantsCsp})
    {
        SCOPED_TRACE(flags);
        const auto inOrder = [flags](const Bytes& number) {
            return flags == wire::kBigEndianData ? number : Reversed(number);
        };
        wire::KeyRequest key = Key();
        key.Flags = flags;
        const Bytes padding = wire::Pkcs1Padding(wire::kSha256);

        EXPECT_EQ(Server.Call(wire::SignHash{key, wire::kSha256, FromHex(kDigest), padding}).Data,
                  inOrder(FromHex(kSignature)));
        EXPECT_EQ(Server.Call(wire::DecryptKey{key, 0, 0, inOrder(FromHex(kCiphertext)), padding}).Data,
                  BytesOf("known answer"));
    }
}

// openssl pkeyutl -derive -inkey card.pem -peerkey peer.pem -out z
// Z is the content of that file in hexadecimal, and m is a file with "before", z and "after".
TEST_F(KnownAnswer, EachDerivationFunction)
{
    const Bytes blob = BlobHead({BCRYPT_ECDH_PRIVATE_P256_MAGIC, 32}) + FromHex(kCardPoint) + FromHex(kCardScalar);
    StartWith(Family::Ksp, 3, {.Keys = {ImportKey(kLogon, 0, blob)}});
    const auto agreed = Server.Call(wire::CreateSecretAgreement{
        Key(0), wire::kBlobForm, BlobHead({BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32}) + FromHex(kPeerPoint)});
    ASSERT_THAT(agreed, Succeeds());

    const auto derive = [&](std::uint32_t function, std::vector<wire::KdfParameter> parameters,
                            std::uint32_t flags = 0) {
        wire::DeriveKey request{Key(0), agreed.Secret, function, std::move(parameters)};
        request.Key.Flags = flags;
        return Server.Call(request).Data;
    };
    const wire::KdfParameter sha256 = wire::HashParameter(wire::kSha256);
    const wire::KdfParameter before = {wire::kSecretPrepend, BytesOf("before")};
    const wire::KdfParameter after = {wire::kSecretAppend, BytesOf("after")};

    // openssl dgst -sha256 m
    EXPECT_EQ(derive(wire::kKdfHash, {sha256, before, after}),
              FromHex("e09fef2ba507ce5b02b85dd44114dd319bf71eca0678d89be2b8b8e3e91f1491"));

    // openssl dgst -sha256 -hmac 'test key' m
    EXPECT_EQ(derive(wire::kKdfHmac, {sha256, before, after, {wire::kHmacKey, BytesOf("test key")}}),
              FromHex("547511d2fc24d3c36b0198589d8b4a4b3add9ca9d35e14631d040733c1ebe4e8"));

    // openssl dgst -sha256 -mac HMAC -macopt hexkey:$Z m
    EXPECT_EQ(derive(wire::kKdfHmac, {sha256, before, after}, wire::kSecretIsHmacKey),
              FromHex("8df20d2761245a26e1f48058e02147ec1d88c17c8d28e14ca115627062008f77"));

    // openssl kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:$Z -kdfopt seed:'master secret'
    //     -kdfopt seed:(64 times s) TLS1-PRF
    EXPECT_EQ(
        derive(wire::kKdfTlsPrf, {{wire::kTlsPrfLabel, BytesOf("master secret")}, {wire::kTlsPrfSeed, Bytes(64, 's')}}),
        FromHex("82959fdc7f27b158943a5eea11a23acb7e01eb0b274803590c6b6222055cc2f5"
                "0e8bec1d7fcb955cfc676664670488d1"));

    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:$Z -kdfopt info:algUVpubpriv SSKDF
    EXPECT_EQ(derive(wire::kKdfConcat, {{wire::kAlgorithmId, BytesOf("alg")},
                                        {wire::kPartyUInfo, BytesOf("U")},
                                        {wire::kPartyVInfo, BytesOf("V")},
                                        {wire::kSuppPubInfo, BytesOf("pub")},
                                        {wire::kSuppPrivInfo, BytesOf("priv")}}),
              FromHex("30d2f9e3028fb941f1483f0bece98d3260708a8333c1dc7caed386723405d7de"));
}

} // namespace
