// Which provider a card gets, and where its requests go.

#include "tests/crypto/CryptoFixture.h"

using namespace standin;
using providers::Api;
using testing::IsEmpty;
using testing::SizeIs;

namespace
{

// The monitor's wait for a change after it was asked to look again: it lasts a pause, a second.
const service::Filter kPauseWait{service::Api::GetStatusChange,
                                 [](const service::Call& call) { return call.Numbers.at(0) == 1000; }};
const service::Filter kPausePassed{service::Api::GetStatusChange, [](const service::Call& call) {
                                       return call.Numbers.at(0) == 1000 && call.Result == SCARD_E_TIMEOUT;
                                   }};
const service::Filter kEndlessWait{service::Api::GetStatusChange,
                                   [](const service::Call& call) { return call.Numbers.at(0) == INFINITE; }};

service::Filter ProviderLookup(DWORD providerId)
{
    return {service::Api::GetCardTypeProviderName,
            [providerId](const service::Call& call) { return call.Numbers.at(0) == providerId; }};
}

constexpr DWORD kCspLookup = 2;
constexpr DWORD kKspLookup = 3;

// Unlike an answer that the service knows no such card, these say nothing of the card.
struct LookupFailure
{
    const char* What;
    service::Filter Call;
    LONG Code;
};

const LookupFailure kPassingLookupFailures[] = {
    {"the card", service::Api::ListCards, SCARD_E_NO_MEMORY},
    {"the card, lost on the way", service::Api::ListCards, SCARD_E_COMM_DATA_LOST},
    {"the CSP", ProviderLookup(kCspLookup), SCARD_E_NO_MEMORY},
    {"the CSP, unreadable", ProviderLookup(kCspLookup), SCARD_E_READER_UNAVAILABLE},
    {"the KSP, lost on the way", ProviderLookup(kKspLookup), SCARD_E_COMM_DATA_LOST},
    {"a context", service::Api::EstablishContext, SCARD_E_NO_MEMORY},
};

// Until the monitor waits for a change without end: it has nothing left to look up again. The log must be on.
void WaitUntilNothingIsAsked()
{
    ASSERT_TRUE(WaitUntil([] {
        const std::vector<service::Call> waits = service::Calls(service::Api::GetStatusChange);
        return !waits.empty() && kEndlessWait.Matches(waits.back()) && !waits.back().Result;
    }));
    ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));
}

// The card's use changes its reader's state too, and the server is told; a status made for a lookup would only repeat
// what it was told last.
void ExpectOnlyChangesTold(const std::vector<wire::ReadersStatus>& statuses)
{
    ASSERT_FALSE(statuses.empty());
    for (std::size_t i = 1; i < statuses.size(); ++i)
    {
        EXPECT_NE(statuses[i].Readers, statuses[i - 1].Readers) << "status " << i << " tells nothing new";
    }
}

class Selection : public CryptoFixture
{
protected:
    Family ServedBy()
    {
        EXPECT_THAT(Ask(wire::VerifyPin{Key()}), Succeeds());
        const bool ksp = !Calls(Api::OpenKey).empty();
        const bool csp = !Calls(Api::CspAcquireContext).empty();
        return ksp && csp ? Family::Both : ksp ? Family::Ksp : csp ? Family::Csp : Family::Neither;
    }

    // A listing that fails in each family: of the keys on TheCard, and of the CSP's context on a card of its own.
    struct ListingFailure
    {
        Card Inserted;
        providers::Filter Call;
    };

    std::vector<ListingFailure> ListingFailures()
    {
        return {{TheCard, Api::EnumKeys}, {IssueCard(Family::Csp), Api::CspAcquireContext}};
    }
};

struct Choice
{
    const char* Name;
    Family Offered;
    std::uint32_t Level;
    const wchar_t* OverwrittenTypes;
    bool OverwriteOnRequest;

    Family Chosen;
    const wchar_t* ReportedProvider;
};

void PrintTo(const Choice& choice, std::ostream* out)
{
    *out << choice.Name;
}

class ProviderChoice : public Selection, public testing::WithParamInterface<Choice>
{
};

