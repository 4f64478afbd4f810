#include "tests/standin/CngFixture.h"

#include <thread>

using namespace standin;

namespace
{

using Parameters = std::vector<BCryptBuffer>;

// printf abc | openssl dgst -sha256
Bytes AbcDigest()
{
    return FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Two P-256 keys from openssl genpkey: the private blob of a.pem, and the public one of b.pem.
constexpr std::string_view kOwnEcdhBlob = "45434b3220000000"
                                          "ea6c573a8a3f67fa86ecaae23463303c145bff8c4120728b46ddb1078b0e254c"
                                          "81cf33d97ef05a18e8447bb8e06912eb7eee018a79e0a69c4f6e4ca1e5091c69"
                                          "867c9536e914272ce4be9a46e1958263f62370b1bfcfb8e3de86628dc8d6c66b";
constexpr std::string_view kOtherEcdhBlob = "45434b3120000000"
                                            "e42a559dea588fd1e1b9198e574885c2ef433df4604970a03d9c8759cbcc396b"
                                            "f53eb14ac66ac2266c67d1546bff2e62cbc022379a1e8624390c0bb873b0c144";

// openssl pkeyutl -derive -inkey a.pem -peerkey b.pub -out z
constexpr std::string_view kSecret = "98f018fd5a62cbbf5fa8bd4e897c1a93c5d70d98d8d16f03a86a96a20cb91075";

constexpr std::string_view kSeed = "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss";

BCryptBuffer Text(ULONG type, std::string_view text)
{
    return {static_cast<ULONG>(text.size()), type, const_cast<char*>(text.data())};
}

BCryptBuffer HashName(std::wstring_view name, std::size_t terminators = 1)
{
    return {static_cast<ULONG>((name.size() + terminators) * sizeof(wchar_t)), KDF_HASH_ALGORITHM,
            const_cast<wchar_t*>(name.data())};
}

auto Deriving(BCRYPT_SECRET_HANDLE secret, LPCWSTR function, Parameters parameters = {}, ULONG flags = 0)
{
    return [=](BYTE* out, ULONG room, ULONG* size) mutable {
        BCryptBufferDesc list{BCRYPTBUFFER_VERSION, static_cast<ULONG>(parameters.size()), parameters.data()};
        return BCryptDeriveKey(secret, function, parameters.empty() ? nullptr : &list, out, room, size, flags);
    };
}

auto Signing(BCRYPT_KEY_HANDLE key, void* padding, ULONG flags, Bytes digest = AbcDigest())
{
    return [=](BYTE* out, ULONG room, ULONG* size) mutable {
        return BCryptSignHash(key, padding, digest.data(), SizeOf(digest), out, room, size, flags);
    };
}

auto Decrypting(BCRYPT_KEY_HANDLE key, void* padding, ULONG flags, Bytes input)
{
    return [=](BYTE* out, ULONG room, ULONG* size) mutable {
        return BCryptDecrypt(key, input.data(), SizeOf(input), padding, nullptr, 0, out, room, size, flags);
    };
}

NTSTATUS StatusOf(auto call, ULONG room = 256)
{
    Bytes out(room);
    return call(out.data(), room, &room);
}

class BCrypt : public CngFixture
{
protected:
    BCRYPT_SECRET_HANDLE AgreeOnKnownSecret()
    {
        return Agree(Import(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECCPRIVATE_BLOB, FromHex(kOwnEcdhBlob)),
                     Import(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_PUBLIC_KEY_BLOB, FromHex(kOtherEcdhBlob)));
    }
};

TEST_F(BCrypt, DerivesKnownAnswers)
{
    BCRYPT_SECRET_HANDLE secret = AgreeOnKnownSecret();
    const Bytes z = FromHex(kSecret);
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_RAW_SECRET)), Bytes(z.rbegin(), z.rend()));

    // openssl dgst -sha1 z
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_HASH)), FromHex("aff5b4f43af68c636ad08b8dd052b33b16dfaf2a"));

    // (printf onetwo; cat z; printf three) > m; openssl dgst -sha256 m
    const auto surrounded = [](Parameters more) {
        more.insert(more.end(), {Text(KDF_SECRET_PREPEND, "one"), Text(KDF_SECRET_APPEND, "three"),
                                 Text(KDF_SECRET_PREPEND, "two")});
        return more;
    };
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_HASH, surrounded({HashName(L"SHA256")}))),
              FromHex("58dc7d9dbbf3f6155cf830bee24c8f0d5c7a7f66b34cd38c8972eec1d78af3aa"));

    // openssl dgst -sha384 -hmac key m
    EXPECT_EQ(
        ReadSized(Deriving(secret, BCRYPT_KDF_HMAC, surrounded({HashName(L"SHA384"), Text(KDF_HMAC_KEY, "key")}))),
        FromHex("96d2c1a8b6daa8f2bad3bdcbdb44682c718166515d1783231acc2fe218b06f8bbcb2071abc6ededacc78ad3f573a2e94"));

    // openssl mac -digest SHA256 -macopt hexkey:$Z -in m HMAC
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_HMAC, surrounded({HashName(L"SHA256")}),
                                 KDF_USE_SECRET_AS_HMAC_KEY_FLAG)),
              FromHex("49310d8192797e2bc9674d12a704eadc1f13a4687653304798c2c7ebf95efa56"));

    // openssl kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:$Z -kdfopt seed:label$SEED TLS1-PRF
    const Bytes master =
        FromHex("4c1632c4f792c4c6b15755e020992861db930d6a064b8083044bf876d92133a0ca3c44ed5deeb7ea5949ea600472c79c");
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_TLS_PRF,
                                 {Text(KDF_TLS_PRF_SEED, kSeed), Text(KDF_TLS_PRF_LABEL, "label")})),
              master);
    EXPECT_EQ(peer::TlsPrf(z, BytesOf("label"), BytesOf(kSeed)), master);

    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:$Z -kdfopt info:alguvpubpriv SSKDF
    EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_SP80056A_CONCAT,
                                 {Text(KDF_SUPPPRIVINFO, "priv"), Text(KDF_SUPPPUBINFO, "pub"),
                                  Text(KDF_PARTYVINFO, "v"), Text(KDF_PARTYUINFO, "u"), Text(KDF_ALGORITHMID, "alg")})),
              FromHex("3ab48c56c29b249145ed418cc9d087ebdb7f94ce37abae19e45a465f31cd0aa8"));
}

