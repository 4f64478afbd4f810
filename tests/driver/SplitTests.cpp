#include "base/Trace.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/HasResult.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <functional>
#include <thread>

using namespace standin;
using namespace testing;
using service::Api;

namespace
{

constexpr std::uint32_t kMebibyte = 1 << 20;

// What the simulated card answers.
Bytes Echoed(Bytes command)
{
    command.push_back(0x90);
    command.push_back(0x00);
    return command;
}

class Splitting : public DriverFixture
{
protected:
    void LimitResponses(std::uint32_t limit)
    {
        Registry.Set(L"MaxVdPacketDataSize", limit);
        Server.SetResponseLimit(limit);
    }
};

// With and without the concurrent protocol.
class SplittingEitherWay : public Splitting, public WithParamInterface<bool>
{
protected:
    std::uint32_t StartWithCard(Card card = {})
    {
        return Splitting::StartWithCard({.Concurrent = GetParam()}, std::move(card));
    }
};

INSTANTIATE_TEST_SUITE_P(Concurrent, SplittingEitherWay, Bool());

TEST_P(SplittingEitherWay, EveryLengthSurvivesTheSmallestPacketsInBothDirections)
{
    LimitResponses(64);
    const std::uint32_t card = StartWithCard();
    for (std::size_t size = 1; size <= 180; ++size)
    {
        const Bytes data = Pattern(size);
        const wire::Transmit transmit{.Card = card, .Data = data, .RecvPciSize = 8};
        const auto answer = Server.Call(transmit, {.PacketLimit = 64});
        ASSERT_EQ(answer.Data, Echoed(data));
        ASSERT_EQ(answer.RecvPci, wire::Pci(SCARD_PROTOCOL_T1));
        ASSERT_EQ(Server.Call(wire::Control{card, 1, data}, {.PacketLimit = 64}).Data, Reversed(data));
    }
}

TEST_P(SplittingEitherWay, ResponsesAreCutAtTheDefaultLimit)
{
    const std::uint32_t card = StartWithCard();
    const std::uint32_t inFirstPacket = 2043 - (GetParam() ? 20 : 16);
    const std::pair<std::uint32_t, std::vector<std::size_t>> cases[] = {
        {0, {2043}},
        {1, {2043, 5}},
        {2039, {2043, 2043}},
        {2040, {2043, 2040, 8}},
        {2043, {2043, 2043, 8}},
        {2044, {2043, 2043, 9}},
    };
    for (const auto& [rest, sizes] : cases)
    {
        const Bytes data = Pattern(inFirstPacket + rest);
        const auto pending = Server.Send(wire::Control{card, 1, data, 0x10000});
        EXPECT_EQ(SizesOf(pending.Packets()), sizes);
        EXPECT_EQ(pending.Wait().Data, Reversed(data));
    }
}

TEST_P(SplittingEitherWay, OtherRequestsMayComeBetweenTheContinuations)
{
    const std::uint32_t card = StartWithCard();
    const Bytes data = Pattern(120);
    const auto id = [](std::uint32_t value) { return GetParam() ? std::optional(value) : std::nullopt; };
    const wire::Packets transmit = Server.Encode(wire::Transmit{card, data}, {1, 64});
    const wire::Packets control = Server.Encode(wire::Control{card, 1, data}, {2, 64});
    ASSERT_THAT(transmit, SizeIs(3));
    ASSERT_THAT(control, SizeIs(3));
    const auto transmitted = Server.Expect<wire::Transmit>(id(1));
    const auto controlled = Server.Expect<wire::Control>(id(2));

    for (std::size_t i = 0; i < 3; ++i)
    {
        RoundTrip();
        EXPECT_FALSE(transmitted.IsAnswered() || controlled.IsAnswered());
        Server.SendPacket(transmit[i]);
        Server.SendPacket(control[i]);
    }
    EXPECT_EQ(transmitted.Wait().Data, Echoed(data));
    EXPECT_EQ(controlled.Wait().Data, Reversed(data));
}

// A server may also send the continuations of a request under their own command. They belong to the request all the
// same, and the next request of that command begins afresh.
TEST_P(SplittingEitherWay, AContinuationMayCarryItsOwnCommand)
{
    const std::uint32_t card = StartWithCard();
    const Bytes data = Pattern(150);
    const auto id = [](std::uint32_t value) { return GetParam() ? std::optional(value) : std::nullopt; };
    const auto sendRespelled = [&](const auto& request, std::uint8_t continuation, std::uint32_t number) {
        wire::Packets packets = Server.Encode(request, {id(number), 64});
        EXPECT_GT(packets.size(), 2U);
        for (std::size_t i = 1; i < packets.size(); ++i)
        {
            packets[i][2] = continuation;
        }
        const auto pending = Server.Expect<std::decay_t<decltype(request)>>(id(number));
        for (const Bytes& packet : packets)
        {
            Server.SendPacket(packet);
        }
        return pending.Wait();
    };

    EXPECT_EQ(sendRespelled(wire::Transmit{card, data}, 0xF1, 1).Data, Echoed(data));
    EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}).Data, Echoed({1}));
    EXPECT_EQ(Server.Call(wire::Transmit{card, {2}}).Data, Echoed({2}));
    EXPECT_EQ(sendRespelled(wire::Control{card, 1, data}, 0xF2, 2).Data, Reversed(data));
    EXPECT_EQ(Server.Call(wire::Control{card, 1, {1}}).Data, Bytes{1});
    EXPECT_EQ(Server.Call(wire::Control{card, 1, {2}}).Data, Bytes{2});
}

