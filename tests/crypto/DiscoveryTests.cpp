// The report of a new card's key containers, and what the card module adds to it.

#include "tests/crypto/CryptoFixture.h"

#include <algorithm>

using namespace standin;
using providers::Api;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

// The default container is the last one listed.
Token ThreeContainers()
{
    // Four keys in three containers: First appears twice, with a signature key and an exchange
    // key, so a listing has to merge them.
    return {.Keys = {MakeKey(L"First", AT_SIGNATURE), MakeKey(L"Second", 0, BCRYPT_ECDH_P256_ALGORITHM),
                     MakeKey(L"Third", AT_KEYEXCHANGE), MakeKey(L"First", AT_KEYEXCHANGE)},
            .DefaultContainer = L"Third",
            .Guid = BytesOf("sixteen bytes...")};
}

const wire::Names kAsListed = {L"First", L"Second", L"Third"};
const wire::Names kDefaultFirst = {L"Third", L"First", L"Second"};

// Insert swaps the card in kReader for another and returns the report on it. It needs a card there
// already, so StartWith has to come first.
class Discovery : public CryptoFixture
{
protected:
    // Leaves the calls of just this discovery in the logs.
    wire::KeyContainersStatus Insert(const Card& card)
    {
        RemoveCard();
        // The clean-up after an earlier report could otherwise still write into the new logs.
        Settle();
        providers::StartLog();
        service::StartLog();
        service::InsertCard(kReader, card);
        return Server.Next<wire::KeyContainersStatus>();
    }

    wire::KeyContainersStatus Insert(Family family, Token token) { return Insert(IssueCard(family, std::move(token))); }
};

TEST_F(Discovery, TheKspListsEachContainerOnceWithTheDefaultFirst)
{
    const auto status = StartWith(Family::Both, 3, ThreeContainers());

    EXPECT_EQ(status.Reader, kReader);
    EXPECT_EQ(status.Atr, TheCard.Atr);
    EXPECT_EQ(status.Containers, kDefaultFirst);
    // One mask per container, in the order of the names: 0x1 is an exchange key and 0x2 a
    // signature key, so Third has 0x1 and First 0x3. Second, with its ECDH key, has 0x8.
    EXPECT_THAT(status.Slots, ElementsAre(0x1, 0x3, 0x8));
    EXPECT_EQ(status.CardHolderUniqueId, BytesOf("sixteen bytes..."));
    // Four keys take five EnumKeys calls, the last of which finds no more. The five FreeBuffer
    // calls give back four key names and the state of the enumeration.
    EXPECT_THAT(Calls(),
                ElementsAre("OpenStorageProvider Nimo Test Key Storage Provider", kSetReader, "EnumKeys 0x40",
                            "EnumKeys 0x40", "EnumKeys 0x40", "EnumKeys 0x40", "EnumKeys 0x40",
                            "CardAcquireContext Nimo Test Card", "CardReadFile mscp/cmapfile", "CardDeleteContext",
                            "GetProperty SmartCardGuid 0x40 ?", "GetProperty SmartCardGuid 0x40", "FreeObject",
                            "FreeBuffer", "FreeBuffer", "FreeBuffer", "FreeBuffer", "FreeBuffer"));
    // Settle would accept one open provider, so this is what shows that the KSP is closed after
    // the listing.
    EXPECT_EQ(providers::CountOpen().Providers, 0U);
}

TEST_F(Discovery, TheCspListsEachContainerOnceWithTheDefaultFirst)
{
    const auto status = StartWith(Family::Csp, 3, ThreeContainers());

    EXPECT_EQ(status.Reader, kReader);
    EXPECT_EQ(status.Atr, TheCard.Atr);
    EXPECT_EQ(status.Containers, kDefaultFirst);
    EXPECT_THAT(status.Slots, IsEmpty());
    EXPECT_THAT(status.CardHolderUniqueId, IsEmpty());
    // The context names the reader and no container. Parameter 6 is the default container's name,
    // and parameter 2 lists the names, with 0x1 for the first and 0x2 for each further one. Three
    // names take four calls, the last to learn that there are no more.
    EXPECT_THAT(Calls(), ElementsAre(R"(CspAcquireContext \\.\Nimo Test Reader 0\ 0x40)", "CspGetProvParam #2 0x1 ?",
                                     "CspGetProvParam #6", "CspGetProvParam #2 0x1", "CspGetProvParam #2 0x2",
                                     "CspGetProvParam #2 0x2", "CspGetProvParam #2 0x2", "CspReleaseContext"));
}

