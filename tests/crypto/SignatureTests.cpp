/*
 * Signs digests through the wire protocol against both provider families, KSP and CSP, and judges
 * the answers from the server's side. StartWith comes first in each test, since the keys, the call
 * log and the PIN counts all belong to the session and card it sets up. A test then sends SignHash
 * requests and checks the result against the key's public half, the logged provider calls, or the
 * number of PINs presented. What the families share runs once for each of them. Where they differ,
 * in padding, byte order and call sequence, each has tests of its own.
 */
#include "tests/crypto/CryptoFixture.h"

using namespace standin;
using providers::Api;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace
{

constexpr std::uint32_t kHashes[] = {wire::kMd5, wire::kSha1, wire::kSha256, wire::kSha384, wire::kSha512};

class EitherSignature : public CryptoFixture, public testing::WithParamInterface<Family>
{
};

INSTANTIATE_TEST_SUITE_P(, EitherSignature, testing::Values(Family::Ksp, Family::Csp),
                         testing::PrintToStringParamName());

TEST_P(EitherSignature, VerifiesWithEachHashKeyAndLevel)
{
    StartWith(GetParam());
    for (const std::uint32_t level : {1, 2, 3})
    {
        Rebind(level);
        for (const DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE})
        {
            const peer::PublicKey publicKey = PublicKeyOf(Key(keySpec));
            for (const std::uint32_t hash : kHashes)
            {
                // The answer carries the signature in the reverse of the order the verifier takes,
                // hence Reversed below. Only a KSP request with kBigEndianData gets it the other
                // way round.
                const auto response =
                    Server.Call(wire::SignHash{Key(keySpec), hash, DigestFor(hash), wire::Pkcs1Padding(hash)});
                EXPECT_THAT(response, Succeeds());
                EXPECT_TRUE(publicKey.VerifyPkcs1(peer::Hash(hash), DigestFor(hash), Reversed(response.Data)))
                    << "level " << level << ", key spec " << keySpec << ", hash " << hash;
            }
        }
    }
    // Three levels, two key specs and five hashes make 30 signatures, so each presents the PIN
    // exactly once, and reading a public key presents none.
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 30U);
}

TEST_P(EitherSignature, ABadHashIsRefusedAfterThePin)
{
    StartWith(GetParam());
    // The padding record names SHA-256 throughout, so only the hash identifier and the digest's
    // size can cause a refusal.
    const auto sign = [this](std::uint32_t hashId, std::size_t size) {
        return Server.Call(wire::SignHash{Key(), hashId, Bytes(size, 0x5A), wire::Pkcs1Padding(wire::kSha256)});
    };

    EXPECT_THAT(sign(0, 32), HasResult(NTE_BAD_ALGID));
    // Two algorithms in one identifier count as none. The size of 0 is wrong too, yet the answer
    // is about the algorithm, so that is checked before the size.
    EXPECT_THAT(sign(wire::kMd5 | wire::kSha1, 0), HasResult(NTE_BAD_ALGID));
    EXPECT_THAT(sign(wire::kSha256, 0), HasResult(0x80090002));
    // A SHA-256 digest has 32 bytes. A shorter one, such as 20, is refused just like one that is a
    // byte too long.
    EXPECT_THAT(sign(wire::kSha256, 20), HasResult(0x80090002));
    EXPECT_THAT(sign(wire::kSha256, 33), HasResult(0x80090002));

    // All five refusals come after the PIN was presented but before the provider sees a hash.
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 5U);
    EXPECT_THAT(Calls(GetParam() == Family::Ksp ? Api::SignHash : Api::CspCreateHash), IsEmpty());
}

TEST_P(EitherSignature, ItsSizeCanBeAskedFor)
{
    StartWith(GetParam());
    wire::KeyRequest key = Key();
    key.SizeOnly = true;

    const auto response = Ask(Signing(key));

    EXPECT_THAT(response, Succeeds());
    EXPECT_TRUE(response.SizeOnly);
    EXPECT_EQ(response.Size, 256U);

    // Only the CSP signs all the same.
    EXPECT_THAT(Calls(Fetch(Api::SignHash)), IsEmpty());
    EXPECT_EQ(Calls(Fetch(Api::CspSignHash)).size(), GetParam() == Family::Csp ? 1U : 0U);
}

