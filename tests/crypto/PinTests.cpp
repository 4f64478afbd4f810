// How a PIN gets to the card, in clear and encrypted, and that it stays nowhere.

#include "tests/crypto/CryptoFixture.h"
#include "tests/support/FreeWatch.h"
#include "tests/support/TraceCapture.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

using namespace standin;
using providers::Api;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

// Held without a terminator: the decryption tests append one themselves where they want it.
const Bytes kAnsiPin = BytesOf("test-pin");
const Bytes kUtf16PinAndTerminator = wire::FromString(kTestPin);

// Turns each char into one unit without decoding, which is right for ASCII alone. The callers pass
// Base64, hexadecimal and digits.
std::wstring Widen(std::string_view text)
{
    return {text.begin(), text.end()};
}

// DriverKey stays empty until TakeDriverKey has run, and Encrypted dereferences it. A test must
// therefore call StartEncrypting or TakeDriverKey before it asks for an encrypted PIN.
class Pin : public CryptoFixture
{
protected:
    // Returns the text of the driver's key.
    std::string StartEncrypting(Family family, std::uint32_t level = 3)
    {
        StartWith(family, level, LogonToken(), wire::kClearPin | wire::kRsaEncryptedPin);
        return TakeDriverKey();
    }

    std::string TakeDriverKey()
    {
        // Takes the message off the queue, so that a later TakeAll that comes back empty proves
        // that the key was not sent a second time.
        const std::wstring text = Server.Next<wire::PinEncryptionInfo>().PublicKey;
        std::string pem(text.size(), '\0');
        std::transform(text.begin(), text.end(), pem.begin(), [](wchar_t unit) { return static_cast<char>(unit); });
        DriverKey = peer::PublicKey::FromPem(pem);
        return pem;
    }

    // Marks the text as encrypted without encrypting it, so a test can also pass text that is no
    // ciphertext at all.
    wire::KeyRequest WithPinText(const std::wstring& text, std::uint32_t flags = 0) const
    {
        wire::KeyRequest key = Key();
        key.PinType = wire::kPinEncrypted | wire::kExchangePin;
        key.Pin = text;
        key.Flags = flags;
        return key;
    }

    // Encrypted the way the flags say.
    wire::KeyRequest Encrypted(ByteSpan pin = kAnsiPin, std::uint32_t flags = 0) const
    {
        const Bytes sealed = (flags & wire::kOaepPin) != 0 ? DriverKey->EncryptOaep(peer::Hash::Sha1, {}, pin)
                                                           : DriverKey->EncryptPkcs1(pin);
        // RSA yields its number with the high byte first, so it is reversed unless the flags
        // announce big-endian order. With a key of 2048 bits the 256 bytes become 344 characters
        // of Base64.
        return WithPinText(Widen(peer::Base64((flags & wire::kBigEndianPin) != 0 ? sealed : Reversed(sealed))), flags);
    }

    // What the provider was given as the PIN during the last Ask; an empty text clears it.
    std::vector<std::wstring> PinsSet() const
    {
        // A PIN may be cleared after the request has been answered. Without this wait the list
        // could lack its last entry, the empty text.
        Settle();
        std::vector<std::wstring> pins;
        for (const providers::Call& call : providers::Calls())
        {
            // A CSP is given its PIN through CspSetProvParam, a KSP through a property, so one
            // list serves both families and keeps the order of the calls.
            if (call.Function == Api::CspSetProvParam || call.Name == NCRYPT_PIN_PROPERTY)
            {
                pins.push_back(call.Value);
            }
        }
        return pins;
    }

    // The appended zero counts as part of the string: "test-pin" gives nine units, which is how
    // the recorded value compares when the terminator was passed along.
    static inline const std::wstring kTerminated = std::wstring(kTestPin) + L'\0';

    std::optional<peer::PublicKey> DriverKey;
};

class EitherPin : public Pin, public testing::WithParamInterface<Family>
{
};