constexpr Choice kChoices[] = {
    {"OnlyKsp", Family::Ksp, 3, L"Nimo Test Card", true, Family::Ksp, L""},
    {"OnlyKspAtLevel1", Family::Ksp, 1, L"", true, Family::Ksp, kKspName},
    {"OnlyCsp", Family::Csp, 3, L"", false, Family::Csp, kCspName},
    {"Both", Family::Both, 2, L"", false, Family::Ksp, kCspName},
    {"BothAtLevel1", Family::Both, 1, L"", false, Family::Ksp, kKspName},
    {"BothAtLevel1WithOverwrite", Family::Both, 1, L"", true, Family::Ksp, kCspName},
    {"Listed", Family::Both, 3, L"Other;Nimo Test Card;More", false, Family::Csp, kCspName},
    {"NearlyListed", Family::Both, 3, L"nimo test card;Nimo Test;Nimo Test Card 1", false, Family::Ksp, kCspName},
};

INSTANTIATE_TEST_SUITE_P(, ProviderChoice, testing::ValuesIn(kChoices), testing::PrintToStringParamName());

TEST_P(ProviderChoice, DecidesTheReportAndTheRoute)
{
    const Choice& choice = GetParam();
    Registry.Set(L"SmartCardNamesCspOverwrite", choice.OverwrittenTypes);
    Registry.Set(L"EnableCspOverwriteForCspRequests", choice.OverwriteOnRequest);

    const auto status = StartWith(choice.Offered, choice.Level);

    const bool ksp = choice.Chosen == Family::Ksp;
    EXPECT_EQ(status.Provider, choice.ReportedProvider);
    EXPECT_EQ(status.KeyStorageProvider, ksp && choice.Level >= 2 ? kKspName : L"");
    EXPECT_EQ(status.SupportLevel, choice.Level < 2 ? 0U : ksp ? 3U : 1U);
    EXPECT_EQ(status.Containers, wire::Names{kLogon});
    EXPECT_EQ(ServedBy(), choice.Chosen);

    wire::KeyRequest wish = Key();
    wish.Flags = wire::kWantsCsp;
    const bool granted = !ksp || (choice.Offered == Family::Both && choice.OverwriteOnRequest);
    wish.Provider = granted ? kCspName : kKspName;
    EXPECT_THAT(Ask(wire::VerifyPin{wish}), Succeeds());
    EXPECT_EQ(Calls(Api::CspAcquireContext).size(), granted ? 1U : 0U);
}

TEST_F(Selection, EachReaderHasItsOwnRoute)
{
    StartWith(Family::Ksp);
    service::PlugReader({kOtherReader}, IssueCard(Family::Csp));
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kOtherReader);

    EXPECT_THAT(Ask(wire::VerifyPin{Key(AT_KEYEXCHANGE, kLogon, kOtherReader)}), Succeeds());
    EXPECT_EQ(Calls(Api::CspAcquireContext).size(), 1U);
    EXPECT_EQ(ServedBy(), Family::Ksp);
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty()) << "The first card was discovered again";
}

TEST_F(Selection, ANameWithoutAKnownReaderReachesNoProvider)
{
    StartWith(Family::Both);
    const std::wstring prefix = LR"(\\.\)";
    for (const std::wstring& name : {std::wstring(), std::wstring(kLogon), prefix, prefix + L"Nobody\\Logon",
                                     kReader + L"\\Logon", prefix + kReader + L"\\Logon\\More"})
    {
        SCOPED_TRACE(testing::PrintToString(name));
        wire::KeyRequest key = Key();
        key.Container = name;
        EXPECT_THAT(Ask(wire::GetKeyContainer{key}), HasResult(SCARD_E_UNKNOWN_READER));
        EXPECT_THAT(Server.Call(Signing(key)), HasResult(SCARD_E_UNKNOWN_READER));
        EXPECT_THAT(Server.Call(wire::DecryptKey{key}), HasResult(SCARD_E_UNKNOWN_READER));
        EXPECT_THAT(Server.Call(wire::VerifyPin{key}), HasResult(SCARD_E_UNKNOWN_READER));
        EXPECT_THAT(Calls(), IsEmpty());
    }

    wire::KeyRequest key = Key();
    key.Container = prefix + L'\\' + kReader + LR"(\\Logon\)";
    EXPECT_THAT(Server.Call(wire::VerifyPin{key}), Succeeds()) << "Surplus backslashes do not count";
}

