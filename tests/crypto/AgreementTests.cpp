// Secret agreements, and the keys derived from them.

#include "base/Trace.h"
#include "tests/crypto/CryptoFixture.h"
#include "tests/support/TraceCapture.h"

#include <optional>
#include <set>

using namespace standin;
using providers::Api;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

// Ties the algorithm name of the card's key to the peer's curve and to the hash that the
// concatenation KDF uses with it, which grows with the curve: SHA-256, SHA-384 and SHA-512.
struct Curve
{
    const wchar_t* Algorithm;
    peer::Curve Id;
    peer::Hash ConcatHash;
};

constexpr Curve kP256 = {BCRYPT_ECDH_P256_ALGORITHM, peer::Curve::P256, peer::Hash::Sha256};
constexpr Curve kP384 = {BCRYPT_ECDH_P384_ALGORITHM, peer::Curve::P384, peer::Hash::Sha384};
constexpr Curve kP521 = {BCRYPT_ECDH_P521_ALGORITHM, peer::Curve::P521, peer::Hash::Sha512};

// Creates, uses and destroys agreements between the card's only key and a peer's. Agree and
// Destroy keep Agreements at the number of successful creations that have not been destroyed by
// request.
class Agreement : public CryptoFixture
{
protected:
    // Binds at level 3, the lowest at which agreements are answered, with a card that holds one
    // key, addressed as Key(0).
    void StartOn(const Curve& curve = kP256, Family family = Family::Ksp)
    {
        StartWith(family, 3, {.Keys = {MakeKey(kLogon, 0, curve.Algorithm)}});
    }

    // The form tells how the peer's key is to be read, so the two must match; tests of mismatches
    // build the request themselves.
    wire::CreateSecretAgreement Creation(const peer::EcdhKey& other, std::uint32_t form = wire::kBlobForm) const
    {
        return {Key(0), form, form == wire::kBlobForm ? other.GetPublicBlob() : other.GetCertificate()};
    }

    // Throws instead of asserting, because an ASSERT cannot leave a function that returns a value,
    // and the test is pointless without a secret.
    std::uint32_t Agree(const peer::EcdhKey& other, std::uint32_t form = wire::kBlobForm)
    {
        const auto response = Ask(Creation(other, form));
        if (response.Result != 0)
        {
            throw std::runtime_error((testing::Message() << "No secret: " << std::hex << response.Result).GetString());
        }
        ++Agreements;
        return response.Secret;
    }

    wire::ResultResponse Destroy(std::uint32_t secret, const wire::KeyRequest& key)
    {
        const auto response = Ask(wire::DestroySecretAgreement{key, secret});
        // A refused destruction leaves the agreement open, so only a success is subtracted.
        Agreements -= response.Result == 0 ? 1 : 0;
        return response;
    }

    // With no parameters the hash is SHA-1 over the secret alone.
    wire::DeriveKey Hashing(std::uint32_t secret) const { return {Key(0), secret, wire::kKdfHash}; }

    // What Hashing has to give.
    Bytes HashedSecret(const peer::EcdhKey& other) const
    {
        // The peer combines its own private key with the public key from the card's certificate,
        // which must give the secret that the card finds from its side.
        const auto card = peer::PublicKey::FromCertificate(TokenOf(TheCard).Keys[0].Certificate);
        return peer::Digest(peer::Hash::Sha1, other.SharedSecret(card));
    }

    // On the curve that StartOn takes by default; an agreement needs both keys on the same one.
    const peer::EcdhKey Peer{peer::Curve::P256};
};

class AgreementOnCurve : public Agreement, public testing::WithParamInterface<std::tuple<Curve, std::uint32_t>>
{
};

INSTANTIATE_TEST_SUITE_P(, AgreementOnCurve,
                         testing::Combine(testing::Values(kP256, kP384, kP521),
                                          testing::Values(wire::kCertificateForm, wire::kBlobForm)),
                         [](const auto& test) {
                             return 'P' + std::to_string(static_cast<int>(std::get<Curve>(test.param).Id)) +
                                    (std::get<1>(test.param) == wire::kBlobForm ? "Blob" : "Certificate");
                         });