INSTANTIATE_TEST_SUITE_P(, EitherPin, testing::Values(Family::Ksp, Family::Csp), testing::PrintToStringParamName());

TEST_P(EitherPin, OfEachKindIsPresentedOnceAndCleared)
{
    StartWith(GetParam());
    for (const std::uint32_t type :
         {wire::kAdminPin, wire::kExchangePin, wire::kSignaturePin, wire::kPinInClear | wire::kAdminPin})
    {
        wire::KeyRequest key = Key();
        key.PinType = type;

        EXPECT_THAT(Ask(wire::VerifyPin{key}), Succeeds()) << type;
        // Exactly two calls, in this order: the PIN with its terminator, then the empty text that
        // clears it. A second presentation would show up as a third entry.
        EXPECT_THAT(PinsSet(), ElementsAre(kTerminated, L""));
        for (const providers::Call& call : providers::Calls(Api::CspSetProvParam))
        {
            // The mask takes off the kPinInClear mark. The kinds follow one another as the PP_
            // constants do, so the distance from kAdminPin gives the parameter: a signature PIN
            // lies two after PP_ADMIN_PIN. For a KSP the loop has nothing to go through.
            EXPECT_EQ(call.Number, PP_ADMIN_PIN + (type & 0xFFFF) - wire::kAdminPin);
        }
    }
}

TEST_P(EitherPin, AWrongOneCostsOneAttemptEachTime)
{
    StartWith(GetParam());
    wire::KeyRequest key = Key();
    key.Pin = L"wrong";

    EXPECT_THAT(Ask(Signing(key)), HasResult(SCARD_W_WRONG_CHV));
    // No empty text follows, because a PIN that the card refused is not cleared.
    EXPECT_THAT(PinsSet(), ElementsAre(key.Pin + L'\0'));
    EXPECT_THAT(Server.Call(wire::DecryptKey{.Key = key, .Data = Bytes(256, 1)}), HasResult(SCARD_W_WRONG_CHV));
    // The signature and the decryption have each cost one attempt, so one of three is left for the
    // empty PIN below.
    EXPECT_EQ(PinCountsOf(TheCard).AttemptsLeft, 1U);

    key.Pin.clear();
    EXPECT_THAT(Ask(wire::VerifyPin{key}), HasResult(SCARD_W_WRONG_CHV));
    // An empty PIN goes out as a lone terminator, one unit long. Passed as a text of no units it
    // would be the call that clears a PIN, and would not be checked at all.
    EXPECT_THAT(PinsSet(), ElementsAre(std::wstring(1, L'\0')));

    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), HasResult(SCARD_W_CHV_BLOCKED));
    // The right PIN was still presented to the blocked card, which makes four: signature,
    // decryption, empty PIN and this one.
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 4U);
}

TEST_P(EitherPin, OfAnUnknownKindIsNotPresented)
{
    StartWith(GetParam());
    // The mark for a clear PIN does not make up for a kind that is missing or unknown, so marked
    // values are tried beside bare ones.
    for (const std::uint32_t type : {0U, 4U, wire::kPinInClear, wire::kPinInClear | 0x102})
    {
        wire::KeyRequest key = Key();
        key.PinType = type;
        EXPECT_THAT(Ask(wire::VerifyPin{key}), HasResult(NTE_FAIL)) << type;
        EXPECT_THAT(Server.Call(Signing(key)), HasResult(NTE_FAIL)) << type;
        EXPECT_THAT(PinsSet(), IsEmpty());
    }
}

