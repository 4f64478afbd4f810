// A container's certificate and what is told with it, and the opening of keys, which all KSP requests share.

#include "tests/crypto/CryptoFixture.h"

using namespace standin;
using providers::Api;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace
{

using Certificate = CryptoFixture;

TEST_F(Certificate, ComesFromTheKspWithoutAPin)
{
    StartWith(Family::Ksp);

    const auto response = Ask(wire::GetKeyContainer{Key(AT_SIGNATURE)});

    EXPECT_THAT(response, Succeeds());
    EXPECT_EQ(response.PublicKey, TokenOf(TheCard).Keys[1].Certificate);
    EXPECT_EQ(response.PublicKeyFormat, wire::kCertificateForm);
    EXPECT_EQ(response.Hashes, 0x1FU);
    EXPECT_EQ(response.Paddings, 0x0FU);
    EXPECT_EQ(response.Ciphers, 0x10U);
    EXPECT_THAT(Calls(),
                ElementsAre("OpenStorageProvider Nimo Test Key Storage Provider", kSetReader, "OpenKey Logon #2 0x40",
                            "GetProperty Algorithm Name 0x40 ?", "GetProperty Algorithm Name 0x40",
                            "GetProperty SmartCardKeyCertificate 0x40 ?", "GetProperty SmartCardKeyCertificate 0x40",
                            "GetProperty Length 0x40", "GetProperty Key Usage 0x40", "FreeObject"));
}

TEST_F(Certificate, ComesFromTheCspWithoutAPin)
{
    StartWith(Family::Csp);

    const auto response = Ask(wire::GetKeyContainer{Key(AT_SIGNATURE)});

    EXPECT_THAT(response, Succeeds());
    EXPECT_EQ(response.PublicKey, TokenOf(TheCard).Keys[1].Certificate);
    EXPECT_EQ(response.PublicKeyFormat, wire::kCertificateForm);
    EXPECT_EQ(response.Hashes, 0x1FU);
    EXPECT_EQ(response.Paddings, 0x03U);
    EXPECT_EQ(response.Ciphers, 0x10U);
    EXPECT_EQ(response.KeyAlgorithm | response.KeyLength | response.DetailedKeyUsage, 0U);
    EXPECT_THAT(Calls(),
                ElementsAre(R"(CspAcquireContext \\.\Nimo Test Reader 0\Logon 0xF0000040)", "CspGetUserKey #2",
                            "CspGetKeyParam #26 ?", "CspGetKeyParam #26", "CspDestroyKey", "CspReleaseContext"));
}

TEST_F(Certificate, TellsTheKindOfKey)
{
    const struct
    {
        const wchar_t* Algorithm;
        const wchar_t* MadeAs;
        std::uint32_t Id;
        std::uint32_t Bits;
        std::uint32_t Usage;
    } kinds[] = {
        {L"RSA", L"RSA", 1, 2048, 3},
        {L"RSA_SIGN", L"RSA", 2, 2048, 3},
        {L"DH", L"RSA", 0, 2048, 3},
        {L"ECDH_P256", L"ECDH_P256", 101, 256, 4},
        {L"ECDH_P384", L"ECDH_P384", 102, 384, 4},
        {L"ECDH_P521", L"ECDH_P521", 103, 521, 4},
        {L"ECDSA_P256", L"ECDSA_P256", 104, 256, 2},
        {L"ECDSA_P384", L"ECDSA_P384", 105, 384, 2},
        {L"ECDSA_P521", L"ECDSA_P521", 106, 521, 2},
    };
    Token token{.UnterminatedNames = true};
    for (const auto& kind : kinds)
    {
        TokenKey& key = token.Keys.emplace_back(MakeKey(kind.Algorithm, 0, kind.MadeAs));
        key.Algorithm = kind.Algorithm;
        key.AssociatedEcdhContainer = L"Partner";
    }
    StartWith(Family::Ksp, 2, token);

    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(testing::PrintToString(kind.Algorithm));
        const auto response = Server.Call(wire::GetKeyContainer{Key(0, kind.Algorithm)});
        EXPECT_THAT(response, Succeeds());
        EXPECT_EQ(response.KeyAlgorithm, kind.Id);
        EXPECT_EQ(response.KeyLength, kind.Bits);
        EXPECT_EQ(response.DetailedKeyUsage, kind.Usage);
        EXPECT_EQ(response.EcdhContainer, kind.Id >= 104 ? L"Partner" : L"");
    }
}