// A provider that is installed but that the card's report does not name is never opened for it, and nor is the right
// provider under the wrong field or on another reader's card. Otherwise the server would choose what runs here.
struct Stranger
{
    const char* Name;
    Family Offered;
    std::uint32_t Level;
    bool InProviderField; // Or else in the field of the KSP.
    const wchar_t* Provider;
};

void PrintTo(const Stranger& stranger, std::ostream* out)
{
    *out << stranger.Name;
}

class UnreportedProvider : public Selection, public testing::WithParamInterface<Stranger>
{
};

constexpr Stranger kStrangers[] = {
    {"OtherKsp", Family::Ksp, 3, false, kOtherKspName},
    {"OtherKspAtLevel1", Family::Ksp, 1, true, kOtherKspName},
    {"OtherCsp", Family::Csp, 3, true, kOtherCspName},
    {"KspForACspCard", Family::Csp, 3, true, kKspName},
    {"CspInTheFieldOfTheKsp", Family::Both, 2, false, kCspName},
    {"KspWithATail", Family::Ksp, 3, false, L"Nimo Test Key Storage Provider 2"},
    {"CspInOtherLetterCase", Family::Csp, 3, true, L"NIMO TEST CRYPTO PROVIDER"},
};

INSTANTIATE_TEST_SUITE_P(, UnreportedProvider, testing::ValuesIn(kStrangers), testing::PrintToStringParamName());

TEST_P(UnreportedProvider, IsAnsweredAsAnUnknownReaderWithoutAPin)
{
    const Stranger& stranger = GetParam();
    StartWith(stranger.Offered, stranger.Level);
    wire::KeyRequest key = Key();
    (stranger.InProviderField ? key.Provider : key.KeyStorageProvider) = stranger.Provider;

    EXPECT_THAT(Ask(wire::GetKeyContainer{key}), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Server.Call(Signing(key)), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Server.Call(wire::DecryptKey{key}), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Server.Call(wire::VerifyPin{key}), HasResult(SCARD_E_UNKNOWN_READER));
    if (stranger.Level == 3)
    {
        const peer::EcdhKey peerKey(peer::Curve::P256);
        EXPECT_THAT(Server.Call(wire::CreateSecretAgreement{key, wire::kBlobForm, peerKey.GetPublicBlob()}),
                    HasResult(SCARD_E_UNKNOWN_READER));
        EXPECT_THAT(Server.Call(wire::DeriveKey{key, 1, wire::kKdfHash}), HasResult(SCARD_E_UNKNOWN_READER));
    }
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 0U);

    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds()) << "The reader itself is known";
}

// A card that no KSP serves has no KSP's name in its report, so an empty name matches nothing either.
TEST_F(Selection, AnEmptyNameOpensNoKspForACardThatTheCspServes)
{
    StartWith(Family::Csp);
    wire::KeyRequest key = Key();
    key.KeyStorageProvider.clear();
    const peer::EcdhKey peerKey(peer::Curve::P256);

    EXPECT_THAT(Ask(wire::CreateSecretAgreement{key, wire::kBlobForm, peerKey.GetPublicBlob()}),
                HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Server.Call(wire::DeriveKey{key, 1, wire::kKdfHash}), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 0U);
}