TEST_P(EitherPin, TheAnswerDoesNotWaitForTheClearingNorDependOnIt)
{
    StartWith(GetParam());
    // Matches the clearing call alone, by its empty value. The call that sets the PIN goes through
    // untouched.
    const providers::Filter clearing = {GetParam() == Family::Ksp ? Api::SetProperty : Api::CspSetProvParam,
                                        [](const providers::Call& call) { return call.Value.empty(); }};
    providers::Hold hold(clearing);
    providers::Fail(clearing, NTE_FAIL);

    // Returns while the clearing is still held. If the answer waited for the clearing, this call
    // would not come back, since the release follows it.
    const auto response = Server.Call(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());
    hold.Release();
    EXPECT_TRUE(IsSignedBy(Key(), response));

    Unload();
    // The clearing was made to fail, so the PIN is still set after the unload, while everything
    // else has been closed. The reset then removes this expected remainder.
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{.Pins = 1});
    providers::Reset();
}

TEST_F(Pin, TheCspComparesTheWholeTypeWithTheKeySpec)
{
    StartWith(Family::Csp);
    // Each pair joins a key with the PIN kind of the other key.
    for (const auto& [keySpec, type] :
         {std::pair{AT_KEYEXCHANGE, wire::kSignaturePin}, {AT_SIGNATURE, wire::kExchangePin}})
    {
        wire::KeyRequest key = Key(keySpec);
        key.PinType = type;
        EXPECT_THAT(Ask(Signing(key)), HasResult(NTE_FAIL));
        EXPECT_THAT(Server.Call(wire::DecryptKey{.Key = key, .Data = Bytes(256, 1)}), HasResult(NTE_FAIL));
        EXPECT_THAT(PinsSet(), IsEmpty());
        // A verification uses no key, so the mismatch that stops a signature or a decryption does
        // not matter here.
        EXPECT_THAT(Server.Call(wire::VerifyPin{key}), Succeeds());

        // With the mark in it the type as a whole no longer equals the other key's kind, so the
        // pair refused above now signs.
        key.PinType |= wire::kPinInClear;
        EXPECT_TRUE(IsSignedBy(key, Server.Call(Signing(key))));
    }
}

TEST_F(Pin, TheCspClearsAVerifiedOneBeforeItAnswers)
{
    StartWith(Family::Csp);
    // Holds the clearing call, so the test can look at the request while the PIN is verified but
    // not yet cleared.
    providers::Hold hold({Api::CspSetProvParam, [](const providers::Call& call) { return call.Value.empty(); }});

    const auto pending = Server.Send(wire::VerifyPin{Key()});
    ASSERT_TRUE(hold.WaitUntilHeld());
    // Gives the driver the time to have answered. Without it the next check could pass merely
    // because it came too early.
    RoundTrip();
    EXPECT_FALSE(pending.IsAnswered());

    hold.Release();
    EXPECT_THAT(pending.Wait(), Succeeds());
}

// Encryption

TEST_F(Pin, TheDriversKeyComesAsPemText)
{
    const std::string pem = StartEncrypting(Family::Ksp);

    EXPECT_EQ(DriverKey->GetBits(), 2048U);
    const std::string base64 = peer::Base64(DriverKey->GetDer());
    std::string expected = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t start = 0; start < base64.size(); start += 64)
    {
        // The line ends are mixed: the frame uses a bare line feed, the Base64 lines a carriage
        // return too, and an empty line precedes the footer. For 294 bytes of DER, 392 characters
        // make seven lines, the last of eight, and the whole text has 459 characters.
        expected += base64.substr(start, 64) + "\r\n";
    }
    EXPECT_EQ(pem, expected + "\n-----END PUBLIC KEY-----\n");
}

TEST_P(EitherPin, IsDecryptedWithEachPaddingAndByteOrder)
{
    StartEncrypting(GetParam(), 2);
    for (const std::uint32_t flags : {0U, wire::kOaepPin, wire::kBigEndianPin, wire::kOaepPin | wire::kBigEndianPin})
    {
        // Whether or not the server has encrypted a terminator, the provider finds one.
        for (const Bytes& pin : {kAnsiPin, kAnsiPin + Bytes{0}, kAnsiPin + Bytes{0, 'x'}})
        {
            EXPECT_THAT(Ask(wire::VerifyPin{Encrypted(pin, flags)}), Succeeds()) << flags;
            EXPECT_THAT(PinsSet(), ElementsAre(kTerminated, L""));
        }
    }
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Encrypted()))));

    // The longest that fits leaves no slack behind it.
    const std::string longest(245, '7');
    EXPECT_THAT(Ask(wire::VerifyPin{Encrypted(BytesOf(longest))}), HasResult(SCARD_W_WRONG_CHV));
    EXPECT_THAT(PinsSet(), ElementsAre(Widen(longest) + L'\0'));
}