TEST_P(EitherSignature, AnOverstatedSizeIsRefused)
{
    StartWith(GetParam());
    const Api signing = GetParam() == Family::Ksp ? Api::SignHash : Api::CspSignHash;

    // The key's signature takes 256 bytes, so 257 claims one byte more than there is.
    providers::MisreportSize(Fetch(signing), 257);
    EXPECT_THAT(Server.Call(Signing(Key())), Not(Succeeds()));

    // Here the size query overstates, before there is a buffer for the result.
    providers::MisreportSize(SizeQuery(signing), 0xFFFFFFFF);
    EXPECT_THAT(Server.Call(Signing(Key())), Not(Succeeds()));
}

using KspSignature = CryptoFixture;

TEST_F(KspSignature, IsSilentUnlessTheSettingSaysOtherwise)
{
    const auto expectCalls = [this](const std::string& flags) {
        EXPECT_THAT(Ask(Signing(Key(AT_SIGNATURE))), Succeeds());
        // A trailing "?" marks the size query that precedes the real call. SmartCardPin is set a
        // second time without a value, which takes the PIN back before the handles are freed.
        EXPECT_THAT(Calls(), ElementsAre("OpenStorageProvider Nimo Test Key Storage Provider", kSetReader,
                                         "OpenKey Logon #2 0x40", "SetProperty SmartCardPin =test-pin$ 0x40",
                                         "SignHash SHA256 " + flags + " ?", "SignHash SHA256 " + flags,
                                         "SetProperty SmartCardPin 0x40", "FreeObject"));
    };
    StartWith(Family::Ksp);
    // 0x42 is the silent flag 0x40 together with PKCS#1 padding, 0x2. The setting removes 0x40
    // from SignHash alone; OpenKey and the PIN keep it.
    expectCalls("0x42");
    Unload();

    // Set between Unload and Open, so that the newly loaded library starts with the value in
    // place.
    Registry.Set(L"DisableSilentFlagForKspCryptographicOperations", 1);
    Open();
    Rebind();
    expectCalls("0x2");
}

TEST_F(KspSignature, PssTakesItsHashAndSaltFromThePaddingRecord)
{
    StartWith(Family::Ksp, 2);
    const peer::PublicKey publicKey = PublicKeyOf(Key());
    wire::KeyRequest key = Key();
    key.Flags = wire::kBigEndianData;

    // The salts cover the digest's own length, none at all, and a length unrelated to the hash.
    for (const auto& [hash, salt] : {std::pair{wire::kSha256, 32U}, {wire::kSha384, 0U}, {wire::kSha1, 7U}})
    {
        const auto response = Server.Call(wire::SignHash{key, hash, DigestFor(hash), wire::PssPadding(hash, salt)});
        EXPECT_TRUE(publicKey.VerifyPss(peer::Hash(hash), salt, DigestFor(hash), response.Data)) << hash;
    }

    const auto reversed = Server.Call(wire::SignHash{Key(), wire::kSha256, DigestFor(), wire::PssPadding(4, 32)});
    EXPECT_TRUE(publicKey.VerifyPss(peer::Hash::Sha256, 32, DigestFor(), Reversed(reversed.Data)));

    // The request says SHA-256 but its padding record says SHA-512 with a salt of 9, and the
    // provider is given the record's values. 0x48 is the silent flag with PSS padding, 0x8.
    Ask(wire::SignHash{key, wire::kSha256, DigestFor(), wire::PssPadding(wire::kSha512, 9)});
    EXPECT_THAT(Calls(SizeQuery(Api::SignHash)), ElementsAre("SignHash SHA512 #9 0x48 ?"));
}