// A continuation with nothing under way to continue is dropped, even one that says that more follow: it must not take
// the server's next request of its command, split or whole, as the rest of it.
TEST_F(Splitting, AContinuationOfNothingBeginsNothing)
{
    const std::uint32_t card = StartWithCard(wire::CryptoCapabilities(3, wire::kClearPin));
    const Bytes data = Pattern(150);
    const wire::KeyRequest key{.Container = LR"(\\.\No such reader\key)"};
    const wire::SignHash sign{key, wire::kSha256, Pattern(32), wire::PssPadding(wire::kSha256, 32)};
    const SendOptions split{.PacketLimit = 64};
    const std::pair<std::uint8_t, std::function<void()>> cases[] = {
        {0xF1,
         [&] {
             EXPECT_EQ(Server.Call(wire::Transmit{card, data}, split).Data, Echoed(data));
             EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}).Data, Echoed({1}));
         }},
        {0xF2,
         [&] {
             EXPECT_EQ(Server.Call(wire::Control{card, 1, data}, split).Data, Reversed(data));
             EXPECT_EQ(Server.Call(wire::Control{card, 1, {1}}).Data, Bytes{1});
         }},
        {0xF4,
         [&] {
             EXPECT_THAT(Server.Call(sign, split), HasResult(SCARD_E_UNKNOWN_READER));
             EXPECT_THAT(Server.Call(sign), HasResult(SCARD_E_UNKNOWN_READER));
         }},
    };
    for (const auto& [command, serve] : cases)
    {
        SCOPED_TRACE(command);
        Server.SendPacket({8, 0, command, wire::kMoreFragments, 1, 2, 3, 4});
        serve();
    }
}

TEST_P(SplittingEitherWay, ARequestMayGrowToOneMebibyteAndNoFurther)
{
    const std::uint32_t card = StartWithCard({.Answer = [](ByteSpan) { return Bytes{0x90, 0x00}; }});
    const SendOptions largePackets{.PacketLimit = 60000};
    service::StartLog();
    for (const std::size_t size : {kMebibyte + 1, 2 * kMebibyte})
    {
        EXPECT_EQ(Server.Call(wire::Transmit{card, Pattern(size)}, largePackets).Result, SCARD_E_INVALID_PARAMETER);
        EXPECT_EQ(Server.Call(wire::Control{card, 1, Pattern(size)}, largePackets).Result, SCARD_E_INVALID_PARAMETER);
    }
    EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
    EXPECT_THAT(service::Calls(Api::Control), IsEmpty());

    const Bytes largest = Pattern(kMebibyte);
    EXPECT_EQ(Server.Call(wire::Transmit{card, largest}, largePackets).Result, 0U);
    EXPECT_TRUE(service::Calls(Api::Transmit).at(0).Data == largest);
    EXPECT_TRUE(Server.Call(wire::Control{card, 1, largest, kMebibyte}, largePackets).Data == Reversed(largest));
}