TEST_P(EitherPin, Level1KnowsOnePaddingAndByteOrder)
{
    StartEncrypting(GetParam(), 1);
    wire::KeyRequest key = Encrypted();
    // The PIN was sealed with PKCS #1 and sent in little-endian order, and the flags now claim the
    // opposite of both. Success shows that they are ignored at level 1.
    key.Flags = wire::kOaepPin | wire::kBigEndianPin;

    EXPECT_THAT(Server.Call(wire::VerifyPin{key}), Succeeds());
}

TEST_F(Pin, Utf16ReachesTheKspJustAsItWasEncrypted)
{
    StartEncrypting(Family::Ksp);

    EXPECT_THAT(Ask(wire::VerifyPin{Encrypted(kUtf16PinAndTerminator, wire::kUtf16Pin)}), Succeeds());
    EXPECT_THAT(PinsSet(), ElementsAre(kTerminated, L""));

    // Without its last byte the text has an odd length. The half unit is dropped, so the provider
    // gets the eight units and no terminator is added in its place.
    const ByteSpan halfATerminator = ByteSpan(kUtf16PinAndTerminator).first(kUtf16PinAndTerminator.size() - 1);
    EXPECT_THAT(Ask(wire::VerifyPin{Encrypted(halfATerminator, wire::kUtf16Pin)}), Succeeds());
    EXPECT_THAT(PinsSet(), ElementsAre(kTestPin, L""));

    // The bytes are taken low byte first, so AC 20 becomes the single unit 20AC. The card's answer
    // does not matter here.
    Ask(wire::VerifyPin{Encrypted(Bytes{0xAC, 0x20}, wire::kUtf16Pin)});
    EXPECT_THAT(PinsSet(), ElementsAre(L"\u20AC"));

    // A PIN of no units must not become the call that clears one, which always succeeds.
    EXPECT_THAT(Server.Call(wire::VerifyPin{Encrypted(Bytes{'1'}, wire::kUtf16Pin)}), HasResult(SCARD_W_WRONG_CHV));
}

TEST_P(EitherPin, OneThatCannotBeDecryptedCostsNoAttempt)
{
    StartEncrypting(GetParam());
    const auto verify = [this](const wire::KeyRequest& key) { return Server.Call(wire::VerifyPin{key}); };

    EXPECT_THAT(verify(WithPinText(L"not*base64!")), HasResult(ERROR_INVALID_DATA));
    // An empty text encrypts and decrypts without error under OAEP, but a PIN of no bytes is
    // refused before it gets to the card.
    EXPECT_THAT(verify(Encrypted({}, wire::kOaepPin)), HasResult(NTE_INTERNAL_ERROR));

    wire::KeyRequest otherPadding = Encrypted();
    otherPadding.Flags = wire::kOaepPin;
    EXPECT_THAT(verify(otherPadding), HasResult(NTE_INVALID_PARAMETER));

    // Fails the first call to BCryptDecrypt and then the second, since one PIN takes both. Either
    // failure must end the request before anything is presented.
    for (const std::uint32_t skipped : {0, 1})
    {
        CngFailOnce("BCryptDecrypt", STATUS_NO_MEMORY, skipped);
        EXPECT_THAT(verify(Encrypted()), HasResult(NTE_NO_MEMORY));
    }
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 0U);
}

