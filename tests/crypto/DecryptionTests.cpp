/*
 * Sends decryption requests through the driver and checks both the plaintext and the exact
 * provider calls behind it. The tests encrypt with the public key that the driver returns for the
 * card's key, so each has to start a session first. A KSP is asked for the size and then for the
 * data, while a CSP decrypts in one call. The last two tests make provider calls fail or misreport
 * and send bad data, to pin down what comes back.
 */
#include "tests/crypto/CryptoFixture.h"

using namespace standin;
using providers::Api;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

const Bytes kSessionKey = BytesOf("a session key");
const Bytes kLabel = BytesOf("label");

// As long as the modulus, and less than it.
const Bytes kRawBlock = Bytes(256 - kSessionKey.size(), 0x01) + kSessionKey;

class Decryption : public CryptoFixture
{
protected:
    // In the byte order of CryptoAPI.
    wire::DecryptKey Pkcs1Request()
    {
        return {.Key = Key(),
                .Data = Reversed(PublicKeyOf(Key()).EncryptPkcs1(kSessionKey)),
                .Padding = wire::Pkcs1Padding(wire::kSha1)};
    }

    struct Case
    {
        std::uint32_t PaddingId;
        Bytes Record;
        std::uint32_t Flags;
        Bytes Ciphertext;
        Bytes Plaintext;
        // The log line of the fetch. The size query before it has to be the same line with a
        // question mark.
        std::string Call;
    };

    void ExpectDecrypted(const std::vector<Case>& cases)
    {
        for (const Case& each : cases)
        {
            // The index comes from the address, so each has to stay a reference into cases.
            SCOPED_TRACE(testing::Message() << "Case " << &each - cases.data());
            wire::DecryptKey request{.Key = Key(), .PaddingId = each.PaddingId, .Padding = each.Record};
            request.Key.Flags = each.Flags;
            request.Data = each.Flags == wire::kBigEndianData ? each.Ciphertext : Reversed(each.Ciphertext);

            const auto response = Ask(request);

            EXPECT_THAT(response, Succeeds());
            EXPECT_EQ(response.Data, each.Plaintext);
            EXPECT_THAT(Calls(Api::Decrypt), ElementsAre(each.Call + " ?", each.Call));
        }
    }
};

TEST_F(Decryption, AtLevel1TheKspGoesByThePaddingIdAndIsNeverSilent)
{
    StartWith(Family::Ksp, 1);
    const peer::PublicKey key = PublicKeyOf(Key());
    const Bytes pkcs1 = key.EncryptPkcs1(kSessionKey);
    const Bytes raw = key.EncryptRaw(kRawBlock);

    // The flag in the last column is the padding: 0x1 for none, 0x2 for PKCS #1, 0x4 for OAEP.
    // With a padding id of 0 the byte order decides, giving 0x2 without kBigEndianData and 0x1
    // with it.
    ExpectDecrypted({
        {0, {}, 0, pkcs1, kSessionKey, "Decrypt 0x2"},
        {0, {}, wire::kBigEndianData, raw, kRawBlock, "Decrypt 0x1"},
        {1, {}, wire::kBigEndianData, pkcs1, kSessionKey, "Decrypt 0x2"},
        {2, {}, 0, pkcs1, kSessionKey, "Decrypt 0x2"},
        {4, {}, 0, key.EncryptOaep(peer::Hash::Sha1, {}, kSessionKey), kSessionKey, "Decrypt SHA1 0x4"},
        {8, {}, 0, raw, kRawBlock, "Decrypt 0x1"},
    });
}

TEST_F(Decryption, AboveLevel1TheKspGoesByTheRecordAndIsSilentWithoutAPaddingId)
{
    StartWith(Family::Ksp, 2);
    const peer::PublicKey key = PublicKeyOf(Key());
    const Bytes pkcs1 = key.EncryptPkcs1(kSessionKey);
    const Bytes labelled = key.EncryptOaep(peer::Hash::Sha256, kLabel, kSessionKey);
    const Bytes unlabelled = key.EncryptOaep(peer::Hash::Sha384, {}, kSessionKey);

    // The record outranks the id: id 4 with a PKCS #1 record still gives 0x2. An id of 0 adds the
    // silent flag 0x40, so OAEP becomes 0x44. The #5 is the length of the label.
    ExpectDecrypted({
        {0, {}, 0, key.EncryptRaw(kRawBlock), kRawBlock, "Decrypt 0x41"},
        {1, {}, wire::kBigEndianData, key.EncryptRaw(kRawBlock), kRawBlock, "Decrypt 0x1"},
        {0, wire::Pkcs1Padding(0), wire::kBigEndianData, pkcs1, kSessionKey, "Decrypt 0x42"},
        {4, wire::Pkcs1Padding(0), 0, pkcs1, kSessionKey, "Decrypt 0x2"},
        {0, wire::OaepPadding(wire::kSha256, kLabel), 0, labelled, kSessionKey, "Decrypt SHA256 #5 0x44"},
        {4, wire::OaepPadding(wire::kSha384), wire::kBigEndianData, unlabelled, kSessionKey, "Decrypt SHA384 0x4"},
    });
}