TEST_F(Splitting, AnswerBuffersAreAtMostOneMebibyte)
{
    const std::uint32_t card = StartWithCard();
    for (const std::uint32_t asked : {kMebibyte - 1, kMebibyte + 1, UINT32_MAX})
    {
        service::StartLog();
        EXPECT_EQ(Server.Call(wire::Transmit{card, {1}, asked}).Data, Echoed({1}));
        EXPECT_EQ(Server.Call(wire::Control{card, 1, {1}, asked}).Data, Bytes{1});
        EXPECT_EQ(service::Calls(Api::Transmit).at(0).Numbers.back(), std::min(asked, kMebibyte));
        EXPECT_EQ(service::Calls(Api::Control).at(0).Numbers.back(), std::min(asked, kMebibyte));
    }
}

TEST_F(Splitting, AContinuationEndsAtItsLengthFieldOrItsLastByte)
{
    const std::uint32_t card = StartWithCard({});
    Bytes first = Server.Encode(wire::Control{card, 1, {1}}).front();
    first[3] |= wire::kMoreFragments;
    const auto pending = Server.Expect<wire::Control>();

    Server.SendPacket(first);
    Server.SendPacket({5, 0, 0x1D, 2, /*data:*/ 2, 0xEE});
    Server.SendPacket({100, 0, 0x1D, 2, /*data:*/ 3});
    Server.SendPacket({2, 0, 0x1D, 2, /*data:*/ 0xEE});
    Server.SendPacket({4, 0, 0x1D, 0});
    EXPECT_EQ(pending.Wait().Data, (Bytes{3, 2, 1}));
}

TEST_F(Splitting, ANewBindingDiscardsHalfARequest)
{
    const std::uint32_t oldCard = StartWithCard();
    Server.SendPacket(Server.Encode(wire::Transmit{oldCard, Pattern(100)}, {.PacketLimit = 64}).front());
    Server.SendPacket(Server.Encode(wire::Control{oldCard, 1, Pattern(100)}, {.PacketLimit = 64}).front());

    Server.Bind();
    const std::uint32_t card = Connect();
    EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}).Data, Echoed({1}));
    EXPECT_EQ(Server.Call(wire::Control{card, 1, {1}}).Data, Bytes{1});
}

// A bind request ends the split requests under way, whatever becomes of it. Their first pieces must never be joined
// with the rest of later requests: here those are on a card that the driver does not know, which are answered as such
// and reach no card.
class SplittingAcrossABind : public Splitting
{
protected:
    struct HalfRequests
    {
        Pending<wire::TransmitResponse> Transmitted;
        Pending<wire::ControlResponse> Controlled;
    };

    HalfRequests BeginHalfRequests(std::uint32_t card)
    {
        service::StartLog();
        HalfRequests half{Server.Expect<wire::Transmit>(1), Server.Expect<wire::Control>(2)};
        Server.SendPacket(Server.Encode(wire::Transmit{card, Pattern(100)}, {1, 64}).front());
        Server.SendPacket(Server.Encode(wire::Control{card, 1, Pattern(100)}, {2, 64}).front());
        return half;
    }

    void SendRequestsOnAnUnknownCard()
    {
        const auto transmitted = Server.Expect<wire::Transmit>(3);
        const auto controlled = Server.Expect<wire::Control>(4);
        for (const Bytes& packet : Server.Encode(wire::Transmit{0xDEAD, Pattern(100)}, {3, 64}))
        {
            Server.SendPacket(packet);
        }
        for (const Bytes& packet : Server.Encode(wire::Control{0xDEAD, 1, Pattern(100)}, {4, 64}))
        {
            Server.SendPacket(packet);
        }
        EXPECT_THAT(transmitted.Wait(), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(controlled.Wait(), HasResult(SCARD_E_INVALID_HANDLE));
        EXPECT_THAT(service::Calls(Api::Transmit), IsEmpty());
        EXPECT_THAT(service::Calls(Api::Control), IsEmpty());
    }
};

TEST_F(SplittingAcrossABind, ABindRequestThatCannotBeReadEndsHalfRequests)
{
    const std::uint32_t card = StartWithCard({.Concurrent = true});
    const HalfRequests half = BeginHalfRequests(card);
    Server.SendPacket(FromHex("0600 00 00 0800"));
    SendRequestsOnAnUnknownCard();
    SendRequestsOnAnUnknownCard();

    // The binding goes on, and the half requests are never answered.
    EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}).Data, Echoed({1}));
    EXPECT_EQ(Server.Call(wire::Control{card, 1, {1}}).Data, Bytes{1});
    EXPECT_FALSE(half.Transmitted.IsAnswered());
    EXPECT_FALSE(half.Controlled.IsAnswered());
}