TEST_F(Pin, WithoutTheSchemeThereIsNoKey)
{
    Registry.Set(L"SupportedPinEncryptionSchemes", wire::kClearPin);
    StartWith(Family::Ksp, 3, LogonToken(), wire::kClearPin | wire::kRsaEncryptedPin);

    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());
    // "AAAA" is valid Base64, so the refusal comes from the missing key and not from the decoding,
    // which would give ERROR_INVALID_DATA.
    EXPECT_THAT(Server.Call(wire::VerifyPin{WithPinText(L"AAAA")}), HasResult(NTE_FAIL));
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 0U);
}

TEST_F(Pin, AKeyThatCannotBeMadeLeavesPinsInClear)
{
    service::PlugReader({kReader}, IssueCard(Family::Ksp));
    const CngCounts before = GetCngCounts();
    for (const char* call :
         {"BCryptOpenAlgorithmProvider", "BCryptGenerateKeyPair", "BCryptFinalizeKeyPair", "BCryptExportKey"})
    {
        SCOPED_TRACE(call);
        CngFailOnce(call, STATUS_NO_MEMORY, 0);
        Open();
        Rebind(3, wire::kClearPin | wire::kRsaEncryptedPin);

        EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());
        // Whatever the earlier steps had opened is closed again when a later one fails. A leak at
        // any of the four steps would raise a count.
        EXPECT_EQ(GetCngCounts(), before);
        EXPECT_THAT(Server.Call(wire::VerifyPin{WithPinText(L"AAAA")}), HasResult(NTE_FAIL));
        EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
        Unload();
    }
}

// Not for the first binding with cryptographic redirection, which may have wanted clear PINs only.
TEST_F(Pin, TheKeyIsMadeForTheFirstBindingThatAgreesOnEncryptedPins)
{
    StartWith(Family::Ksp);
    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());

    CngFailOnce("BCryptGenerateKeyPair", STATUS_NO_MEMORY, 0);
    Rebind(3, wire::kClearPin | wire::kRsaEncryptedPin);
    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());
    EXPECT_THAT(Server.Call(wire::VerifyPin{WithPinText(L"AAAA")}), HasResult(NTE_FAIL));

    // A generation that failed is tried again.
    Rebind(3, wire::kRsaEncryptedPin);
    TakeDriverKey();
    EXPECT_THAT(Server.Call(wire::VerifyPin{Encrypted()}), Succeeds());
    // The refused request did not reach the card, so the verification with the new key is the one
    // presentation.
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 1U);
}

TEST_F(Pin, OneKeyServesAllBindingsAndGoesAtTheClose)
{
    StartEncrypting(Family::Ksp);

    Rebind(3, wire::kRsaEncryptedPin);
    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());
    // Still encrypted with the key sent to the first binding, which shows that the second binding
    // did not replace it.
    EXPECT_THAT(Server.Call(wire::VerifyPin{Encrypted()}), Succeeds());

    // The last binding knows nothing of the key.
    Rebind(3, wire::kClearPin);
    // Counted after the last rebinding, so the key and provider that go missing below went with
    // the close itself.
    const CngCounts before = GetCngCounts();
    Engine.Close();
    const CngCounts after = GetCngCounts();
    EXPECT_EQ(after.Keys, before.Keys - 1);
    EXPECT_EQ(after.Providers, before.Providers - 1);
    EXPECT_EQ(after.ProvidersClosedEarly, before.ProvidersClosedEarly);
}

// The buffer from which a provider was given a PIN, and whether it began with zeros when it was freed.
std::atomic<const void*> WatchedPin = nullptr;
std::atomic<bool> WatchedPinWasWiped = false;

void OnFree(ByteSpan block)
{
    // Matches only a block that starts with the PIN. The check for an empty block keeps one with a
    // null address from matching while nothing is watched.
    if (!block.empty() && block.data() == WatchedPin)
    {
        const BYTE* bytes = block.data();
        WatchedPinWasWiped = std::all_of(bytes, bytes + std::size(kTestPin), [](BYTE each) { return each == 0; });
        // The address may be handed out again, and freeing that later block must not overwrite the
        // result.
        WatchedPin = nullptr;
    }
}