TEST_F(Selection, ACardWithoutProvidersIsRefusedAndNotReported)
{
    StartWith(Family::Ksp);
    const auto expectRefusal = [this](const Card& card) {
        RemoveCard();
        service::InsertCard(kReader, card);
        WaitForReader(kReader, SCARD_STATE_PRESENT);
        EXPECT_THAT(Ask(Signing(Key())), HasResult(SCARD_E_UNKNOWN_CARD));
        EXPECT_THAT(Calls(), IsEmpty());
    };

    expectRefusal(IssueCard(Family::Neither));
    expectRefusal(MakeCard(LogonToken(), {.Atr = {0x3B, 0x00}}));
    service::Fail(service::Api::ListCards, SCARD_E_UNKNOWN_CARD);
    expectRefusal(TheCard);

    // What the service answered stands: the next readers status does not look the card up again.
    service::PlugReader({kOtherReader}, TheCard);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kOtherReader);
}

// Unlike an answer that the service knows no such card, a failure of the lookup says nothing of the card. The monitor
// is kept from ending its pause, so that only the readers status can have the card looked up again.
TEST_F(Selection, ALookupThatFailedIsMadeAgainAtTheNextReadersStatus)
{
    StartWith(Family::Ksp);
    for (const LookupFailure& failure : kPassingLookupFailures)
    {
        SCOPED_TRACE(failure.What);
        RemoveCard();
        service::StartLog();
        service::Hold pause(kPauseWait);
        service::Fail(failure.Call, failure.Code);
        service::InsertCard(kReader, TheCard);
        WaitForReader(kReader, SCARD_STATE_PRESENT);
        ASSERT_TRUE(pause.WaitUntilHeld());
        EXPECT_THAT(Ask(Signing(Key())), HasResult(SCARD_E_UNKNOWN_CARD));
        EXPECT_THAT(Calls(), IsEmpty());
        EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());

        // Any change will do, even of another reader. The wait sees it at once, and the next wait is held again.
        service::PlugReader({kOtherReader});
        pause.ReleaseOne();
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kReader);
        EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
        pause.Release();
        service::UnplugReader(kOtherReader);
        WaitForUnplugged(kOtherReader);
        ASSERT_TRUE(service::WaitUntilReturned(kPausePassed)); // Nothing is left to look up again.
    }
}

// A listing that failed leaves the card routed, but the server would never hear of its containers.
TEST_F(Selection, AListingThatFailedIsMadeAgainAtTheNextReadersStatus)
{
    StartWith(Family::Ksp);
    for (const ListingFailure& failure : ListingFailures())
    {
        SCOPED_TRACE(testing::PrintToString(failure.Call.Function));
        RemoveCard();
        service::StartLog();
        service::Hold pause(kPauseWait);
        providers::Fail(failure.Call, NTE_FAIL);
        service::InsertCard(kReader, failure.Inserted);
        WaitForReader(kReader, SCARD_STATE_PRESENT);
        ASSERT_TRUE(pause.WaitUntilHeld());

        // The worker answers in turn, so its listing has failed by the time the answer comes.
        EXPECT_THAT(Ask(wire::VerifyPin{Key()}), Succeeds());
        EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());

        service::PlugReader({kOtherReader});
        pause.ReleaseOne();
        const wire::KeyContainersStatus status = Server.Next<wire::KeyContainersStatus>();
        EXPECT_EQ(status.Reader, kReader);
        EXPECT_EQ(status.Atr, failure.Inserted.Atr);
        pause.Release();
        service::UnplugReader(kOtherReader);
        WaitForUnplugged(kOtherReader);
        ASSERT_TRUE(service::WaitUntilReturned(kPausePassed)); // Nothing is left to look up again.
    }
}

// On a quiet desk no readers status may come for hours, and a server sends nothing for a card that it was not told of.
// Once the monitor has paused, the card is looked up again all the same, and the server hears of nothing else.
TEST_F(Selection, ALookupThatFailedForNowIsMadeAgainOnAQuietDesk)
{
    StartWith(Family::Ksp);
    for (const LookupFailure& failure : kPassingLookupFailures)
    {
        SCOPED_TRACE(failure.What);
        RemoveCard();
        service::Fail(failure.Call, failure.Code);
        service::InsertCard(kReader, TheCard);

        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kReader);
        EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
        ExpectOnlyChangesTold(Server.TakeAll<wire::ReadersStatus>());
    }
}