TEST_F(BCrypt, RefusesIncompleteDerivations)
{
    const struct
    {
        const char* Fault;
        LPCWSTR Function;
        Parameters Given;
        NTSTATUS Status;
    } cases[] = {
        {"unknown function", L"<unknown>", {}, STATUS_NOT_SUPPORTED},
        {"unknown hash", BCRYPT_KDF_HASH, {HashName(L"RSA")}, STATUS_NOT_SUPPORTED},
        {"unterminated hash", BCRYPT_KDF_HASH, {HashName(L"SHA1", 0)}, STATUS_INVALID_PARAMETER},
        {"no label", BCRYPT_KDF_TLS_PRF, {Text(KDF_TLS_PRF_SEED, kSeed)}, STATUS_INVALID_PARAMETER},
        {"short seed",
         BCRYPT_KDF_TLS_PRF,
         {Text(KDF_TLS_PRF_LABEL, "label"), Text(KDF_TLS_PRF_SEED, "seed")},
         STATUS_INVALID_PARAMETER},
        {"no parties", BCRYPT_KDF_SP80056A_CONCAT, {Text(KDF_ALGORITHMID, "alg")}, STATUS_INVALID_PARAMETER},
    };
    BCRYPT_SECRET_HANDLE secret = AgreeOnKnownSecret();
    for (const auto& test : cases)
    {
        EXPECT_EQ(StatusOf(Deriving(secret, test.Function, test.Given)), test.Status) << test.Fault;
    }
}