TEST_P(EitherPin, IsWipedBeforeItsBufferIsFreed)
{
    WATCH_FREED_MEMORY_OR_SKIP(OnFree);
    StartEncrypting(GetParam());
    const auto watch = [](const providers::Call& call) {
        if (call.Value == kTerminated)
        {
            WatchedPin = call.Source;
        }
        // Never holds a call: the filter serves only to see the PIN's address as it passes. The
        // watcher must outlive the loop for that.
        return false;
    };
    const providers::Hold watcher({GetParam() == Family::Ksp ? Api::SetProperty : Api::CspSetProvParam, watch});

    for (const wire::KeyRequest& key : {Key(), Encrypted()})
    {
        // Reset for each key, so that a wiped clear PIN cannot vouch for the buffer of a decrypted
        // one.
        WatchedPinWasWiped = false;
        EXPECT_THAT(Server.Call(Signing(key)), Succeeds());
        Settle();
        EXPECT_TRUE(WatchedPinWasWiped) << key.PinType;
    }
}

// Letters and digits only, so that no layout of a dump can hide what it holds.
std::wstring Squeezed(std::wstring text)
{
    // Both the trace and the secret go through here before they are compared: "74 65-73" becomes
    // "746573", and "test-pin" becomes "TESTPIN".
    std::erase_if(text, [](wchar_t unit) { return std::iswalnum(unit) == 0; });
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t unit) { return static_cast<wchar_t>(std::towupper(unit)); });
    return text;
}

TEST_P(EitherPin, IsInNoTrace)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    TraceCapture trace;
    Registry.Set(L"EnableFullDataQtfTracing", 1);
    StartEncrypting(GetParam());

    const wire::KeyRequest encrypted = Encrypted();
    wire::KeyRequest unmarked = Key();
    unmarked.PinType = wire::kExchangePin;
    const wire::KeyRequest unrouted = Key(AT_KEYEXCHANGE, kLogon, L"Nobody");
    // Covers the ways a PIN can go astray as well: without its mark, for a reader that nobody has,
    // and in clear under the mark of an encrypted one.
    for (const wire::KeyRequest& key : {Key(), encrypted, unmarked, unrouted, WithPinText(kTestPin)})
    {
        // Sends each request whole and then in pieces, as the pieces and the joined request could
        // be traced separately.
        for (const SendOptions& options : {SendOptions{}, SendOptions{.PacketLimit = 100}})
        {
            Server.Call(wire::GetKeyContainer{key}, options);
            Server.Call(Signing(key), options);
            Server.Call(wire::DecryptKey{.Key = key, .Data = Bytes(256, 1)}, options);
            Server.Call(wire::VerifyPin{key}, options);
            Server.Call(wire::CreateSecretAgreement{key}, options);
            Server.Call(wire::DeriveKey{key}, options);
            Server.Call(wire::DestroySecretAgreement{key}, options);
        }
    }
    // Comes before the texts are read, so that what is traced during the unload is searched too.
    Unload();

    ASSERT_TRUE(trace.Contains(L"MsgSCardCryptSignHash")) << "The requests were not traced at all";
    for (const std::wstring& text : trace.GetTexts())
    {
        // Looks for the PIN as text, as the start of its ciphertext, and as the hexadecimal dump
        // of both encodings, where 't' is 74 or 7400.
        for (const std::wstring& secret : {std::wstring(kTestPin), encrypted.Pin.substr(0, 24),
                                           Widen(wire::ToHex(kAnsiPin)), Widen(wire::ToHex(kUtf16PinAndTerminator))})
        {
            ASSERT_EQ(Squeezed(text).find(Squeezed(secret)), std::wstring::npos) << testing::PrintToString(text);
        }
    }
}

} // namespace
