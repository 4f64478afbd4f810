// Requests and answers that take more than one packet.

#include "base/Trace.h"
#include "tests/crypto/CryptoFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <memory>
#include <optional>

using namespace standin;

namespace
{

constexpr std::size_t kLargestAssembly = std::size_t{1} << 20;

class Splitting : public CryptoFixture
{
protected:
    void SendPackets(const wire::Packets& packets)
    {
        for (const Bytes& packet : packets)
        {
            Server.SendPacket(packet);
        }
    }

    // A request for the right PIN, followed by filling up to that size.
    wire::Packets Inflated(std::uint32_t id, std::size_t size)
    {
        Bytes request = Server.Encode(wire::VerifyPin{Key()}, {.Id = id}).at(0);
        request.resize(size, 0xEE);
        return wire::Split(request, wire::kDefaultPacketLimit);
    }
};

TEST_F(Splitting, ARequestMayBeCutAnywhere)
{
    StartWith(Family::Ksp);
    const Bytes whole = Server.Call(Signing(Key())).Data;
    const std::size_t size = Server.Encode(Signing(Key())).at(0).size();
    ASSERT_EQ(whole.size(), 256U);

    // The smallest cuts through the execution-context word, and leaves one byte for each later packet.
    for (const std::size_t limit : {std::size_t{5}, std::size_t{30}, std::size_t{64}, std::size_t{65}, size - 1})
    {
        EXPECT_EQ(Server.Call(Signing(Key()), {.PacketLimit = limit}).Data, whole) << limit;
    }
}

TEST_F(Splitting, EachCommandHasItsOwnAssembly)
{
    StartWith(Family::Csp);
    const wire::Packets sign = Server.Encode(Signing(Key()), {.Id = 1, .PacketLimit = 80});
    const wire::Packets verify = Server.Encode(wire::VerifyPin{Key()}, {.Id = 2, .PacketLimit = 70});
    const auto signature = Server.Expect<wire::SignHash>(1);
    const auto verdict = Server.Expect<wire::VerifyPin>(2);

    for (std::size_t i = 0; i < std::max(sign.size(), verify.size()); ++i)
    {
        for (const wire::Packets* packets : {&sign, &verify})
        {
            if (i < packets->size())
            {
                Server.SendPacket((*packets)[i]);
            }
        }
        if (i == 0)
        {
            Server.SendPacket({4, 0, wire::SignHash::kCommand, wire::kMoreFragments});
            EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key()}), Succeeds());
        }
    }

    EXPECT_TRUE(IsSignedBy(Key(), signature.Wait()));
    EXPECT_THAT(verdict.Wait(), Succeeds());
}

// A server may give the later packets of a request the command that stands for them. They belong to the request all the
// same, and the next request of that command begins afresh.
TEST_F(Splitting, AContinuationMayCarryItsOwnCommand)
{
    StartWith(Family::Ksp);
    wire::Packets packets = Server.Encode(Signing(Key()), {.Id = 1, .PacketLimit = 64});
    ASSERT_GT(packets.size(), 2U);
    for (std::size_t i = 1; i < packets.size(); ++i)
    {
        packets[i][2] = 0xF4;
    }
    const auto signature = Server.Expect<wire::SignHash>(1);
    SendPackets(packets);
    EXPECT_TRUE(IsSignedBy(Key(), signature.Wait()));
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

TEST_F(Splitting, WhatCannotBeReadIsNotAnsweredAndSpoilsNothing)
{
    StartWith(Family::Ksp);

    SendPackets(
        {{6, 0, wire::VerifyPin::kCommand, wire::kMoreFragments, 1, 2}, {5, 0, wire::VerifyPin::kCommand, 0, 3}});

    // The command under which the driver handles the later packets of such a request, sent out of the blue.
    Bytes stray = Server.Encode(wire::VerifyPin{Key()}).at(0);
    stray[2] = 246;
    Server.SendPacket(stray);

    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}, {.PacketLimit = 64}), Succeeds());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 1U);
}