TEST_F(BCrypt, AgreesAndSignsOnEveryCurve)
{
    const struct
    {
        peer::Curve Curve;
        LPCWSTR Ecdh;
        LPCWSTR Ecdsa;
        peer::Hash ConcatHash;
    } curves[] = {
        {peer::Curve::P256, BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM, peer::Hash::Sha256},
        {peer::Curve::P384, BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_ECDSA_P384_ALGORITHM, peer::Hash::Sha384},
        {peer::Curve::P521, BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_ECDSA_P521_ALGORITHM, peer::Hash::Sha512},
    };
    for (const auto& curve : curves)
    {
        const auto bits = static_cast<ULONG>(curve.Curve);
        SCOPED_TRACE(bits);
        const peer::EcdhKey other(curve.Curve);
        BCRYPT_KEY_HANDLE own = Generate(curve.Ecdh, bits);
        BCRYPT_SECRET_HANDLE secret = Agree(own, Import(curve.Ecdh, BCRYPT_PUBLIC_KEY_BLOB, other.GetPublicBlob()));
        const Bytes z = other.SharedSecret(Certify(own));
        EXPECT_EQ(ReadSized(Deriving(secret, BCRYPT_KDF_HMAC)), peer::Hmac(peer::Hash::Sha1, {}, z));
        EXPECT_EQ(
            ReadSized(Deriving(secret, BCRYPT_KDF_SP80056A_CONCAT,
                               {Text(KDF_ALGORITHMID, "a"), Text(KDF_PARTYUINFO, ""), Text(KDF_PARTYVINFO, "v")})),
            peer::ConcatKdf(curve.ConcatHash, z, BytesOf("av")));

        BCRYPT_KEY_HANDLE signer = Generate(curve.Ecdsa, bits);
        BCRYPT_KEY_HANDLE copy = Import(curve.Ecdsa, BCRYPT_PRIVATE_KEY_BLOB, Export(signer, BCRYPT_ECCPRIVATE_BLOB));
        const Bytes signature = ReadSized(Signing(copy, nullptr, 0));
        EXPECT_TRUE(Certify(signer).VerifyEcdsa(AbcDigest(), signature));
        EXPECT_FALSE(Certify(own).VerifyEcdsa(AbcDigest(), signature));
    }
}

TEST_F(BCrypt, SignsKnownAnswers)
{
    BCRYPT_KEY_HANDLE key = ImportKnownRsaKey();

    // printf abc | openssl dgst -sha256 -sign rsa.pem
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    const Bytes signature = FromHex("3b48f32770fdcc4aaf642ac8641eeb4f761024252c0e8bc08ccfd15c46b7dbdc"
                                    "51c1a8e64b723cfddcdd964aa9b8637fc9fd2df382a5e1187c76fffd017f32c6"
                                    "88db9127704f8902ef5768e0510d0af34e68e6391983050ad3c4df505a82ee38"
                                    "ea81fd1e84c35bb601ea13a5abf9c6f760906c38c36c5f628b640a76e38dbdd2");
    EXPECT_EQ(ReadSized(Signing(key, &pkcs1, BCRYPT_PAD_PKCS1)), signature);
    EXPECT_TRUE(Certify(key).VerifyPkcs1(peer::Hash::Sha256, AbcDigest(), signature));

    // printf abc | openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey rsa.pem
    BCRYPT_PKCS1_PADDING_INFO noDigestInfo{nullptr};
    const Bytes bare = FromHex("1a84dcf9c1ec88e6bed4d74a9c3be2a6b2a3f8a561f97cefe764310038acee72"
                               "98f624ad730e665a52efe985c2ec9ac73c84643ac37b2d63747dd56ce8587932"
                               "8037d581a4f1fcac57bcbddae0c73deee4142d97efc961fb943e9173b0ce58b7"
                               "9ebd4143f1fa58f12a8a35496dab650aa8aa6d1edfd870513245d30ab103a2db");
    EXPECT_EQ(ReadSized(Signing(key, &noDigestInfo, BCRYPT_PAD_PKCS1)), bare);
    EXPECT_FALSE(Certify(key).VerifyPkcs1(peer::Hash::Sha256, AbcDigest(), bare));

    BCRYPT_PSS_PADDING_INFO pss{BCRYPT_SHA256_ALGORITHM, 20};
    const Bytes salted = ReadSized(Signing(key, &pss, BCRYPT_PAD_PSS));
    EXPECT_TRUE(Certify(key).VerifyPss(peer::Hash::Sha256, 20, AbcDigest(), salted));
    EXPECT_FALSE(Certify(key).VerifyPss(peer::Hash::Sha256, 32, AbcDigest(), salted));
}