TEST_P(AgreementOnCurve, DerivesWhatThePeerDerives)
{
    const auto [curve, form] = GetParam();
    StartOn(curve);
    const peer::EcdhKey other(curve.Id);
    // The raw secret as the peer computes it. Every expected value below is worked out from it
    // without the card, so a match shows that both sides hold the same secret.
    const Bytes z = other.SharedSecret(PublicKeyOf(Key(0)));
    const std::uint32_t secret = Agree(other, form);
    const auto derive = [&](std::uint32_t function, std::vector<wire::KdfParameter> parameters,
                            std::uint32_t flags = 0) {
        wire::DeriveKey request{Key(0), secret, function, std::move(parameters)};
        request.Key.Flags = flags;
        return Server.Call(request).Data;
    };
    const Bytes a = BytesOf("first");
    const Bytes b = BytesOf("second");
    const Bytes c = BytesOf("third");
    const Bytes d = BytesOf("fourth");
    const Bytes seed(64, 0x5E);

    EXPECT_EQ(derive(wire::kKdfHash, {}), peer::Digest(peer::Hash::Sha1, z));
    for (const std::uint32_t hash : {wire::kMd5, wire::kSha1, wire::kSha256, wire::kSha384, wire::kSha512})
    {
        // The parameters are out of order: the two prepends join in the order given and the append
        // goes last, wherever it stands, so the digest is taken over first, second, the secret and
        // third.
        EXPECT_EQ(derive(wire::kKdfHash, {{wire::kSecretAppend, c},
                                          {wire::kSecretPrepend, a},
                                          wire::HashParameter(hash),
                                          {wire::kSecretPrepend, b}}),
                  peer::Digest(peer::Hash(hash), a + b + z + c));
    }
    EXPECT_EQ(derive(wire::kKdfHmac, {wire::HashParameter(wire::kSha384), {wire::kHmacKey, a}}),
              peer::Hmac(peer::Hash::Sha384, a, z));
    // The flag makes the secret itself the HMAC key. It is still part of the data, after the
    // prepended text, and the hash falls back to SHA-1.
    EXPECT_EQ(derive(wire::kKdfHmac, {{wire::kSecretPrepend, a}}, wire::kSecretIsHmacKey),
              peer::Hmac(peer::Hash::Sha1, z, a + z));
    EXPECT_EQ(derive(wire::kKdfTlsPrf, {{wire::kTlsPrfSeed, seed}, {wire::kTlsPrfLabel, a}}), peer::TlsPrf(z, a, seed));
    // Given in reverse, yet the KDF puts the parts in its fixed order of algorithm, party U, party
    // V, public and private information. No hash is named, so the one that belongs to the curve
    // applies.
    EXPECT_EQ(derive(wire::kKdfConcat, {{wire::kSuppPrivInfo, seed},
                                        {wire::kSuppPubInfo, d},
                                        {wire::kPartyVInfo, c},
                                        {wire::kPartyUInfo, b},
                                        {wire::kAlgorithmId, a}}),
              peer::ConcatKdf(curve.ConcatHash, z, a + b + c + d + seed));

    EXPECT_THAT(Destroy(secret, Key(0)), Succeeds());
}

TEST_F(Agreement, KeepsItsKeyOpenWithoutThePin)
{
    const std::string setPin = "SetProperty SmartCardPin =test-pin$ 0x40";
    const std::string clearPin = "SetProperty SmartCardPin 0x40";
    StartOn();

    const std::uint32_t secret = Agree(Peer);
    // The PIN is set just before the card is needed and cleared right after. The one FreeObject is
    // for the imported public key; the card's key stays open with the agreement, but without its
    // PIN.
    EXPECT_THAT(Calls(),
                ElementsAre("OpenStorageProvider Nimo Test Key Storage Provider", kSetReader, "OpenKey Logon 0x40",
                            setPin, "ImportKey PUBLICBLOB 0x40", "SecretAgreement 0x40", clearPin, "FreeObject"));

    Ask(Hashing(secret));
    // A derivation opens the key a second time and closes it again. It asks the provider twice,
    // first for the size and then for the data.
    EXPECT_THAT(Calls(), ElementsAre(kSetReader, "OpenKey Logon 0x40", setPin, "DeriveKey HASH ?", "DeriveKey HASH",
                                     clearPin, "FreeObject"));

    Destroy(secret, Key(0));
    // The PIN goes to the key that was kept open. The secret is freed while the PIN is set, and
    // the key only after it has been cleared.
    EXPECT_THAT(Calls(), ElementsAre(setPin, "FreeObject", clearPin, "FreeObject"));
}