// One lookup after each pause that passed, and none in between.
TEST_F(Selection, ALookupThatKeepsFailingIsMadeAgainAfterEachPause)
{
    constexpr std::size_t kFailures = 3;
    StartWith(Family::Ksp);
    RemoveCard();
    service::StartLog();
    service::Fail(service::Api::ListCards, SCARD_E_COMM_DATA_LOST, kFailures);
    service::InsertCard(kReader, TheCard);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kReader);

    std::vector<std::string> steps;
    for (const service::Call& call : service::Calls())
    {
        if (call.Function == service::Api::ListCards)
        {
            steps.emplace_back("lookup");
        }
        else if (kPauseWait.Matches(call) && call.Result == SCARD_E_TIMEOUT)
        {
            steps.emplace_back("pause");
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"lookup", "pause", "lookup", "pause", "lookup", "pause", "lookup"}));
    ExpectOnlyChangesTold(Server.TakeAll<wire::ReadersStatus>());
}

TEST_F(Selection, AListingThatFailedIsMadeAgainOnAQuietDesk)
{
    StartWith(Family::Ksp);
    for (const ListingFailure& failure : ListingFailures())
    {
        SCOPED_TRACE(testing::PrintToString(failure.Call.Function));
        RemoveCard();
        providers::Fail(failure.Call, NTE_FAIL);
        service::InsertCard(kReader, failure.Inserted);

        const wire::KeyContainersStatus status = Server.Next<wire::KeyContainersStatus>();
        EXPECT_EQ(status.Reader, kReader);
        EXPECT_EQ(status.Atr, failure.Inserted.Atr);
        EXPECT_THAT(Ask(wire::VerifyPin{Key()}), Succeeds());
        ExpectOnlyChangesTold(Server.TakeAll<wire::ReadersStatus>());
    }
}

// The monitor goes round for the card in the other reader, whose lookup failed for now; the card whose type the
// service does not know is not looked up again.
TEST_F(Selection, ALookupWhoseAnswerStandsIsNotMadeAgainAfterAPause)
{
    StartWith(Family::Ksp);
    RemoveCard();
    service::StartLog();
    service::Fail(service::Api::ListCards, SCARD_E_UNKNOWN_CARD);
    service::InsertCard(kReader, TheCard);
    WaitForReader(kReader, SCARD_STATE_PRESENT);

    service::Fail(service::Api::ListCards, SCARD_E_NO_MEMORY);
    service::PlugReader({kOtherReader}, IssueCard(Family::Ksp));
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kOtherReader);
    EXPECT_THAT(service::Calls(service::Api::ListCards), SizeIs(3));
    EXPECT_THAT(Ask(Signing(Key())), HasResult(SCARD_E_UNKNOWN_CARD));
    EXPECT_THAT(Calls(), IsEmpty());
}

// A cancel that comes before the service has begun the wait is lost. The monitor is held just as it enters its wait
// after the card came, and the lookup fails only then; the ask is seen once the wait has begun.
TEST_F(Selection, AnAskThatComesAsTheMonitorEntersItsWaitIsSeen)
{
    StartWith(Family::Ksp);
    RemoveCard();
    ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));
    service::Hold entering(kEndlessWait);
    service::Hold lookup(service::Api::ListCards);
    service::StartLog();
    service::Fail(service::Api::ListCards, SCARD_E_NO_MEMORY);
    service::InsertCard(kReader, TheCard);
    ASSERT_TRUE(entering.WaitUntilHeld());
    ASSERT_TRUE(lookup.WaitUntilHeld());
    lookup.Release();
    ASSERT_TRUE(service::WaitUntilReturned(service::Api::Cancel));
    entering.Release();

    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kReader);
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

