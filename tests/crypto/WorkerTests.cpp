// The two workers, and what happens around a request that is still running: a new binding, a card that is pulled, a
// service that stops, a close.

#include "base/Trace.h"
#include "tests/crypto/CryptoFixture.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <functional>

using namespace standin;
using providers::Api;
using testing::IsEmpty;

namespace
{

class Worker : public CryptoFixture, public testing::WithParamInterface<Family>
{
protected:
    // The call in the middle of a signature, with the PIN set.
    static Api SigningCall() { return GetParam() == Family::Ksp ? Api::SignHash : Api::CspSignHash; }
    static providers::Filter TheSigning() { return Fetch(SigningCall()); }

    // The first call of a listing of the card in kReader.
    static providers::Filter Listing()
    {
        if (GetParam() == Family::Ksp)
        {
            return Api::OpenStorageProvider;
        }
        return {Api::CspAcquireContext,
                [](const providers::Call& call) { return call.Name == LR"(\\.\)" + kReader + L'\\'; }};
    }
};

INSTANTIATE_TEST_SUITE_P(, Worker, testing::Values(Family::Ksp, Family::Csp), testing::PrintToStringParamName());

TEST_P(Worker, TakesItsRequestsInOrderAndHoldsUpNobodyElse)
{
    StartWith(GetParam());
    service::PlugReader({L"Other"}, IssueCard(GetParam() == Family::Ksp ? Family::Csp : Family::Ksp));
    Server.Next<wire::KeyContainersStatus>();
    providers::Hold hold(TheSigning());

    const auto first = Server.Send(Signing(Key()));
    const auto second = Server.Send(wire::GetKeyContainer{Key()});
    const auto third = Server.Send(wire::VerifyPin{Key()});
    ASSERT_TRUE(hold.WaitUntilHeld());
    EXPECT_THAT(Server.Call(Signing(Key(AT_SIGNATURE, kLogon, L"Other"))), Succeeds());
    RoundTrip();
    EXPECT_EQ(Server.Unanswered(), 3U);

    Server.StartLog();
    hold.Release();
    EXPECT_THAT(third.Wait(), Succeeds());
    wire::Packets answers = Server.TakePackets();
    std::erase_if(answers, [](const Bytes& packet) { return packet[2] == wire::ReadersStatus::kCommand; });
    EXPECT_EQ(answers, (wire::Packets{first.Packets()[0], second.Packets()[0], third.Packets()[0]}));
}

TEST_P(Worker, AnswersNothingIntoALaterBinding)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    Server.Send(Signing(Key(AT_SIGNATURE)), {.Id = 7});
    Server.Send(wire::VerifyPin{Key()}, {.Id = 8});
    ASSERT_TRUE(hold.WaitUntilHeld());

    // The same identifier again, for another key.
    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    RoundTrip();
    const auto fresh = Server.Send(Signing(Key(AT_KEYEXCHANGE)), {.Id = 7});
    hold.Release();

    EXPECT_TRUE(IsSignedBy(Key(AT_KEYEXCHANGE), fresh.Wait()));
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kReader);
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 2U) << "A PIN was presented for a request that nobody waits for";
}

// Each commit lists the cards again. What the worker has not come to by the end of its binding nobody would hear of.
TEST_P(Worker, ListsACardOnlyForTheBindingThatIsCurrentWhenItGetsToIt)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());
    for (int i = 0; i < 3; ++i)
    {
        Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    }
    Server.Bind(wire::PcscCapabilities());
    RoundTrip();

    providers::StartLog();
    hold.Release();
    Rebind();
    EXPECT_THAT(providers::Calls(Listing()), testing::SizeIs(1));
}

// However often the card comes and goes while the worker is busy, it is listed once when the worker gets to it.
TEST_P(Worker, ListsACardThatCameBackOnceForAllItsComings)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());
    for (int i = 0; i < 3; ++i)
    {
        RemoveCard();
        service::InsertCard(kReader, TheCard);
        WaitForReader(kReader, SCARD_STATE_PRESENT);
    }

    providers::StartLog();
    hold.Release();
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key()}), Succeeds());
    RoundTrip();
    EXPECT_THAT(providers::Calls(Listing()), testing::SizeIs(1));
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), testing::SizeIs(1));
}