TEST_F(Agreement, TheSettingTakesTheSilentFlagFromTheAgreementAlone)
{
    // Set before the start, since a setting that has been read once is kept.
    Registry.Set(L"DisableSilentFlagForKspCryptographicOperations", 1);
    StartOn();

    Agree(Peer);

    EXPECT_THAT(Calls(Api::ImportKey), ElementsAre("ImportKey PUBLICBLOB 0x40"));
    // 0x40 is NCRYPT_SILENT_FLAG. The import keeps it, and only the agreement goes without.
    EXPECT_THAT(Calls(Api::SecretAgreement), ElementsAre("SecretAgreement"));
}

TEST_F(Agreement, EachHasAnIdentifierOfItsOwnUntilItIsDestroyed)
{
    StartOn();
    const peer::EcdhKey other(peer::Curve::P256);
    const std::uint32_t first = Agree(Peer);
    const std::uint32_t second = Agree(other);
    EXPECT_EQ(Server.Call(Hashing(first)).Data, HashedSecret(Peer));

    EXPECT_THAT(Destroy(first, Key(0)), Succeeds());
    const std::uint32_t third = Agree(Peer);

    // Four different numbers: 0 is never given out, and the third agreement does not take over the
    // identifier that the first has just given up.
    EXPECT_EQ((std::set{0U, first, second, third}).size(), 4U);
    EXPECT_EQ(Server.Call(Hashing(second)).Data, HashedSecret(other));
    for (const std::uint32_t unknown : {first, 0U})
    {
        EXPECT_THAT(Ask(Hashing(unknown)), HasResult(NTE_INVALID_HANDLE));
        // A derivation sets the PIN and clears it again, two calls, before the unknown identifier
        // is refused. A destruction is refused without any call to the provider.
        EXPECT_EQ(Calls(Fetch(Api::SetProperty, NCRYPT_PIN_PROPERTY)).size(), 2U);
        EXPECT_THAT(Destroy(unknown, Key(0)), HasResult(NTE_INVALID_HANDLE));
        EXPECT_THAT(Calls(), IsEmpty());
    }
}

TEST_F(Agreement, OutlivesItsBindingAndIsFreedAtTheClose)
{
    StartOn();
    const std::uint32_t secret = Agree(Peer);
    Agree(Peer);

    Rebind();
    // The identifier still works in the new binding, although it was given out in the old one.
    EXPECT_EQ(Server.Call(Hashing(secret)).Data, HashedSecret(Peer));

    Engine.Close();
    // The server destroyed neither agreement, so the close has to free both, along with their
    // keys.
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
}

// Its answer goes nowhere, so nobody could ever destroy it. Otherwise enough reconnects at that moment would fill the
// room for agreements for good.
TEST_F(Agreement, MadeWhileItsBindingEndsIsFreedAtOnce)
{
    StartOn();
    for (int i = 0; i < 3; ++i)
    {
        const providers::Hold hold(Api::SecretAgreement);
        Server.Send(Creation(Peer));
        // The provider must already be inside the call when the new binding arrives, or the
        // creation would not be caught halfway.
        ASSERT_TRUE(hold.WaitUntilHeld());
        Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
        hold.Release();
        Server.Next<wire::KeyContainersStatus>(); // Listed after the agreement, for the new binding.
        Settle();                                 // Nothing is left open.
    }

    // The new binding can still make, use and destroy an agreement of its own.
    const std::uint32_t secret = Agree(Peer);
    EXPECT_EQ(Server.Call(Hashing(secret)).Data, HashedSecret(Peer));
    EXPECT_THAT(Destroy(secret, Key(0)), Succeeds());
}