// A bind request is tried again until the state machine takes it.
TEST_F(SplittingAcrossABind, ABindRequestThatCannotBePostedAtOnceEndsHalfRequests)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::uint32_t card = StartWithCard({.Concurrent = true});
    const HalfRequests half = BeginHalfRequests(card);

    // At rest, the next work item that the pool is given is for what the bind request ends, or for the bind request.
    ASSERT_TRUE(WaitUntilAtRest());
    posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
    Server.Bind({.Concurrent = true});
    EXPECT_FALSE(posix::CancelFailures());
    SendRequestsOnAnUnknownCard();

    const std::uint32_t newCard = Connect();
    EXPECT_EQ(Server.Call(wire::Transmit{newCard, {1}}).Data, Echoed({1}));
    EXPECT_EQ(Server.Call(wire::Control{newCard, 1, {1}}).Data, Bytes{1});
}

// A piece that cannot be handed on must not leave a hole in its request: the request is refused, once, and never
// reaches the card. Whichever piece is lost, the pieces after it are dropped.
TEST_F(Splitting, ARequestThatLosesAPieceIsRefusedWhole)
{
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::uint32_t card = StartWithCard({.Concurrent = true});
    const wire::Packets packets = Server.Encode(wire::Transmit{card, Pattern(200)}, {1, 64});
    ASSERT_GE(packets.size(), 4U);
    for (const std::size_t lost : {std::size_t{0}, std::size_t{1}, packets.size() - 1})
    {
        SCOPED_TRACE(lost);
        service::StartLog();
        const auto pending = Server.Expect<wire::Transmit>(1);
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            if (i == lost)
            {
                // At rest, the next work item that the pool is given is for it.
                ASSERT_TRUE(WaitUntilAtRest());
                posix::FailOnce(posix::Call::SubmitThreadpoolCallback, ERROR_NOT_ENOUGH_MEMORY);
            }
            Server.SendPacket(packets[i]);
        }
        EXPECT_THAT(pending.Wait(), HasResult(SCARD_E_NO_MEMORY));
        EXPECT_FALSE(posix::CancelFailures());

        EXPECT_EQ(Server.Call(wire::Transmit{card, {1}}, {.Id = 2}).Data, Echoed({1}));
        EXPECT_THAT(service::Calls(Api::Transmit), ElementsAre(Field(&service::Call::Data, Bytes{1})));
    }
}

TEST_F(Splitting, AnAnonymousRequestRunsUnansweredAndLeavesNoContext)
{
    // A missing registry key would be traced as an error too.
    LimitResponses(64);
    const std::uint32_t card = StartWithCard();
    std::optional<TraceCapture> errors;
    if (TraceCapture::kAvailable)
    {
        errors.emplace(QTF_ERROR);
    }

    // Nothing else starts while an anonymous request runs, so it is over after the round trip.
    for (int round = 0; round < 3; ++round)
    {
        service::StartLog();
        Server.Post(wire::Transmit{card, Pattern(100)}, {.Id = 0, .PacketLimit = 64});
        RoundTrip();
        EXPECT_THAT(service::Calls(Api::Transmit), ElementsAre(Field(&service::Call::Data, Pattern(100))));
    }

    // A context left behind would make the next one a duplicate.
    if (errors)
    {
        EXPECT_THAT(errors->GetTexts(), IsEmpty());
    }
}

TEST_F(Splitting, OnlyTheThreeResponsesWithBulkDataObeyTheLimit)
{
    LimitResponses(64);
    service::PlugReader({.Name = kReader, .Icon = Pattern(500), .Attributes = {{7, Pattern(3000)}}}, Card{});
    Start();
    const std::uint32_t context = EstablishContext();

    const auto icon = Server.Send(wire::GetReaderIcon{context, kReader});
    EXPECT_GT(icon.Packets().size(), 2U);
    EXPECT_EQ(icon.Wait().UncompressedSize, 500U);

    const auto attribute = Server.Send(wire::GetAttrib{Connect(context), 7});
    EXPECT_THAT(attribute.Packets(), SizeIs(1));
    EXPECT_EQ(attribute.Wait().Data, Pattern(3000));
}