TEST_P(Worker, ForgetsItsCardsInABindingWithoutRedirection)
{
    StartWith(GetParam());

    Server.Bind(wire::PcscCapabilities());
    RoundTrip();
    EXPECT_THAT(Ask(wire::VerifyPin{Key()}), HasResult(SCARD_E_UNKNOWN_READER));
    EXPECT_THAT(Calls(), IsEmpty());

    Rebind();
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

TEST_P(Worker, SurvivesACardThatIsPulledAndPutBack)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    const auto pending = Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());

    RemoveCard();
    hold.Release();
    EXPECT_THAT(pending.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    Settle();

    service::InsertCard(kReader, TheCard);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Containers, wire::Names{kLogon});
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

TEST_P(Worker, FindsItsCardsAgainWhenTheServiceIsBack)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    const auto pending = Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());

    service::Stop();
    Server.Next<wire::ResourceManagerStopped>();
    Server.Call(wire::EstablishContext{}); // The server is told first, and the crypto side after it.
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), HasResult(SCARD_E_UNKNOWN_READER));
    hold.Release();
    pending.Wait();

    service::Start();
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Containers, wire::Names{kLogon});
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

TEST_P(Worker, FindsItsCardsAfterABindWhileTheServiceWasAway)
{
    StartWith(GetParam());
    service::Stop();
    Server.Next<wire::ResourceManagerStopped>();
    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    Server.Call(wire::EstablishContext{});

    service::Start();
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Containers, wire::Names{kLogon});
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

TEST_P(Worker, LetsTheCloseAndTheUnloadPassWhileTheProviderHoldsItUp)
{
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    Server.Send(Signing(Key()));
    Server.Send(wire::VerifyPin{Key()});
    ASSERT_TRUE(hold.WaitUntilHeld());

    ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";
    EXPECT_TRUE(Engine.IsMapped()) << "The library is gone from under a call into the provider";
    EXPECT_EQ(providers::CountOpen().Pins, 1U);

    Server.StartLog();
    hold.Release();
    Engine.WaitUntilUnmapped();
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 1U) << "A request was handled after the close";
    EXPECT_THAT(Server.TakePackets(), IsEmpty());
    Unload();
}

// The worker keeps the library loaded, so the engine's next load finds it as the close left it.
TEST_P(Worker, TracesTheNextSessionWhileItHoldsTheLibrary)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    StartWith(GetParam());
    providers::Hold hold(TheSigning());
    Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());
    ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";
    ASSERT_TRUE(Engine.IsMapped());

    TraceCapture trace;
    Server.Reset();
    Open();
    Rebind();
    RoundTrip();
    EXPECT_EQ(posix::CountTraceProviders(), 1U);
    EXPECT_TRUE(trace.Contains(L"MsgSCardEstablishContextRsp"));

    hold.Release();
    Unload();
    EXPECT_EQ(posix::CountTraceProviders(), 0U);
}

// The provider may show its window again when it is asked for the result, and nobody would ever see that result.
TEST_P(Worker, AsksForNoResultOnceTheCloseHasPassedItsSizeQuery)
{
    StartWith(GetParam());
    providers::Hold hold(SizeQuery(SigningCall()));
    Server.Send(Signing(Key()));
    ASSERT_TRUE(hold.WaitUntilHeld());
    ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";

    Server.StartLog();
    hold.Release();
    Engine.WaitUntilUnmapped();
    EXPECT_THAT(Calls(TheSigning()), IsEmpty());
    EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
    EXPECT_THAT(Server.TakePackets(), IsEmpty());
    Unload();
}

// A worker that the close has let go still finishes what its provider hands back. Nobody is left to take the result:
// the driver and the selector are gone.
TEST_P(Worker, PostsNoResultOnceTheCloseHasLetItGo)
{
    const bool ksp = GetParam() == Family::Ksp;
    const struct
    {
        const char* What;
        providers::Filter Held;
        std::function<void()> Begin;
    } cases[] = {
        {"a listing during a rebind", ksp ? Api::EnumKeys : Api::CspGetProvParam,
         [this] { Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin)); }},
        {"a certificate", ksp ? Fetch(Api::GetProperty, NCRYPT_CERTIFICATE_PROPERTY) : Fetch(Api::CspGetKeyParam),
         [this] { Server.Send(wire::GetKeyContainer{Key()}); }},
    };

    StartWith(GetParam());
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.What);
        providers::Hold hold(each.Held);
        each.Begin();
        ASSERT_TRUE(hold.WaitUntilHeld());
        ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";

        Server.StartLog();
        hold.Release();
        Engine.WaitUntilUnmapped();
        EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
        EXPECT_THAT(Server.TakePackets(), IsEmpty());
        Unload();
        Open();
        Rebind();
    }
}