TEST_F(Splitting, ANewBindingDiscardsWhatWasHalfReceived)
{
    StartWith(Family::Ksp);
    Server.SendPacket(Server.Encode(Signing(Key()), {.PacketLimit = 64}).front());
    wire::Packets endless = Inflated(1, 2 * kLargestAssembly);
    endless.pop_back();
    SendPackets(endless);

    Rebind();

    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
}

TEST_F(Splitting, AnAssemblyBeyondOneMebibyteIsDiscardedUpToItsLastPacket)
{
    StartWith(Family::Ksp);
    const auto largest = Server.Expect<wire::VerifyPin>(1);
    SendPackets(Inflated(1, kLargestAssembly));
    EXPECT_THAT(largest.Wait(), Succeeds());

    std::optional<TraceCapture> errors;
    if (TraceCapture::kAvailable)
    {
        errors.emplace(QTF_ERROR);
    }
    SendPackets(Inflated(2, kLargestAssembly + 1));

    // This one ends in a packet that would be a request by itself.
    wire::Packets deceptive = Inflated(3, kLargestAssembly + 10'000);
    deceptive.back() = Server.Encode(wire::VerifyPin{Key()}).at(0);
    SendPackets(deceptive);

    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}, {.PacketLimit = 64}), Succeeds());
    EXPECT_EQ(PinCountsOf(TheCard).Presented, 2U);
    if (errors)
    {
        EXPECT_GE(errors->GetRecords().size(), 2U);
    }
}

// The server checks how each message is cut, and that no packet of another comes between.
TEST_F(Splitting, LongAnswersOfBothProvidersArriveWhole)
{
    Registry.Set(L"MaxVdPacketDataSize", 64);
    Registry.Set(L"EnableCspOverwriteForCspRequests", 1);
    Server.SetResponseLimit(64);
    EXPECT_EQ(StartWith(Family::Both, 3, LogonToken(), wire::kRsaEncryptedPin).KeyStorageProvider, kKspName);
    EXPECT_TRUE(Server.Next<wire::PinEncryptionInfo>().PublicKey.ends_with(L"-----END PUBLIC KEY-----\n"));

    std::vector<Pending<wire::KeyContainerResponse>> certificates;
    for (int i = 0; i < 200; ++i)
    {
        wire::KeyRequest key = Key();
        key.Flags = i % 2 == 0 ? wire::kWantsCsp : 0;
        certificates.push_back(Server.Send(wire::GetKeyContainer{key}));
        Server.Send(wire::EstablishContext{});
    }
    for (const auto& certificate : certificates)
    {
        ASSERT_EQ(certificate.Wait().PublicKey, TokenOf(TheCard).Keys[0].Certificate);
    }

    const Bytes block(256, 0x01);
    const Bytes ciphertext = Reversed(PublicKeyOf(Key()).EncryptRaw(block));
    EXPECT_EQ(Server.Call(wire::DecryptKey{.Key = Key(), .Data = ciphertext}).Data, block);
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
    EXPECT_TRUE(WaitUntil([this] { return Server.Unanswered() == 0; }));
}

// The packet size above which the server splits a request.
class Budget : public Splitting, public testing::WithParamInterface<std::size_t>
{
};