TEST_F(Splitting, EveryCryptoRequestIsReassembledInTheLayoutOfItsLevel)
{
    // A request that cannot be read gets no answer at all. These name a key that does not exist.
    const wire::KeyRequest key{.Provider = L"A provider",
                               .Container = LR"(\\.\No such reader\key)",
                               .Pin = L"1234",
                               .KeyStorageProvider = L"Another provider"};
    const auto resultOf = [this](const auto& request) { return Server.Call(request, {.PacketLimit = 64}).Result; };
    Open();
    for (const std::uint32_t level : {1, 2, 3})
    {
        SCOPED_TRACE(level);
        Server.Bind(wire::CryptoCapabilities(level, wire::kClearPin));
        const Bytes oaep = wire::OaepPadding(wire::kSha1, Pattern(9));
        const Bytes pss = wire::PssPadding(wire::kSha256, 32);
        EXPECT_EQ(resultOf(wire::GetKeyContainer{key}), SCARD_E_UNKNOWN_READER);
        EXPECT_EQ(resultOf(wire::SignHash{key, wire::kSha256, Pattern(32), pss}), SCARD_E_UNKNOWN_READER);
        EXPECT_EQ(resultOf(wire::DecryptKey{key, 1, wire::kOaep, Pattern(256), oaep}), SCARD_E_UNKNOWN_READER);
        EXPECT_EQ(resultOf(wire::VerifyPin{key}), SCARD_E_UNKNOWN_READER);
    }

    const std::vector<wire::KdfParameter> parameters{wire::HashParameter(wire::kSha256), {wire::kHmacKey, Pattern(99)}};
    EXPECT_NE(resultOf(wire::CreateSecretAgreement{key, 1, Pattern(72)}), 0U);
    EXPECT_NE(resultOf(wire::DeriveKey{key, 1, wire::kKdfHmac, parameters}), 0U);
    EXPECT_NE(resultOf(wire::DestroySecretAgreement{key, 1}), 0U);
}

TEST_F(Splitting, WithFullDataTracingEachPacketOfASplitResponseShowsItsOwnData)
{
    SKIP_WITHOUT_TRACE_CAPTURE();
    LimitResponses(64);
    Registry.Set(L"EnableFullDataQtfTracing", 1);
    const std::uint32_t card = StartWithCard({});
    TraceCapture traces;

    // The first answer fits one packet. Of the second, 36 bytes fit behind the fixed fields and the PCI.
    Server.Call(wire::Transmit{card, {0xDD}});
    Bytes command(36, 0xAA);
    command.resize(36 + 60, 0xBB);
    command.resize(36 + 60 + 3, 0xCC);
    Server.Call(wire::Transmit{.Card = card, .Data = command, .RecvPciSize = 8});

    const std::wstring label = L"MsgSCardTransmitRsp data: ";
    std::vector<std::wstring> chunks;
    for (const std::wstring& text : traces.GetTexts())
    {
        if (const std::size_t at = text.find(label); at != std::wstring::npos)
        {
            chunks.push_back(text.substr(at + label.size()));
        }
    }
    EXPECT_THAT(chunks, ElementsAre(std::wstring(72, L'A'), std::wstring(120, L'B'), L"CCCCCC9000"));
}

TEST_F(Splitting, NothingComesBetweenThePacketsOfAResponse)
{
    LimitResponses(64);
    const std::uint32_t card = StartWithCard(wire::CryptoCapabilities(3, wire::kClearPin));

    // The dispatcher sends these refusals itself, while the state machine sends the card's answers.
    const std::jthread other([this](const std::stop_token& stop) {
        while (!stop.stop_requested())
        {
            EXPECT_NO_THROW(Server.Call(wire::VerifyPin{}));
        }
    });
    const Bytes data = Pattern(10000);
    for (int round = 0; round < 30; ++round)
    {
        ASSERT_EQ(Server.Call(wire::Transmit{card, data, 0x10000}).Data, Echoed(data));
    }
}

} // namespace