// The card may take its time over the PIN, and the close may come meanwhile. Then the key is used for nobody.
TEST_P(Worker, NeitherSignsNorDecryptsOnceTheCloseCameWhileTheCardTookThePin)
{
    const bool ksp = GetParam() == Family::Ksp;
    const providers::Filter presenting = {ksp ? Api::SetProperty : Api::CspSetProvParam,
                                          [ksp](const providers::Call& call) {
                                              return !call.Value.empty() && (!ksp || call.Name == NCRYPT_PIN_PROPERTY);
                                          }};
    const struct
    {
        const char* What;
        std::function<void()> Send;
        Api Use;
    } cases[] = {
        {"signing", [this] { Server.Send(Signing(Key())); }, ksp ? Api::SignHash : Api::CspSignHash},
        {"decryption",
         [this] {
             Server.Send(
                 wire::DecryptKey{.Key = Key(), .Data = Bytes(256, 1), .Padding = wire::Pkcs1Padding(wire::kSha1)});
         },
         ksp ? Api::Decrypt : Api::CspDecrypt},
    };

    StartWith(GetParam());
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.What);
        providers::StartLog();
        providers::Hold hold(presenting);
        each.Send();
        ASSERT_TRUE(hold.WaitUntilHeld());
        ASSERT_TRUE(FreeWhileHeld(hold)) << "The close waited for the provider";

        hold.Release();
        Engine.WaitUntilUnmapped();
        EXPECT_THAT(Calls(each.Use), IsEmpty());
        EXPECT_EQ(providers::CountOpen(), providers::OpenCounts{});
        Unload();
        Open();
        Rebind();
    }
}

TEST_P(Worker, DropsAListingThatOutlastsItsBinding)
{
    StartWith(GetParam());
    providers::Hold hold(GetParam() == Family::Ksp ? Api::EnumKeys : Api::CspGetProvParam);
    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    ASSERT_TRUE(hold.WaitUntilHeld());
    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    RoundTrip();

    hold.Release();
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Containers, wire::Names{kLogon});

    // The answer comes after the worker has handed over both listings, and the round trip after the controller has
    // dealt with them.
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key()}), Succeeds());
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());
}

// The end of a binding empties the worker's queue, now and then just as the worker wakes for the request in it.
TEST_P(Worker, TakesNothingFromAQueueThatABindHasJustEmptied)
{
    StartWith(GetParam());
    for (int i = 0; i < 400; ++i)
    {
        Server.Send(wire::VerifyPin{Key()});
        Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    }
    Rebind();
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
}

// A request that the worker's queue cannot take is refused at once, without reaching the card, and the next is served.
TEST_P(Worker, DoesNotQueueARequestThatItCannotCount)
{
    SKIP_WITHOUT_FAULT_INJECTION();

    // With a single key nobody connects to the card, so no change of the reader's state is on its way.
    StartWith(GetParam(), 3, {.Keys = {MakeKey(kLogon, AT_KEYEXCHANGE)}});
    RoundTrip();

    // The first release counts the packet for the dispatcher.
    posix::FailOnce(posix::Call::ReleaseSemaphore, ERROR_TOO_MANY_POSTS, 1);
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), HasResult(NTE_NO_MEMORY));

    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key()}), Succeeds());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 0U);
}

using WorkerStart = CryptoFixture;

TEST_F(WorkerStart, TheCspDoesNotDependOnTheKsp)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    service::PlugReader({kReader}, IssueCard(Family::Csp));
    service::PlugReader({L"Other"}, IssueCard(Family::Ksp));
    Open();

    posix::FailOnce(posix::Call::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Rebind().Reader, kReader);
    RoundTrip();

    // Without its worker the KSP's requests are refused, until the next commit makes one.
    const wire::KeyRequest kspKey = Key(AT_KEYEXCHANGE, kLogon, L"Other");
    EXPECT_THAT(Server.Call(wire::VerifyPin{kspKey}), HasResult(NTE_NO_MEMORY));
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
    EXPECT_THAT(Calls(Api::OpenStorageProvider), IsEmpty());

    Rebind();
    RoundTrip();
    EXPECT_THAT(Server.Call(wire::VerifyPin{kspKey}), Succeeds());
}

// The worker starts first, and only then is the card looked up. The card module is asked through a context that the
// worker makes when it needs one.
TEST_F(WorkerStart, WithoutAContextOfItsOwnTheKspMakesOneForTheCardModule)
{
    service::PlugReader({kReader}, IssueCard(Family::Ksp));
    Open();

    service::Fail(service::Api::EstablishContext, SCARD_E_NO_MEMORY);
    EXPECT_EQ(Rebind().Containers, wire::Names{kLogon});
    EXPECT_EQ(Calls(Api::CardReadFile).size(), 1U);
}

} // namespace