TEST_F(BCrypt, DecryptsAKnownAnswer)
{
    // printf abc | openssl pkeyutl -encrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:oaep
    //     -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_oaep_label:0102
    const Bytes ciphertext = FromHex("5003c9b17c9ceb03761dc87c8a152a57dfa1cdc57f807ec34a8bc6d4e92450fa"
                                     "322acbbe6859d865b27ebb56680918a83be6f60ff77a9e2c99ffd0250ed35091"
                                     "749984990e279050dd210f478edf7e390f15d2ce4086b40601d3b7500d819796"
                                     "ec02f92cece758764ad3b1470c951cde7d3f3ad313dfdaabad91cb4600d12820");
    BYTE label[] = {1, 2};
    BCRYPT_OAEP_PADDING_INFO oaep{BCRYPT_SHA256_ALGORITHM, label, sizeof label};
    BCRYPT_KEY_HANDLE key = ImportKnownRsaKey();
    EXPECT_EQ(ReadSized(Decrypting(key, &oaep, BCRYPT_PAD_OAEP, ciphertext)), BytesOf("abc"));

    oaep.cbLabel = 1;
    EXPECT_EQ(StatusOf(Decrypting(key, &oaep, BCRYPT_PAD_OAEP, ciphertext)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Decrypting(key, nullptr, BCRYPT_PAD_PKCS1, ciphertext)), STATUS_INVALID_PARAMETER);
}

TEST_F(BCrypt, DecryptsWhatThePeerEncryptsToAGeneratedKey)
{
    BCRYPT_KEY_HANDLE generated = Generate(BCRYPT_RSA_ALGORITHM, 1024);
    BCRYPT_KEY_HANDLE key =
        Import(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPRIVATE_BLOB, Export(generated, BCRYPT_PRIVATE_KEY_BLOB));
    const peer::PublicKey certified = Certify(generated);
    EXPECT_EQ(certified.GetBits(), 1024U);

    const Bytes pin = BytesOf("1234");
    EXPECT_EQ(ReadSized(Decrypting(key, nullptr, BCRYPT_PAD_PKCS1, certified.EncryptPkcs1(pin))), pin);
    for (Bytes label : {Bytes(), BytesOf("label")})
    {
        BCRYPT_OAEP_PADDING_INFO oaep{BCRYPT_SHA1_ALGORITHM, DataOrNull(label), SizeOf(label)};
        const Bytes ciphertext = certified.EncryptOaep(peer::Hash::Sha1, label, pin);
        EXPECT_EQ(ReadSized(Decrypting(key, &oaep, BCRYPT_PAD_OAEP, ciphertext)), pin);
    }
    Bytes block(128);
    block.back() = 7;
    EXPECT_EQ(ReadSized(Decrypting(key, nullptr, BCRYPT_PAD_NONE, certified.EncryptRaw(block))), block);
}