class EitherDiscovery : public Discovery, public testing::WithParamInterface<Family>
{
};

INSTANTIATE_TEST_SUITE_P(, EitherDiscovery, testing::Values(Family::Ksp, Family::Csp),
                         testing::PrintToStringParamName());

TEST_P(EitherDiscovery, CopesWithCardsThatLackSomething)
{
    // A card without keys is still reported, with an empty list.
    EXPECT_THAT(StartWith(GetParam(), 3, Token{}).Containers, IsEmpty());

    Token token = ThreeContainers();
    token.DefaultContainer.clear();
    // Takes away the card's unique id in the Ksp run. The Csp run makes no GetProperty call, so
    // there the failure is never met.
    providers::Fail(Fetch(Api::GetProperty), NTE_FAIL);
    const auto status = Insert(GetParam(), token);
    EXPECT_EQ(status.Containers, kAsListed);
    EXPECT_THAT(status.CardHolderUniqueId, IsEmpty());
}

TEST_P(EitherDiscovery, AListingThatFailsHalfwayIsNotReported)
{
    StartWith(GetParam());
    RemoveCard();
    // Each family meets its own failure: the KSP after two keys have been listed, the CSP on the
    // first call after the first name. The counter lives in the lambda, which is why it is
    // mutable.
    const auto third = [seen = 0](const providers::Call&) mutable { return ++seen == 3; };
    const auto next = [](const providers::Call& call) { return call.Flags == CRYPT_NEXT; };
    providers::Fail({Api::EnumKeys, third}, SCARD_W_REMOVED_CARD);
    providers::Fail({Api::CspGetProvParam, next}, SCARD_W_REMOVED_CARD);
    service::InsertCard(kReader, IssueCard(GetParam(), ThreeContainers()));
    WaitForReader(kReader, SCARD_STATE_PRESENT);

    // If the next report is about Later, none was sent for the broken listing.
    service::PlugReader({L"Later"}, TheCard);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, L"Later");
}

// A reader that goes between the bind request and the commit must not keep the new binding from hearing of a card
// that stayed.
TEST_F(Discovery, AfterACommitEachCardIsListedOnceWhateverReadersWentBefore)
{
    service::PlugReader({kOtherReader});
    StartWith(Family::Ksp);
    const std::uint32_t card = Connect();
    const wire::Capabilities accepted = Server.Call(wire::BindRequest{wire::CryptoCapabilities(3, wire::kClearPin)});
    service::UnplugReader(kOtherReader);
    // The monitor is back in its wait, so it has already taken in the unplug.
    ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));

    // Whatever the driver makes of the unplug is done before the commit comes: the transmit, which is dropped, lets
    // the next packet be read only once the state machine has dealt with the monitor's reports, and a destruction
    // always goes to the KSP's worker, behind whatever those reports gave it.
    Server.Post(wire::Transmit{card, {1}});
    Server.Call(wire::DestroySecretAgreement{Key(0), 1});
    Server.Post(wire::BindCommit{accepted});

    const auto status = Server.Next<wire::KeyContainersStatus>();
    EXPECT_EQ(status.Reader, kReader);
    EXPECT_EQ(status.Containers, wire::Names{kLogon});
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key()}), Succeeds());
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());
}

TEST_F(Discovery, NamesFromTheCspAreReadWithinTheirBuffers)
{
    // The default name is the longest, and fills the buffer; a shorter one must not inherit the end of a longer one.
    const Token token = {
        .Keys = {MakeKey(L"Longest", AT_SIGNATURE), MakeKey(L"Default", AT_SIGNATURE), MakeKey(L"Few", AT_SIGNATURE)},
        .DefaultContainer = L"Default",
        .UnterminatedNames = true};
    // If the end of a longer name stayed in the buffer, Few would come out as Fewault.
    EXPECT_THAT(StartWith(Family::Csp, 3, token).Containers, ElementsAre(L"Default", L"Longest", L"Few"));

    providers::MisreportSize({Api::CspGetProvParam, [](const auto& call) { return call.Number == PP_CONTAINER; }},
                             4096);
    EXPECT_THAT(Insert(TheCard).Containers, ElementsAre(L"Default", L"Longest", L"Few"));
}

// The card module

Bytes MapRecord(std::string_view name, BYTE flags)
{
    // A record has room for 40 UTF-16 units, then the flags at byte 80 and 5 more bytes, left
    // zero. A 41st character would fall on the flags, and a 44th outside the record.
    Bytes record(86);
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        record[2 * i] = name[i];
    }
    record[80] = flags;
    return record;
}