TEST_F(Certificate, DoesWithoutTheAssociatedKey)
{
    Token token{.Keys = {MakeKey(L"Alone", 0, L"ECDSA_P256"), MakeKey(L"Paired", 0, L"ECDSA_P256")}};
    token.Keys[1].AssociatedEcdhContainer = L"Partner";
    StartWith(Family::Ksp, 3, token);
    const auto expectNoName = [this](const wchar_t* container) {
        const auto response = Server.Call(wire::GetKeyContainer{Key(0, container)});
        EXPECT_THAT(response, Succeeds());
        EXPECT_EQ(response.EcdhContainer, L"");
    };

    expectNoName(L"Alone");
    providers::Fail(SizeQuery(Api::GetProperty, NCRYPT_ASSOCIATED_ECDH_KEY), NTE_FAIL);
    expectNoName(L"Paired");
    providers::Fail(Fetch(Api::GetProperty, NCRYPT_ASSOCIATED_ECDH_KEY), NTE_FAIL);
    expectNoName(L"Paired");
}

TEST_F(Certificate, ItsSizeIsToldWithoutReadingIt)
{
    Registry.Set(L"EnableCspOverwriteForCspRequests", 1);
    StartWith(Family::Both);

    for (const std::uint32_t flags : {0U, wire::kWantsCsp})
    {
        wire::KeyRequest key = Key();
        key.SizeOnly = true;
        key.Flags = flags;
        const auto response = Ask(wire::GetKeyContainer{key});

        EXPECT_THAT(response, Succeeds());
        EXPECT_TRUE(response.SizeOnly);
        EXPECT_EQ(response.PublicKeySize, TokenOf(TheCard).Keys[0].Certificate.size());
        EXPECT_EQ(response.KeyLength, flags == wire::kWantsCsp ? 0U : 2048U);
        EXPECT_THAT(Calls(Fetch(Api::GetProperty, NCRYPT_CERTIFICATE_PROPERTY)), IsEmpty());
        EXPECT_THAT(Calls(Fetch(Api::CspGetKeyParam)), IsEmpty());
    }
}

TEST_F(Certificate, EachFailureOfTheKspIsTheAnswer)
{
    StartWith(Family::Ksp);
    const wire::GetKeyContainer request{Key()};
    const auto name = [](auto select) { return select(Api::GetProperty, NCRYPT_ALGORITHM_PROPERTY); };
    const auto certificate = [](auto select) { return select(Api::GetProperty, NCRYPT_CERTIFICATE_PROPERTY); };
    const std::vector<providers::Filter> sized = {name(SizeQuery), name(Fetch), certificate(SizeQuery),
                                                  certificate(Fetch)};

    ExpectFailuresAnswered(request, {Api::OpenStorageProvider, Api::SetProperty, Api::OpenKey,
                                     Fetch(Api::GetProperty, NCRYPT_LENGTH_PROPERTY),
                                     Fetch(Api::GetProperty, NCRYPT_KEY_USAGE_PROPERTY)});
    ExpectFailuresAnswered(request, sized);
    ExpectEmptyResultsRefused(request, sized);
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key(AT_KEYEXCHANGE, L"Missing")}), HasResult(NTE_BAD_KEYSET));
}

TEST_F(Certificate, EachFailureOfTheCspIsTheAnswer)
{
    StartWith(Family::Csp);

    ExpectFailuresAnswered(wire::GetKeyContainer{Key()}, {Api::CspAcquireContext, Api::CspGetUserKey,
                                                          SizeQuery(Api::CspGetKeyParam), Fetch(Api::CspGetKeyParam)});
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key(AT_KEYEXCHANGE, L"Missing")}), HasResult(NTE_BAD_KEYSET));
}

TEST_F(Certificate, AnOverstatedSizeSendsNothingFromBeyondTheBuffer)
{
    StartWith(Family::Ksp);
    providers::MisreportSize(Fetch(Api::GetProperty, NCRYPT_CERTIFICATE_PROPERTY), 4000);

    EXPECT_LE(Server.Call(wire::GetKeyContainer{Key()}).PublicKey.size(), TokenOf(TheCard).Keys[0].Certificate.size());
}

using KeyOpening = CryptoFixture;

TEST_F(KeyOpening, TheLevelDecidesWhichFieldNamesTheKsp)
{
    StartWith(Family::Ksp, 1);
    wire::KeyRequest key = Key();
    key.Provider = kKspName;
    key.KeyStorageProvider = L"Unknown";
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{key}), Succeeds());

    Rebind(2);
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{key}), HasResult(SCARD_E_UNKNOWN_READER));
    std::swap(key.Provider, key.KeyStorageProvider);
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{key}), Succeeds());
}

TEST_F(KeyOpening, TheKspIsOpenedOnceEvenByARequestThatFails)
{
    StartWith(Family::Ksp);

    EXPECT_THAT(Ask(wire::GetKeyContainer{Key(AT_KEYEXCHANGE, L"")}), HasResult(NTE_INVALID_PARAMETER));
    EXPECT_THAT(Calls(), ElementsAre("OpenStorageProvider Nimo Test Key Storage Provider"));

    Rebind();
    EXPECT_THAT(Ask(wire::GetKeyContainer{Key()}), Succeeds());
    EXPECT_THAT(Calls(), Not(Contains(HasSubstr("OpenStorageProvider"))));
}

} // namespace