// The key's card session went with the card, and the key would refuse every PIN for good.
TEST_F(Agreement, WhoseCardWasPulledCanStillBeDestroyed)
{
    StartOn();
    const std::uint32_t pulled = Agree(Peer);
    const std::uint32_t back = Agree(Peer);
    RemoveCard();

    // The card is out at this point, so this destruction has to succeed without a PIN being
    // accepted.
    EXPECT_THAT(Destroy(pulled, Key(0)), Succeeds());
    service::InsertCard(kReader, TheCard);
    // Waiting for the new list makes sure that the inserted card has been noticed. The second
    // agreement still belongs to the card session that ended.
    Server.Next<wire::KeyContainersStatus>();
    EXPECT_THAT(Destroy(back, Key(0)), Succeeds());
    // The earlier success really removed the agreement, so its identifier is unknown now.
    EXPECT_THAT(Destroy(pulled, Key(0)), HasResult(NTE_INVALID_HANDLE));
}

// Unless the setting forbids, the agreement itself may show the provider's window, which nobody would answer.
TEST_F(Agreement, IsNotMadeOnceTheCloseHasPassedTheImportOfThePeer)
{
    StartOn();
    providers::Hold hold(Api::ImportKey);
    Server.Send(Creation(Peer));
    ASSERT_TRUE(hold.WaitUntilHeld());
    // The close has to return while the provider is still held in the import; the release below
    // lets that call finish afterwards.
    ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";

    Server.StartLog();
    hold.Release();
    Engine.WaitUntilUnmapped();
    // The creation ends after the import. The card's key and the imported one are both freed, and
    // no answer is sent.
    EXPECT_THAT(Calls(Api::SecretAgreement), IsEmpty());
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
    EXPECT_THAT(Server.TakePackets(), IsEmpty());
    Unload();
}

// The close comes while the provider makes the agreement, or derives from one: what it makes once it lets go reaches
// nobody, and neither it nor the agreement from before is left open.
class AgreementAtTheClose : public Agreement, public testing::WithParamInterface<Api>
{
};

INSTANTIATE_TEST_SUITE_P(, AgreementAtTheClose, testing::Values(Api::SecretAgreement, Api::DeriveKey),
                         [](const auto& test) { return test.param == Api::SecretAgreement ? "Made" : "Derived"; });

TEST_P(AgreementAtTheClose, IsFreedWithTheRest)
{
    StartOn();
    // Made in both variants: the derivation needs it, and beside a new creation it shows that the
    // close frees older agreements too.
    const std::uint32_t secret = Agree(Peer);
    providers::Hold hold(GetParam());
    if (GetParam() == Api::SecretAgreement)
    {
        Server.Send(Creation(Peer));
    }
    else
    {
        Server.Send(Hashing(secret));
    }
    ASSERT_TRUE(hold.WaitUntilHeld());
    ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";

    // The log starts after the close, so a packet sent by the call that finishes late would be
    // found in it.
    Server.StartLog();
    hold.Release();
    Engine.WaitUntilUnmapped();
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
    EXPECT_THAT(Server.TakePackets(), IsEmpty());
    Unload();
    // The close freed the agreement without a Destroy, so the count has to be put right by hand.
    Agreements = 0;
}

TEST_F(Agreement, SurvivesADestructionThatFails)
{
    StartOn();
    const std::uint32_t secret = Agree(Peer);
    wire::KeyRequest wrongPin = Key(0);
    wrongPin.Pin = L"wrong";

    // The wrong PIN is refused before anything is freed.
    EXPECT_THAT(Destroy(secret, wrongPin), HasResult(SCARD_W_WRONG_CHV));
    // When the provider fails to free the secret, the failure is the answer and the agreement
    // keeps its identifier, so that the server can try again.
    ExpectFailuresAnswered(wire::DestroySecretAgreement{Key(0), secret}, {Api::FreeObject});

    EXPECT_EQ(Server.Call(Hashing(secret)).Data, HashedSecret(Peer));
    EXPECT_THAT(Destroy(secret, Key(0)), Succeeds());
}