TEST_F(KspSignature, EcdsaNeedsNoPaddingRecord)
{
    const std::pair<const wchar_t*, std::uint32_t> curves[] = {
        {L"ECDSA_P256", wire::kSha256}, {L"ECDSA_P384", wire::kSha384}, {L"ECDSA_P521", wire::kSha512}};
    Token token;
    for (const auto& [curve, hash] : curves)
    {
        // The curve's name serves as the container's name too, which is how Key(0, curve) finds it
        // later.
        token.Keys.push_back(MakeKey(curve, 0, curve));
    }
    StartWith(Family::Ksp, 2, token);

    for (const auto& [curve, hash] : curves)
    {
        wire::SignHash request{Key(0, curve), hash, DigestFor(hash)};
        const peer::PublicKey publicKey = PublicKeyOf(request.Key);
        EXPECT_TRUE(publicKey.VerifyEcdsa(request.Hash, Reversed(Server.Call(request).Data))) << hash;

        request.Key.Flags = wire::kBigEndianData;
        EXPECT_TRUE(publicKey.VerifyEcdsa(request.Hash, Ask(request).Data)) << hash;
        // Server.Call has signed with this key as well, but Ask begins the log afresh, so only its
        // own size query and signature appear. Their flags hold no padding bit.
        EXPECT_THAT(Calls(Api::SignHash), ElementsAre("SignHash 0x40 ?", "SignHash 0x40"));
    }
}

TEST_F(KspSignature, EachFailureIsTheAnswer)
{
    StartWith(Family::Ksp);

    // The filter on the PIN property keeps the failure away from other properties that are set.
    ExpectFailuresAnswered(Signing(Key()), {Api::OpenKey, Fetch(Api::SetProperty, NCRYPT_PIN_PROPERTY),
                                            SizeQuery(Api::SignHash), Fetch(Api::SignHash)});
    ExpectEmptyResultsRefused(Signing(Key()), {SizeQuery(Api::SignHash), Fetch(Api::SignHash)});
    // A good signature at the end shows that none of the failures left anything behind.
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

using CspSignature = CryptoFixture;

TEST_F(CspSignature, IgnoresThePaddingRecordAndTheByteOrder)
{
    StartWith(Family::Csp);
    wire::KeyRequest key = Key(AT_SIGNATURE);
    key.Flags = wire::kBigEndianData;

    const auto response = Ask(wire::SignHash{key, wire::kSha256, DigestFor(), wire::PssPadding(wire::kSha1, 20)});

    // Neither the PSS record nor the byte order leaves a trace in these calls. The PIN is set
    // before the hash is made and taken back once the signature is there, before the context is
    // released.
    EXPECT_THAT(Calls(), ElementsAre(kAcquireLogon, "CspSetProvParam #33 =test-pin$", "CspCreateHash #32780",
                                     "CspSetHashParam #2", "CspSignHash #2 ?", "CspSignHash #2", "CspSetProvParam #33",
                                     "CspDestroyHash", "CspReleaseContext"));
    EXPECT_TRUE(IsSignedBy(key, response));
}

TEST_F(CspSignature, EachFailureIsTheAnswer)
{
    StartWith(Family::Csp);

    ExpectFailuresAnswered(Signing(Key()),
                           {Api::CspAcquireContext, Api::CspSetProvParam, Api::CspCreateHash, Api::CspSetHashParam,
                            SizeQuery(Api::CspSignHash), Fetch(Api::CspSignHash)});
    // A size of zero is an error even though the call itself succeeds.
    providers::MisreportSize(SizeQuery(Api::CspSignHash), 0);
    EXPECT_THAT(Server.Call(Signing(Key())), HasResult(NTE_BAD_LEN));
    for (const Api call : {Api::CspSetProvParam, Api::CspSignHash})
    {
        Settle();
        // The call fails without leaving an error code to pass on, so the answer has to be the
        // general NTE_FAIL.
        providers::Fail(call, providers::kNoLastError);
        EXPECT_THAT(Server.Call(Signing(Key())), HasResult(NTE_FAIL));
    }
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

} // namespace
