#include "base/Trace.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

using namespace standin;
using namespace testing;
using wire::Capabilities;
using wire::CryptoRedirection;

namespace
{

constexpr const wchar_t* kForceDisable = L"ForceDisableCryptographicRedirection";
constexpr const wchar_t* kForceEnable = L"ForceEnableCryptographicRedirection";
constexpr const wchar_t* kPinSchemes = L"SupportedPinEncryptionSchemes";

// With the three records that the driver always sends.
Capabilities Answer(Capabilities capabilities)
{
    capabilities.ReaderCount = 0;
    capabilities.Encoding = wire::StringEncoding{2, 0};
    capabilities.CommandMask = capabilities.CommandMask.value_or(3);
    return capabilities;
}

class Binding : public DriverFixture
{
protected:
    // The dispatcher itself answers a crypto request that names no reader.
    bool IsRedirected()
    {
        const auto pending = Server.Send(wire::VerifyPin{});
        RoundTrip();
        return pending.IsAnswered();
    }
};

TEST_F(Binding, AcceptsEachOfferOnItsOwnAndForgetsTheLastOne)
{
    Open();
    const Capabilities offers[] = {
        wire::CryptoCapabilities(3, wire::kClearPin),
        {},
        {.CommandMask = 0xF0000010},
        {.ReaderPnp = true},
        {.ResourceManagerStatus = true},
        {.Concurrent = true},
        {.ReaderInfo = true},
        {.ReaderCount = 9, .Encoding = wire::StringEncoding{1, 1252}},
    };
    for (const Capabilities& offer : offers)
    {
        SCOPED_TRACE(&offer - offers);
        // A bind request may follow a bind request as well as a commit.
        Server.Call(wire::BindRequest{wire::CryptoCapabilities()});
        EXPECT_EQ(Server.Bind(offer), Answer(offer));
        RoundTrip();
    }
}

TEST_F(Binding, CountsTheReadersAndReportsThemAfterTheCommit)
{
    service::PlugReader({L"b"});
    service::PlugReader({L"a"});
    Open();
    const Capabilities answer = Server.Call(wire::BindRequest{wire::PcscCapabilities()});
    EXPECT_EQ(answer.ReaderCount, 2);
    EXPECT_THAT(Server.TakeAll<wire::ReadersStatus>(), IsEmpty());

    Server.Post(wire::BindCommit{answer});
    EXPECT_THAT(Server.Next<wire::ReadersStatus>().Readers,
                ElementsAre(Field(&wire::ReaderRecord::Name, L"a"), Field(&wire::ReaderRecord::Name, L"b")));
}

TEST_F(Binding, OffersReaderInformationFromWindows8On)
{
    SKIP_WITHOUT_POSIX_LAYER("Only our own Win32 layer can change its version");
    for (const auto& [major, minor, offered] : {std::tuple{5, 2, false}, {6, 1, false}, {6, 2, true}, {10, 0, true}})
    {
        posix::SetWindowsVersion(major, minor);
        EXPECT_EQ(Start().ReaderInfo, offered) << major << '.' << minor;
        Unload();
    }
}

TEST_F(Binding, LimitsCryptographicRedirection)
{
    const struct
    {
        std::optional<std::uint32_t> Schemes;
        CryptoRedirection Offer;
        CryptoRedirection Accepted;
    } cases[] = {
        {std::nullopt, {5, 0x7}, {3, 0x3}},
        {std::nullopt, {0, 0x2}, {0, 0x2}},
        {1, {2, 0x7}, {2, 0x1}},
        {0, {1, 0x3}, {1, 0x0}},
        {0xFF, {3, 0xFFFE}, {3, 0x2}},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        if (each.Schemes)
        {
            Registry.Set(kPinSchemes, *each.Schemes);
        }
        Open();
        EXPECT_EQ(Server.Call(wire::BindRequest{{.Concurrent = true, .Crypto = each.Offer}}).Crypto, each.Accepted);
        EXPECT_EQ(Server.Call(wire::BindRequest{{.Crypto = each.Offer}}), Answer({}));
        Unload();
    }
}

TEST_F(Binding, LocalPolicyHoldsOverTheOfferAndTheCommit)
{
    const struct
    {
        std::optional<int> EngineSetting;
        bool ForceEnable;
        bool ForceDisable;
        bool Allowed;
    } cases[] = {
        {std::nullopt, false, false, false},
        {0, false, false, false},
        {-2, false, false, true},
        {0, true, false, true},
        {1, false, true, false},
        {1, true, true, false},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        Engine.Options.CryptographicRedirection = each.EngineSetting;
        Registry.Set(kForceEnable, each.ForceEnable);
        Registry.Set(kForceDisable, each.ForceDisable);
        Open();
        const Capabilities wanted = wire::CryptoCapabilities(3, wire::kClearPin);
        EXPECT_EQ(Server.Call(wire::BindRequest{wanted}).Crypto.has_value(), each.Allowed);

        Server.Post(wire::BindCommit{wanted});
        EXPECT_EQ(IsRedirected(), each.Allowed);
        Unload();
    }
}

TEST_F(Binding, TheCommitHasTheLastWord)
{
    Open();
    for (const bool committed : {false, true})
    {
        Server.Call(wire::BindRequest{{.ReaderPnp = !committed, .Concurrent = !committed}});
        Server.Post(wire::BindCommit{{.ReaderPnp = committed, .Concurrent = committed}});
        RoundTrip();

        Server.TakeAll<wire::ReadersStatus>();
        service::PlugReader({committed ? L"second" : L"first"});
        EXPECT_EQ(Server.Next<wire::ReadersStatus>().Readers.back().Change,
                  committed ? wire::ReaderChange::Plugged : wire::ReaderChange::None);
    }
}

TEST_F(Binding, TheCommitDecidesOnCryptographicRedirection)
{
    Open();
    Server.Call(wire::BindRequest{wire::CryptoCapabilities()});
    Server.Post(wire::BindCommit{wire::PcscCapabilities()});
    EXPECT_FALSE(IsRedirected());

    // It needs no offer and no concurrent protocol, and its level, which may be one that the driver would never offer,
    // decides on the layout and on what may be asked.
    for (const std::uint32_t level : {1, 2, 3, 7})
    {
        SCOPED_TRACE(level);
        Server.Call(wire::BindRequest{});
        Server.Post(wire::BindCommit{{.Crypto = CryptoRedirection{level, wire::kClearPin}}});
        EXPECT_TRUE(IsRedirected());

        const auto inFirstLayout = Server.Expect<wire::VerifyPin>();
        Server.SendPacket(wire::Encode(wire::VerifyPin{}, {.CryptoLevel = 1}));
        const auto agreement = Server.Send(wire::DestroySecretAgreement{});
        RoundTrip();
        EXPECT_EQ(inFirstLayout.IsAnswered(), level == 1);
        // Only the third level has secret agreements. The provider answers later, if at all.
        if (level == 3)
        {
            EXPECT_NO_THROW(agreement.Wait());
        }
        else
        {
            EXPECT_FALSE(agreement.IsAnswered());
        }
    }
}

TEST_F(Binding, ASecondCommitIsDropped)
{
    Start({.Concurrent = true});
    Server.SendPacket(Server.Encode(wire::BindCommit{}).front());

    // Had it counted, these answers would lack their execution-context word.
    RoundTrip();
}

TEST_F(Binding, ARequestRightBehindTheCommitIsReadWithItsCapabilities)
{
    Open();
    for (int round = 0; round < 100; ++round)
    {
        const bool concurrent = round % 2 == 0;
        Server.Send(wire::BindRequest{{.Concurrent = !concurrent}});
        Server.Post(wire::BindCommit{{.Concurrent = concurrent}});
        ASSERT_EQ(Server.Call(wire::EstablishContext{}).Result, 0U);
    }
}

TEST_F(Binding, ACryptoRequestRightBehindTheCommitFindsTheSelector)
{
    Open();
    Server.Send(wire::BindRequest{wire::CryptoCapabilities()});
    Server.Post(wire::BindCommit{wire::CryptoCapabilities()});
    EXPECT_EQ(Server.Call(wire::VerifyPin{}).Result, SCARD_E_UNKNOWN_READER);
}

TEST_F(Binding, TheLastEarlyRequestIsAnsweredOnceTheServicesStateIsKnown)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    TraceCapture errors(QTF_ERROR);
    service::PlugReader({kReader});
    service::Hold monitor(service::Api::AccessStartedEvent);
    Engine.Open();

    Server.Post(wire::BindRequest{{.ReaderPnp = true}});
    const auto last = Server.Send(wire::BindRequest{{.Concurrent = true}});
    // Only the complaint about a runt shows that the driver has got this far.
    Server.SendPacket({});
    ASSERT_TRUE(WaitUntil([&] { return !errors.GetRecords().empty(); }));
    EXPECT_FALSE(last.IsAnswered());

    // The answer goes out before the readers are known.
    monitor.Release();
    EXPECT_EQ(last.Wait(), Answer({.Concurrent = true}));
    Server.Post(wire::BindCommit{last.Wait()});
    RoundTrip();
}

} // namespace