TEST_F(Decryption, TheSettingTakesTheSilentFlagAway)
{
    Registry.Set(L"DisableSilentFlagForKspCryptographicOperations", 1);
    StartWith(Family::Ksp);

    EXPECT_EQ(Ask(Pkcs1Request()).Data, kSessionKey);
    // Decrypt alone loses 0x40. The second SmartCardPin line has no value, as it clears the PIN
    // again.
    EXPECT_THAT(Calls(), ElementsAre(kSetReader, "OpenKey Logon #1 0x40", "SetProperty SmartCardPin =test-pin$ 0x40",
                                     "Decrypt 0x2 ?", "Decrypt 0x2", "SetProperty SmartCardPin 0x40", "FreeObject"));
}

TEST_F(Decryption, TheCspTakesTheCiphertextAsItComes)
{
    StartWith(Family::Csp);
    wire::DecryptKey request = Pkcs1Request();
    // The data stays least significant byte first and padded with PKCS #1, whatever the flag and
    // the padding record now say. That it still decrypts shows that neither is acted on.
    request.Key.Flags = wire::kBigEndianData;
    request.PaddingId = wire::kOaep;
    request.Padding = wire::OaepPadding(wire::kSha1);

    EXPECT_EQ(Ask(request).Data, kSessionKey);
    EXPECT_THAT(Calls(), ElementsAre(kAcquireLogon, "CspGetUserKey #1", "CspSetProvParam #32 =test-pin$", "CspDecrypt",
                                     "CspSetProvParam #32", "CspDestroyKey", "CspReleaseContext"));
}

TEST_F(Decryption, TheSizeIsWhatTheProviderSays)
{
    Registry.Set(L"EnableCspOverwriteForCspRequests", 1);
    StartWith(Family::Both);
    wire::DecryptKey request = Pkcs1Request();
    request.Key.SizeOnly = true;

    // The KSP gives the length of the modulus without a fetch. With kWantsCsp, below, the CSP
    // gives the 13 bytes of the session key.
    const auto upperBound = Ask(request);
    EXPECT_TRUE(upperBound.SizeOnly);
    EXPECT_EQ(upperBound.Size, 256U);
    EXPECT_THAT(Calls(Fetch(Api::Decrypt)), IsEmpty());

    request.Key.Flags = wire::kWantsCsp;
    const auto exact = Ask(request);
    EXPECT_TRUE(exact.SizeOnly);
    EXPECT_EQ(exact.Size, kSessionKey.size());
}

TEST_F(Decryption, EachFailureOfTheKspIsTheAnswer)
{
    StartWith(Family::Ksp);
    wire::DecryptKey request = Pkcs1Request();

    ExpectFailuresAnswered(request, {Api::OpenKey, Fetch(Api::SetProperty, NCRYPT_PIN_PROPERTY),
                                     SizeQuery(Api::Decrypt), Fetch(Api::Decrypt)});
    ExpectEmptyResultsRefused(request, {SizeQuery(Api::Decrypt), Fetch(Api::Decrypt)});

    request.Data = Reversed(PublicKeyOf(Key()).EncryptOaep(peer::Hash::Sha1, kLabel, kSessionKey));
    request.Padding = wire::OaepPadding(wire::kSha1, BytesOf("other"));
    EXPECT_THAT(Server.Call(request), HasResult(NTE_INVALID_PARAMETER));

    // Empty data is refused before the provider is asked to decrypt.
    request.Data.clear();
    EXPECT_THAT(Ask(request), HasResult(NTE_BAD_DATA));
    EXPECT_THAT(Calls(Api::Decrypt), IsEmpty());
}

TEST_F(Decryption, EachFailureOfTheCspIsTheAnswer)
{
    StartWith(Family::Csp);
    wire::DecryptKey request = Pkcs1Request();

    ExpectFailuresAnswered(request,
                           {Api::CspAcquireContext, Api::CspGetUserKey, Api::CspSetProvParam, Api::CspDecrypt});

    // The provider claims 1000 bytes for a ciphertext of 256, and the answer must not run past the
    // latter.
    providers::MisreportSize(Api::CspDecrypt, 1000);
    EXPECT_LE(Server.Call(request).Data.size(), request.Data.size());

    // The 255 bytes that remain are not a whole block.
    request.Data.pop_back();
    EXPECT_THAT(Server.Call(request), HasResult(NTE_BAD_DATA));
}

} // namespace