TEST_F(BCrypt, HashesAndGivesRandomBytes)
{
    Bytes abc = BytesOf("abc");
    Bytes out(32);
    EXPECT_EQ(BCryptHash(Open(BCRYPT_SHA256_ALGORITHM), nullptr, 0, abc.data(), 3, out.data(), 32), STATUS_SUCCESS);
    EXPECT_EQ(out, AbcDigest());
    EXPECT_EQ(peer::Digest(peer::Hash::Sha256, abc), AbcDigest());

    EXPECT_EQ(BCryptGenRandom(nullptr, out.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(out, AbcDigest());
}

TEST_F(BCrypt, RefusesWrongFlagsAndSizes)
{
    BCRYPT_KEY_HANDLE key = ImportKnownRsaKey();
    BCRYPT_KEY_HANDLE publicHalf = Import(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, Export(key));
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    BCRYPT_PSS_PADDING_INFO endlessSalt{BCRYPT_SHA256_ALGORITHM, 0xFFFFFFFF};
    EXPECT_EQ(StatusOf(Signing(key, &pkcs1, BCRYPT_PAD_PKCS1), 127), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(StatusOf(Signing(key, &pkcs1, BCRYPT_PAD_PKCS1, Bytes(20))), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Signing(key, &pkcs1, BCRYPT_PAD_PKCS1 | 0x40)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Signing(key, &endlessSalt, BCRYPT_PAD_PSS)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Signing(key, nullptr, 0)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Signing(publicHalf, &pkcs1, BCRYPT_PAD_PKCS1)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StatusOf(Decrypting(key, nullptr, BCRYPT_PAD_NONE, Bytes(127))), STATUS_INVALID_PARAMETER);

    BCRYPT_HANDLE made = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&made, nullptr, MS_PRIMITIVE_PROVIDER, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&made, L"ROT13", MS_PRIMITIVE_PROVIDER, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptSecretAgreement(Generate(BCRYPT_ECDH_P256_ALGORITHM, 256),
                                    Generate(BCRYPT_ECDH_P384_ALGORITHM, 384), &made, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(BCrypt, RefusesDamagedBlobs)
{
    const std::pair<const char*, void (*)(Bytes&)> damages[] = {
        {"cut short", [](Bytes& blob) { blob.pop_back(); }},
        {"too long", [](Bytes& blob) { blob.push_back(0); }},
        {"another curve", [](Bytes& blob) { blob[3] = '3'; }},
        {"huge coordinates", [](Bytes& blob) { blob[7] = 0x80; }},
        {"off the curve", [](Bytes& blob) { blob.back() ^= 1; }},
    };
    BCRYPT_ALG_HANDLE provider = Open(BCRYPT_ECDH_P256_ALGORITHM);
    for (const auto& [name, damage] : damages)
    {
        Bytes blob = FromHex(kOtherEcdhBlob);
        damage(blob);
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_PUBLIC_KEY_BLOB, &key, blob.data(), SizeOf(blob), 0),
                  STATUS_INVALID_PARAMETER)
            << name;
    }
}

TEST_F(BCrypt, CountsHandlesAndMistakes)
{
    CngCounts expected = GetCngCounts();
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenerateKeyPair(provider, &key, 256, 0), STATUS_SUCCESS);
    EXPECT_EQ(StatusOf(Signing(key, nullptr, 0)), STATUS_INVALID_HANDLE) << "not finalized";
    expected.Providers = expected.Keys = 1;
    EXPECT_EQ(GetCngCounts(), expected);

    EXPECT_EQ(BCryptDestroySecret(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
    expected.Providers = expected.Keys = 0;
    expected.InvalidHandles += 2;
    expected.ProvidersClosedEarly += 1;
    EXPECT_EQ(GetCngCounts(), expected);
}

TEST_F(BCrypt, LetsAPublicKeyOutliveItsProvider)
{
    const CngCounts before = GetCngCounts();
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    Bytes blob = FromHex(kOtherEcdhBlob);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_PUBLIC_KEY_BLOB, &key, blob.data(), SizeOf(blob), 0),
              STATUS_SUCCESS);
    BCryptCloseAlgorithmProvider(provider, 0);
    EXPECT_EQ(Export(key), blob);
    BCryptDestroyKey(key);
    EXPECT_EQ(GetCngCounts(), before);
}

TEST_F(BCrypt, FailsTheChosenCallOnce)
{
    CngFailOnce("BCryptDeriveKey", STATUS_NO_MEMORY, 1);
    const auto derive = Deriving(AgreeOnKnownSecret(), BCRYPT_KDF_HASH);
    EXPECT_EQ(StatusOf(derive), STATUS_SUCCESS);
    EXPECT_EQ(StatusOf(derive), STATUS_NO_MEMORY);
    EXPECT_EQ(StatusOf(derive), STATUS_SUCCESS);
}

TEST_F(BCrypt, SharesAKeyBetweenThreads)
{
    BCRYPT_KEY_HANDLE key = ImportKnownRsaKey();
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    const auto sign = [&] {
        const Bytes signature = ReadSized(Signing(key, &pkcs1, BCRYPT_PAD_PKCS1));
        EXPECT_TRUE(Certify(key).VerifyPkcs1(peer::Hash::Sha256, AbcDigest(), signature));
    };
    const std::jthread threads[] = {std::jthread(sign), std::jthread(sign), std::jthread(sign), std::jthread(sign)};
}

} // namespace