// The KSP may be opened only for a reader whose card it serves, since that is the only way the server learns its name.
TEST_F(Agreement, NeedsAReaderThatTheKspServes)
{
    StartOn(kP256, Family::Csp);

    EXPECT_THAT(Ask(Creation(Peer)), HasResult(SCARD_E_UNKNOWN_READER));
    // This identifier was never given out, but the reader is judged first and decides the answer.
    EXPECT_THAT(Server.Call(Hashing(1)), HasResult(SCARD_E_UNKNOWN_READER));
    wire::CreateSecretAgreement request = Creation(Peer);
    // Naming the container does not help either, since the reader is still one that the KSP does
    // not serve.
    request.Key.Container = kLogon;
    EXPECT_THAT(Server.Call(request), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Calls(), IsEmpty());
}

// A server that never destroys its agreements would otherwise keep ever more keys open.
TEST_F(Agreement, ThereIsRoomForAFixedNumber)
{
    constexpr std::size_t kRoom = 256;
    StartOn();
    std::vector<std::uint32_t> secrets;
    for (std::size_t i = 0; i < kRoom; ++i)
    {
        secrets.push_back(Agree(Peer));
    }

    std::optional<TraceCapture> errors;
    // The refusal itself is checked even where no trace can be captured.
    if (TraceCapture::kAvailable)
    {
        errors.emplace(QTF_ERROR);
    }
    EXPECT_THAT(Ask(Creation(Peer)), HasResult(NTE_NO_MEMORY));
    // The limit is checked before the provider is called, so a refused creation neither opens a
    // key nor presents a PIN.
    EXPECT_THAT(Calls(), IsEmpty());
    if (errors)
    {
        EXPECT_TRUE(errors->Contains(L"secret agreements already"));
    }

    EXPECT_EQ(Server.Call(Hashing(secrets.front())).Data, HashedSecret(Peer));
    // Destroying one agreement makes room for exactly one more: the next creation succeeds and the
    // one after it is refused again.
    EXPECT_THAT(Destroy(secrets.back(), Key(0)), Succeeds());
    secrets.back() = Agree(Peer);
    EXPECT_EQ(Server.Call(Hashing(secrets.back())).Data, HashedSecret(Peer));
    EXPECT_THAT(Ask(Creation(Peer)), HasResult(NTE_NO_MEMORY));
}

TEST_F(Agreement, IsNotAnsweredBelowLevel3)
{
    StartOn();
    Rebind(2);

    Server.Post(Creation(Peer));
    Server.Post(Hashing(1), {.PacketLimit = 100});
    Server.Post(wire::DestroySecretAgreement{Key(0), 1});

    // The request behind the three ignored ones is answered as usual. The single PIN that the card
    // has seen is its own, so none of the three got as far as the card.
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key(0)}), Succeeds());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 1U);
}

TEST_F(Agreement, ABadPeerKeyIsRefusedAfterThePin)
{
    StartOn();
    const Bytes blob = Peer.GetPublicBlob();
    const auto agree = [this](std::uint32_t form, const Bytes& key) {
        return Ask(wire::CreateSecretAgreement{Key(0), form, key});
    };

    // Data that is empty, of an unknown form or shorter than the four bytes of a blob's magic
    // gives NTE_BAD_PUBLIC_KEY. Longer data is looked into, and the code then tells what was wrong
    // with its content.
    EXPECT_THAT(agree(wire::kBlobForm, {}), HasResult(NTE_BAD_PUBLIC_KEY));
    EXPECT_THAT(agree(wire::kCertificateForm, {}), HasResult(NTE_BAD_PUBLIC_KEY));
    EXPECT_THAT(agree(2, blob), HasResult(NTE_BAD_PUBLIC_KEY));
    EXPECT_THAT(agree(wire::kBlobForm, BytesOf("ECK")), HasResult(NTE_BAD_PUBLIC_KEY));
    EXPECT_THAT(agree(wire::kBlobForm, BytesOf("no such magic")), HasResult(NTE_INVALID_PARAMETER));
    EXPECT_THAT(agree(wire::kBlobForm, {blob.begin(), blob.end() - 1}), HasResult(NTE_INVALID_PARAMETER));
    EXPECT_THAT(agree(wire::kCertificateForm, blob), HasResult(NTE_FAIL));
    // The blob itself is well formed, but its curve is not that of the card's key.
    EXPECT_THAT(agree(wire::kBlobForm, peer::EcdhKey(peer::Curve::P384).GetPublicBlob()),
                HasResult(NTE_INVALID_PARAMETER));

    // Eight requests and eight PINs: the peer's key is judged only after the card has accepted the
    // PIN.
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 8U);
}