INSTANTIATE_TEST_SUITE_P(PacketLimit, Budget, testing::Values(std::size_t{0xFFFF}, std::size_t{30'000}));

TEST_P(Budget, RequestsBeyondItBehindASlowCardAreRefusedOnceAndNeverReachTheProvider)
{
    constexpr std::size_t kBudget = 64 * 1024 * 1024;
    constexpr std::size_t kRequestSize = 60'000;
    constexpr std::uint32_t kFlood = kBudget / kRequestSize * 9 / 8;
    StartWith(Family::Ksp);
    const providers::Hold slowCard(providers::Filter{providers::Api::SignHash});
    const auto signature = Server.Send(Signing(Key()));
    ASSERT_TRUE(slowCard.WaitUntilHeld());
    const std::size_t presented = PinCountsOf(TheCard).Presented;

    std::vector<decltype(Server.Expect<wire::VerifyPin>())> flood;
    for (std::uint32_t id = 1; id <= kFlood; ++id)
    {
        flood.push_back(Server.Expect<wire::VerifyPin>(id));
        Bytes request = Server.Encode(wire::VerifyPin{Key()}, {.Id = id}).at(0);
        request.resize(kRequestSize, 0xEE);
        SendPackets(wire::Split(request, GetParam()));
    }
    // The selector answers a refusal as it reads it, so all before the last have been read. Reading them all takes a
    // while on a busy machine.
    ASSERT_TRUE(WaitUntilWhileProgressing([&] { return flood.back().IsAnswered(); }, CountProgress));
    ASSERT_THAT(flood.back().Wait(), HasResult(NTE_NO_MEMORY));

    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < flood.size(); ++i)
    {
        if (!flood[i].IsAnswered())
        {
            waiting.push_back(i);
        }
        else
        {
            EXPECT_THAT(flood[i].Wait(), HasResult(NTE_NO_MEMORY)) << i;
        }
    }
    EXPECT_GT(waiting.size(), flood.size() / 2);
    EXPECT_LE(waiting.size() * kRequestSize, kBudget);
    EXPECT_EQ(PinCountsOf(TheCard).Presented, presented);

    slowCard.Release();
    EXPECT_TRUE(IsSignedBy(Key(), signature.Wait()));
    for (const std::size_t i : waiting)
    {
        ASSERT_THAT(flood[i].Wait(), Succeeds()) << i;
    }
    EXPECT_EQ(PinCountsOf(TheCard).Presented, presented + waiting.size());
}

// Requests that fill the budget behind a slow card are let go at once when their binding or session ends: nobody would
// hear their answers, and the next binding or session needs the room.
class BehindASlowCard : public Splitting
{
protected:
    void FillTheBudget()
    {
        constexpr std::size_t kRequestSize = 60'000;
        constexpr std::uint32_t kFlood = 64 * 1024 * 1024 / kRequestSize * 9 / 8;
        StartWith(Family::Ksp);
        const std::uint32_t context = Server.Call(wire::EstablishContext{}).Context;
        SlowCard = std::make_unique<providers::Hold>(providers::Filter{providers::Api::SignHash});
        Server.Send(Signing(Key()));
        ASSERT_TRUE(SlowCard->WaitUntilHeld());

        std::optional<decltype(Server.Expect<wire::VerifyPin>())> last;
        for (std::uint32_t id = 1; id <= kFlood; ++id)
        {
            last = Server.Expect<wire::VerifyPin>(id);
            SendPackets(Inflated(id, kRequestSize));
        }
        ASSERT_TRUE(WaitUntilWhileProgressing([&] { return last->IsAnswered(); }, CountProgress));
        ASSERT_THAT(last->Wait(), HasResult(NTE_NO_MEMORY));

        // Then small ones take the room that is left, until one is refused. The answer to a request of no card comes
        // after such a refusal.
        for (std::uint32_t id = kFlood + 1;; ++id)
        {
            ASSERT_LT(id, kFlood + 1000) << "Small requests are never refused";
            const auto small = Server.Send(wire::VerifyPin{Key()}, {.Id = id});
            Server.Call(wire::IsValidContext{context});
            if (small.IsAnswered())
            {
                ASSERT_THAT(small.Wait(), HasResult(NTE_NO_MEMORY));
                break;
            }
        }
    }

    std::unique_ptr<providers::Hold> SlowCard;
};

TEST_F(BehindASlowCard, ABindLetsGoOfThem)
{
    FillTheBudget();
    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    const auto verdict = Server.Send(wire::VerifyPin{Key()});
    RoundTrip();

    SlowCard->Release();
    EXPECT_THAT(verdict.Wait(), Succeeds());
}

TEST_F(BehindASlowCard, ACloseLetsGoOfThem)
{
    FillTheBudget();
    ASSERT_TRUE(FreeWhileHeld(*SlowCard)) << "The close waited for the provider";
    Server.Reset();
    Open();
    Rebind();
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());

    SlowCard->Release();
    Unload();
}

} // namespace