// What happens to the desk before the monitor's pause ends decides what the server hears: only of the card that is
// there once the desk is quiet, once, and never of the card whose lookup failed.
TEST_F(Selection, ALookupThatFailedGivesWayToWhatHappensBeforeThePauseEnds)
{
    StartWith(Family::Ksp);
    const Card other = IssueCard(Family::Csp);
    const auto expectReported = [this](const Card& card) {
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, card.Atr);
    };
    const struct
    {
        const char* What;
        std::function<void()> Meanwhile;
        const Card* Reported; // The card that the server hears of.
        std::function<void()> Restore = [] {};
    } cases[] = {
        {"the card is swapped",
         [&] {
             service::RemoveCard(kReader);
             service::InsertCard(kReader, other);
         },
         &other},
        {"the card is pulled", [] { service::RemoveCard(kReader); }, nullptr,
         [&] {
             service::InsertCard(kReader, TheCard);
             expectReported(TheCard);
         }},
        {"the reader goes", [] { service::UnplugReader(kReader); }, nullptr,
         [&] {
             service::PlugReader({kReader}, TheCard);
             expectReported(TheCard);
         }},
        {"the service restarts",
         [] {
             service::Stop();
             service::Start();
         },
         &TheCard},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.What);
        RemoveCard();
        service::StartLog();
        {
            service::Hold pause(kPauseWait);
            service::Fail(service::Api::ListCards, SCARD_E_NO_MEMORY);
            service::InsertCard(kReader, TheCard);
            ASSERT_TRUE(pause.WaitUntilHeld());
            each.Meanwhile();
        }
        if (each.Reported)
        {
            expectReported(*each.Reported);
        }
        ASSERT_TRUE(service::WaitUntilReturned(kPausePassed));
        ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));
        RoundTrip();
        EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty()) << "told twice, or of a card gone";
        EXPECT_THAT(service::Calls(service::Api::ListCards), SizeIs(each.Reported ? 2 : 1));
        each.Restore();
    }
}

// The pause ends while the server rebinds, between its request and its commit, and the lookup at the commit fails
// again. The card is still looked up again, and the new binding hears of it once; the close then holds up nothing.
TEST_F(Selection, ALookupThatFailedAcrossARebindReachesTheNewBinding)
{
    StartWith(Family::Ksp);
    RemoveCard();
    service::StartLog();
    wire::Capabilities accepted;
    {
        service::Hold pause(kPauseWait);
        service::Fail(service::Api::ListCards, SCARD_E_NO_MEMORY, 2);
        service::InsertCard(kReader, TheCard);
        ASSERT_TRUE(pause.WaitUntilHeld());
        accepted = Server.Call(wire::BindRequest{wire::CryptoCapabilities(3, wire::kClearPin)});
    }
    ASSERT_TRUE(service::WaitUntilReturned(kPausePassed));
    Server.Post(wire::BindCommit{accepted});

    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, TheCard.Atr);
    EXPECT_THAT(service::Calls(service::Api::ListCards), SizeIs(3));
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
    WaitUntilNothingIsAsked();
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());

    service::Fail(service::Api::ListCards, SCARD_E_COMM_DATA_LOST, service::kAlways);
    RemoveCard();
    const std::size_t passed = service::Calls(kPausePassed).size();
    service::InsertCard(kReader, TheCard);
    ASSERT_TRUE(service::WaitUntilReturned(kPausePassed, passed + 1));
    Unload();
    service::ForgetFailures();
}

TEST_F(Selection, TheRouteGoesWithTheCardAndTheReader)
{
    StartWith(Family::Ksp);

    // The route is of the card that has gone, so nothing reaches the KSP.
    RemoveCard();
    EXPECT_THAT(Ask(wire::VerifyPin{Key()}), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(Calls(), IsEmpty());

    const Card next = IssueCard(Family::Csp);
    service::InsertCard(kReader, next);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
    EXPECT_EQ(ServedBy(), Family::Csp);

    service::UnplugReader(kReader);
    WaitForUnplugged(kReader);
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), HasResult(SCARD_E_UNKNOWN_READER));
}

TEST_F(Selection, WithoutRedirectionNoProviderIsTouched)
{
    service::PlugReader({kReader}, IssueCard(Family::Both));
    Start();
    WaitForReader(kReader, SCARD_STATE_PRESENT);

    Server.Post(wire::VerifyPin{Key()});
    RoundTrip();
    Unload();

    EXPECT_THAT(Calls(), IsEmpty());
}

} // namespace