TEST_F(Agreement, EachFailureOfItsCreationIsTheAnswer)
{
    StartOn();

    ExpectFailuresAnswered(Creation(Peer), {Api::OpenKey, Fetch(Api::SetProperty, NCRYPT_PIN_PROPERTY), Api::ImportKey,
                                            Api::SecretAgreement});
    // The number says how many calls of that name pass before one fails, so both calls of
    // BCryptExportKey get their turn. The NTSTATUS has to come back as the matching NTE code.
    for (const auto& [call, skipped] : {std::pair{"BCryptOpenAlgorithmProvider", 0U},
                                        {"BCryptImportKeyPair", 0U},
                                        {"BCryptExportKey", 0U},
                                        {"BCryptExportKey", 1U}})
    {
        CngFailOnce(call, STATUS_NOT_FOUND, skipped);
        EXPECT_THAT(Ask(Creation(Peer)), HasResult(NTE_NOT_FOUND)) << call;
    }
}

TEST_F(Agreement, EachFailureOfADerivationIsTheAnswer)
{
    StartOn();
    wire::DeriveKey request = Hashing(Agree(Peer));

    ExpectFailuresAnswered(request, {Api::OpenKey, Fetch(Api::SetProperty, NCRYPT_PIN_PROPERTY),
                                     SizeQuery(Api::DeriveKey), Fetch(Api::DeriveKey)});
    // A provider that reports success but gives no bytes must not pass for a derivation.
    ExpectEmptyResultsRefused(request, {SizeQuery(Api::DeriveKey), Fetch(Api::DeriveKey)});

    // An unknown function goes on to the provider, which refuses it at the size query, so no
    // second call follows.
    request.Function = 5;
    EXPECT_THAT(Ask(request), testing::Not(Succeeds()));
    EXPECT_THAT(Calls(Api::DeriveKey), ElementsAre("DeriveKey <unknown> ?"));

    // An unknown hash is refused earlier, before the provider is asked at all.
    request.Parameters = {wire::HashParameter(3)};
    EXPECT_THAT(Ask(request), HasResult(SCARD_E_INVALID_PARAMETER));
    EXPECT_THAT(Calls(Api::DeriveKey), IsEmpty());
}

TEST_F(Agreement, TheSizeOfADerivedKeyCanBeAskedFor)
{
    StartOn();
    wire::DeriveKey request = Hashing(Agree(Peer));
    request.Key.SizeOnly = true;
    request.Parameters = {wire::HashParameter(wire::kSha384), {99, BytesOf("unknown, and left out")}};

    const auto response = Ask(request);

    EXPECT_TRUE(response.SizeOnly);
    // SHA-384 gives 384 / 8 = 48 bytes. The size query alone answers this, and its #1 shows that
    // only one of the two parameters was passed on.
    EXPECT_EQ(response.Size, 48U);
    EXPECT_THAT(Calls(Api::DeriveKey), ElementsAre("DeriveKey HASH #1 ?"));
}