// Tests of the default container that the card module names. Containers issues a new card with the
// current Contents, so a test changes Contents first, and each change lasts for the later calls.
class CardModule : public Discovery
{
protected:
    void SetUp() override
    {
        Discovery::SetUp();
        Contents = ThreeContainers();
    }

    // Whatever becomes of the lookup, the module and its connection are gone before the report is sent.
    wire::Names Containers(const std::wstring& module = kCardModuleName)
    {
        wire::Names names = Insert(IssueCard(Family::Ksp, Contents, module)).Containers;
        EXPECT_EQ(service::CountOpen().Handles, 0U);
        EXPECT_EQ(GetModuleHandleW(kCardModuleName), nullptr);
        return names;
    }

    Token Contents;
};

TEST_F(CardModule, SharesTheCardAndLeavesItAsItIs)
{
    StartWith(Family::Ksp);

    EXPECT_EQ(Containers(), kDefaultFirst);

    const auto connects = service::Calls(service::Api::Connect);
    const auto disconnects = service::Calls(service::Api::Disconnect);
    ASSERT_EQ(connects.size(), 1U);
    ASSERT_EQ(disconnects.size(), 1U);
    // Other programs may be using the card, so it is neither taken exclusively nor reset
    // afterwards.
    EXPECT_THAT(connects[0].Numbers, ElementsAre(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_THAT(disconnects[0].Numbers, ElementsAre(SCARD_LEAVE_CARD));
}

TEST_F(CardModule, IsAskedAboutASingleKeyOnlyWhenTheSettingSaysSo)
{
    StartWith(Family::Ksp, 3, {.Keys = {MakeKey(kLogon, AT_SIGNATURE)}});
    EXPECT_THAT(Calls(Api::CardAcquireContext), IsEmpty());
    // The driver is loaded anew with the setting in place. The card has stayed in the reader, so
    // binding again lists it.
    Unload();

    Registry.Set(L"ForceRetrieveDefaultContainerViaMinidriver", 1);
    Open();
    EXPECT_THAT(Rebind().Containers, ElementsAre(kLogon));
    EXPECT_EQ(Calls(Api::CardReadFile).size(), 1U);
}

// Two keys are the first count at which the order can matter, and the most common card: one container with a key of
// each kind.
TEST_F(CardModule, IsAskedAboutTwoKeys)
{
    StartWith(Family::Ksp);
    const struct
    {
        const char* What;
        Token Contents;
        wire::Names Expected;
        std::vector<std::uint16_t> Slots;
    } cases[] = {
        {"two containers",
         {.Keys = {MakeKey(L"First", AT_SIGNATURE), MakeKey(L"Second", AT_KEYEXCHANGE)}, .DefaultContainer = L"Second"},
         {L"Second", L"First"},
         {0x1, 0x2}},
        {"one container", LogonToken(), {kLogon}, {0x3}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.What);
        const auto status = Insert(IssueCard(Family::Ksp, each.Contents));
        EXPECT_EQ(status.Containers, each.Expected);
        // Slots follow the reordered containers: Second has an exchange key, 0x1, and First a
        // signature key, 0x2.
        EXPECT_EQ(status.Slots, each.Slots);
        EXPECT_EQ(Calls(Api::CardReadFile).size(), 1U);
    }
}

TEST_F(CardModule, TheFirstValidDefaultRecordCounts)
{
    const std::string longest(40, 'x');
    const std::wstring wide(longest.begin(), longest.end());
    // Now 85 bytes: the flags at byte 80 are there, but an incomplete record doesn't count.
    Bytes cutShort = MapRecord("Third", 3);
    cutShort.pop_back();
    // A record counts when it has both low bits, valid (1) and default (2), so 3 and 0x83 do,
    // while 2 and 1 don't. The name has to match a container exactly, including its case. With no
    // match the order stays as listed.
    const struct
    {
        const char* What;
        Bytes File;
        wire::Names Expected;
    } cases[] = {
        {"empty", {}, {L"First", L"Second", L"Third", wide}},
        {"not valid", MapRecord("Third", 2) + MapRecord("Second", 1), {L"First", L"Second", L"Third", wide}},
        {"two defaults", MapRecord("Second", 3) + MapRecord("Third", 3), {L"Second", L"First", L"Third", wide}},
        {"surplus bytes", MapRecord("Third", 0x83) + Bytes(28, 0xFF), {L"Third", L"First", L"Second", wide}},
        {"record cut short", MapRecord("First", 1) + cutShort, {L"First", L"Second", L"Third", wide}},
        {"unknown name", MapRecord("third", 3), {L"First", L"Second", L"Third", wide}},
        {"no terminator", MapRecord(longest, 3), {wide, L"First", L"Second", L"Third"}},
    };

    StartWith(Family::Ksp);
    Contents.Keys.push_back(MakeKey(wide, AT_SIGNATURE));
    for (const auto& each : cases)
    {
        Contents.ContainerMapFile = each.File;
        EXPECT_EQ(Containers(), each.Expected) << each.What;
    }
}

TEST_F(CardModule, AFailureCostsOnlyTheOrder)
{
    StartWith(Family::Ksp);

    // In each case the report still comes with every container, and just loses the default's place
    // at the front.
    EXPECT_EQ(Containers(L""), kAsListed) << "none registered";
    EXPECT_EQ(Containers(L"missing.dll"), kAsListed);
    EXPECT_EQ(Containers(L"winscard.dll"), kAsListed) << "no entry point";

    service::Fail(service::Api::Connect, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Containers(), kAsListed);
    EXPECT_THAT(Calls(Api::CardAcquireContext), IsEmpty());

    providers::Fail(Api::CardAcquireContext, SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(Containers(), kAsListed);
    // No context was acquired, so there is none to delete.
    EXPECT_THAT(Calls(Api::CardDeleteContext), IsEmpty());

    providers::Fail(Api::CardReadFile, SCARD_E_FILE_NOT_FOUND);
    EXPECT_EQ(Containers(), kAsListed);

    // Comes last, because the flag stays in Contents for any later card.
    Contents.ModuleLacksReadFile = true;
    EXPECT_EQ(Containers(), kAsListed);
}

TEST_F(CardModule, IsClosedHoweverItsContextEnds)
{
    StartWith(Family::Ksp);

    providers::Fail(Api::CardDeleteContext, SCARD_F_UNKNOWN_ERROR);
    // The default was read before the context was deleted, so the failure doesn't undo the order.
    EXPECT_EQ(Containers(), kDefaultFirst);
    EXPECT_EQ(Calls(Api::CardDeleteContext).size(), 1U);

    Contents.ModuleLacksDeleteContext = true;
    EXPECT_EQ(Containers(), kDefaultFirst);
    // Without a function to end the context, the connection is still closed.
    EXPECT_EQ(service::Calls(service::Api::Disconnect).size(), 1U);
}

// The module is asked through a context of the worker's own, which dies with the service and has to be made anew.
TEST_F(CardModule, IsAskedAgainAfterTheServiceRestarts)
{
    EXPECT_EQ(StartWith(Family::Ksp, 3, Contents).Containers, kDefaultFirst);
    {
        // The hold makes sure that the driver has noticed the stop before the service is back; a
        // quick restart could otherwise pass unseen.
        const service::Hold hold(service::Api::AccessStartedEvent);
        service::Stop();
        ASSERT_TRUE(hold.WaitUntilHeld());
        service::Start();
    }
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Containers, kDefaultFirst);
}

// Either code says that the service has gone since the worker's context was made: the module is asked once more,
// through a new context, and the dead one is given back.
TEST_F(CardModule, IsAskedThroughANewContextOnceTheServiceHasGone)
{
    StartWith(Family::Ksp);
    for (const LONG gone : {SCARD_E_SERVICE_STOPPED, SCARD_E_NO_SERVICE})
    {
        SCOPED_TRACE(testing::Message() << std::hex << gone);
        service::Fail(service::Api::Connect, gone);
        EXPECT_EQ(Containers(), kDefaultFirst);

        const auto connects = service::Calls(service::Api::Connect);
        ASSERT_EQ(connects.size(), 2U);
        EXPECT_NE(connects[1].Handle, connects[0].Handle);
        const auto releases = service::Calls(service::Api::ReleaseContext);
        EXPECT_TRUE(std::any_of(releases.begin(), releases.end(),
                                [&](const service::Call& call) { return call.Handle == connects[0].Handle; }));
    }
}

TEST_F(CardModule, IsLoadedFromTheSystemDirectoryOnly)
{
    // Shows that the library can be found by an ordinary search. Otherwise the test would also
    // pass if the file were missing.
    const HMODULE stray = LoadLibraryW(L"straycard.dll");
    ASSERT_NE(stray, nullptr) << "It should be beside the program";
    // Has to go again, since a load by name would find a module that is already in the process.
    FreeLibrary(stray);
    StartWith(Family::Ksp);

    EXPECT_EQ(Containers(L"straycard.dll"), kAsListed);
}

} // namespace