TEST_F(Agreement, ADerivationMayTakeManyPackets)
{
    StartOn();
    const Bytes z = Peer.SharedSecret(PublicKeyOf(Key(0)));
    // Longer than 65,535 bytes, so the data of the second parameter starts at an offset that 16
    // bits cannot hold.
    const Bytes before(70'000, 0xB4);
    const Bytes after = BytesOf("beyond what 16 bits can point to");

    const auto response = Server.Call(wire::DeriveKey{
        Key(0), Agree(Peer), wire::kKdfHash, {{wire::kSecretPrepend, before}, {wire::kSecretAppend, after}}});

    EXPECT_EQ(response.Data, peer::Digest(peer::Hash::Sha1, before + z + after));
}

// Once read, a parameter holds some hundred bytes of the heap and a copy of its data, beside the 12 bytes of its
// descriptor: a derivation of small parameters, or of many that share one large range of data, holds many times what
// its packets did. Their data may come to a mebibyte, counted once for each parameter; beyond, the request is not read.
struct Crowd
{
    const char* Name;
    std::size_t Parameters;
    std::size_t DataSize;
    // Whether all parameters of a request point to the same bytes, which keeps its packets small
    // while each parameter still gets a copy.
    bool SharedData;
    std::size_t Requests; // Whose packets together take at most an eighth of the budget.
};

// GoogleTest takes the test's name from this, so a Name may hold only letters, digits and
// underscores.
void PrintTo(const Crowd& crowd, std::ostream* out)
{
    *out << crowd.Name;
}

class CrowdedDerivations : public Agreement, public testing::WithParamInterface<Crowd>
{
};

// Each request stays below the mebibyte of data, with 80,000 * 1 and 256 * 4000 = 1,024,000 bytes,
// so only their sum can cause a refusal.
constexpr Crowd kCrowds[] = {
    {"OfSmallParameters", 80'000, 1, false, 8},
    {"SharingOneLargeRange", 256, 4000, true, 80},
};

INSTANTIATE_TEST_SUITE_P(, CrowdedDerivations, testing::ValuesIn(kCrowds), testing::PrintToStringParamName());

TEST_P(CrowdedDerivations, BeyondTheBudgetOnceReadBehindASlowCardAreRefusedOnce)
{
    const Crowd& crowd = GetParam();
    constexpr std::size_t kBudget = 64 * 1024 * 1024;
    constexpr std::size_t kLeastCostOfAParameter = 64; // The object alone, as small as the heap could make it.
    StartOn();
    const std::uint32_t secret = Agree(Peer);
    const providers::Hold slowCard(providers::Filter{Api::DeriveKey});
    const auto first = Server.Send(Hashing(secret));
    // With the provider held inside the first derivation, everything sent from here on has to
    // queue up and be counted.
    ASSERT_TRUE(slowCard.WaitUntilHeld());

    wire::DeriveKey crowded = Hashing(secret);
    crowded.Parameters.assign(crowd.Parameters, {wire::kHmacKey, Bytes(crowd.DataSize, 0x5A)}); // Of no use here.
    crowded.SharedData = crowd.SharedData;
    std::vector<decltype(Server.Send(crowded))> derivations;
    for (std::size_t i = 0; i < crowd.Requests; ++i)
    {
        derivations.push_back(Server.Send(crowded));
    }
    Server.Call(wire::EstablishContext{}); // Answered once every derivation before it has been read.

    // As the packets of refused derivations are given back, a later one may fit again.
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < crowd.Requests; ++i)
    {
        // The provider is still held, so an answer that is already there can only be a refusal.
        if (derivations[i].IsAnswered())
        {
            EXPECT_THAT(derivations[i].Wait(), HasResult(NTE_NO_MEMORY)) << i;
        }
        else
        {
            waiting.push_back(i);
        }
    }
    ASSERT_LT(waiting.size(), crowd.Requests) << "Every derivation was taken on";
    EXPECT_GE(waiting.size(), 1U);
    // A request of the shared kind costs at least 256 * (64 + 4000) = 1,040,384 bytes, so no more
    // than 64 of the 80 may be waiting.
    EXPECT_LE(waiting.size() * crowd.Parameters * (kLeastCostOfAParameter + crowd.DataSize), kBudget);

    slowCard.Release();
    EXPECT_EQ(first.Wait().Data, HashedSecret(Peer));
    for (const std::size_t i : waiting)
    {
        // The HMAC key has no effect on a plain hash, so the crowded requests give the same value
        // as the first.
        ASSERT_EQ(derivations[i].Wait().Data, HashedSecret(Peer)) << i;
    }
    // Each derivation that was taken on costs two calls, one for the size and one for the data.
    EXPECT_EQ(Calls(Api::DeriveKey).size(), 2 * (1 + waiting.size())) << "A refused derivation reached the provider";
}

} // namespace
