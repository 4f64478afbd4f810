// What the driver does with a split crypto request, and with its PIN key, when memory runs out on their way.

#include "standin/PlatformCall.h"
#include "tests/crypto/CryptoFixture.h"
#include "tests/support/PosixLayer.h"
#include "tests/support/TestAllocator.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>

using namespace standin;
using namespace testing;

namespace
{

// The pieces are copied as they arrive on the test's own thread; the refusal hits the dispatcher.
thread_local bool OnTheTestsThread = false;
std::atomic<std::size_t> SmallestRefused{0};
std::atomic<std::size_t> LargestRefused{0};
std::atomic<bool> OneToRefuse{false};

bool IsTheFirstOfItsSizeElsewhere(std::size_t size) noexcept
{
    return !OnTheTestsThread && size >= SmallestRefused && size <= LargestRefused && OneToRefuse.exchange(false);
}

// A size that no other block of the request has: the selector copies the hash into a block of its own when it reads
// the joined request.
constexpr std::size_t kHashSize = 7777;

struct Shortage
{
    const char* Name;
    // The blocks that the dispatcher asks for when it reads the second piece, when it joins it to the first, and when
    // it reads the whole.
    std::size_t Smallest;
    std::size_t Largest;
    // The refusal then comes with the second piece, before the others have been sent.
    bool AtTheSecondPiece;
};

void PrintTo(const Shortage& shortage, std::ostream* out)
{
    *out << shortage.Name;
}

class CryptoOutOfMemory : public CryptoFixture, public WithParamInterface<Shortage>
{
};

// Pieces of the largest size: one is read into a block of a little more, and two joined need twice that.
INSTANTIATE_TEST_SUITE_P(Where, CryptoOutOfMemory,
                         Values(Shortage{"ReadingAPiece", 2000, 3000, true},
                                Shortage{"JoiningThePieces", 3000, SIZE_MAX, true},
                                Shortage{"ReadingTheWhole", kHashSize, kHashSize, false}));

// A request that lost a piece must not reach the provider with a hole in it, nor one that was read only in part: it is
// refused once, and the pieces after the lost one continue nothing.
TEST_P(CryptoOutOfMemory, ARequestShortOfMemoryIsRefusedOnceAndNeverReachesTheProvider)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    OnTheTestsThread = true;
    StartWith(Family::Ksp);
    const std::size_t presented = PinCountsOf(TheCard).Presented;

    const wire::SignHash sign{Key(), wire::kSha256, Bytes(kHashSize, 0x5A), wire::Pkcs1Padding(wire::kSha256)};
    const wire::Packets packets = Server.Encode(sign, {.Id = 1});
    ASSERT_GE(packets.size(), 4U);
    const auto refused = Server.Expect<wire::SignHash>(1);
    Server.SendPacket(packets[0]);
    EXPECT_THAT(Server.Call(wire::EstablishContext{}), Succeeds()); // The first piece has been taken.
    {
        SmallestRefused = GetParam().Smallest;
        LargestRefused = GetParam().Largest;
        OneToRefuse = true;
        const RefusedAllocations shortage(IsTheFirstOfItsSizeElsewhere);
        for (std::size_t i = 1; i < packets.size(); ++i)
        {
            Server.SendPacket(packets[i]);
            if (i == 1 && GetParam().AtTheSecondPiece)
            {
                EXPECT_THAT(refused.Wait(), HasResult(NTE_NO_MEMORY));
            }
        }
        EXPECT_THAT(refused.Wait(), HasResult(NTE_NO_MEMORY));
        EXPECT_EQ(shortage.Count(), 1U);
    }
    EXPECT_EQ(PinCountsOf(TheCard).Presented, presented);
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}, {.PacketLimit = 64}), Succeeds());
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()), {.PacketLimit = 64})));
}

// The text of an RSA key of 2048 bits has this many characters, whatever the key: each copy of it takes a block of
// this size, and nothing else that a binding without readers makes does.
constexpr std::size_t kPemTextBlock = (459 + 1) * sizeof(wchar_t);

bool IsTheFirstCopyOfThePemText(std::size_t size) noexcept
{
    return !OnTheTestsThread && size == kPemTextBlock && OneToRefuse.exchange(false);
}

std::string Narrowed(const std::wstring& text)
{
    std::string narrow(text.size(), '\0');
    std::transform(text.begin(), text.end(), narrow.begin(), [](wchar_t unit) { return static_cast<char>(unit); });
    return narrow;
}

// A binding that could not be told of the key, for want of memory on its way, leaves that to the next one that agrees
// on encrypted PINs. The key stays the same, and no binding is told of it twice.
TEST_F(CryptoFixture, APinKeyThatDidNotReachItsBindingGoesToTheNext)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    OnTheTestsThread = true;
    const wire::Capabilities encryptedPins = wire::CryptoCapabilities(3, wire::kClearPin | wire::kRsaEncryptedPin);
    Open();
    {
        OneToRefuse = true;
        const RefusedAllocations shortage(IsTheFirstCopyOfThePemText);
        Server.Bind(encryptedPins);
        RoundTrip();
        EXPECT_EQ(shortage.Count(), 1U);
    }
    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());

    Server.Bind(wire::CryptoCapabilities(3, wire::kClearPin));
    Server.Bind(encryptedPins);
    RoundTrip();
    const std::vector<wire::PinEncryptionInfo> told = Server.TakeAll<wire::PinEncryptionInfo>();
    ASSERT_EQ(told.size(), 1U);
    Server.Bind(encryptedPins);
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::PinEncryptionInfo>(), IsEmpty());

    TheCard = IssueCard(Family::Ksp);
    service::PlugReader({kReader}, TheCard);
    Server.Next<wire::KeyContainersStatus>();
    wire::KeyRequest key = Key();
    key.PinType = wire::kPinEncrypted | wire::kExchangePin;
    const Bytes sealed = peer::PublicKey::FromPem(Narrowed(told.front().PublicKey)).EncryptPkcs1(BytesOf("test-pin"));
    const std::string text = peer::Base64(Reversed(sealed));
    key.Pin.assign(text.begin(), text.end());
    EXPECT_THAT(Server.Call(wire::VerifyPin{key}), Succeeds());
}

// While a crypto request is under way, the dispatcher and the crypto worker are the only threads of the driver's own
// that wake. One of their allocations is refused after so many have passed, until the driver writes: what the engine
// does with the packet is not the driver's, nor is what a provider does inside its call.
std::atomic<int> DriverAllocationsToPass{0};
std::atomic<int> DriverAllocationsToRefuse{0};
std::atomic<bool> Written{false};

bool IsRefusedOnTheDriversThreads() noexcept
{
    return posix::IsCreatedThread() && !PlatformCall::IsUnderway() && !Written &&
           DriverAllocationsToPass.fetch_sub(1) <= 0 && DriverAllocationsToRefuse.fetch_sub(1) > 0;
}

class CryptoShortOfMemory : public CryptoFixture, public WithParamInterface<Family>
{
};

INSTANTIATE_TEST_SUITE_P(Families, CryptoShortOfMemory, Values(Family::Ksp, Family::Csp),
                         [](const auto& test) { return test.param == Family::Ksp ? "Ksp" : "Csp"; });

// Whichever allocation fails on the way of a crypto request, on the dispatcher as it is read, joined, routed or refused
// there, or on the worker as it is served and answered, the request is answered once: as it would have been, or with
// NTE_NO_MEMORY. Its PIN reaches the card once at most, and the next request is served. A verification that reached
// the card is answered as the card said: told of a shortage instead, the server would try the PIN again, and a wrong
// one would cost another attempt.
TEST_P(CryptoShortOfMemory, ARequestIsAnsweredOnceWhicheverAllocationFails)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    // With a single key nobody connects to the card, so the monitor does not wake.
    StartWith(GetParam(), 3, {.Keys = {MakeKey(kLogon, AT_KEYEXCHANGE)}});
    RoundTrip();
    Engine.SetWritePolicy([](WriteStep) {
        Written = true;
        return host::kSuccess;
    });

    struct Case
    {
        const char* Name;
        std::function<std::uint32_t()> Send; // Sends the request, waits for its answer and checks it; gives its result.
        std::uint32_t Result;                // When nothing is refused.
        bool PresentsPin;
        bool AnsweredAsTheCardSaid = false; // Once the PIN has been presented.
    };
    const auto answered = [](const auto& pending) {
        EXPECT_TRUE(WaitUntil([&] { return pending.IsAnswered(); })) << "The request was never answered";
        return pending.Wait();
    };
    const auto signing = [&](const SendOptions& options) {
        return [&, options] {
            const wire::CryptoDataResponse answer = answered(Server.Send(Signing(Key()), options));
            if (answer.Result == 0)
            {
                EXPECT_TRUE(IsSignedBy(Key(), answer));
            }
            return answer.Result;
        };
    };
    wire::KeyRequest wrongPin = Key();
    wrongPin.Pin = L"wrong";
    const Case cases[] = {
        {"a verification", [&] { return answered(Server.Send(wire::VerifyPin{Key()})).Result; }, 0, true, true},
        {"a verification of a wrong PIN", [&] { return answered(Server.Send(wire::VerifyPin{wrongPin})).Result; },
         static_cast<std::uint32_t>(SCARD_W_WRONG_CHV), true, true},
        {"a signature", signing({}), 0, true},
        {"a signature in pieces", signing({.PacketLimit = 64}), 0, true},
        {"a certificate", [&] { return answered(Server.Send(wire::GetKeyContainer{Key()})).Result; }, 0, false},
        {"a request that the selector refuses",
         [&] { return answered(Server.Send(wire::VerifyPin{Key(AT_KEYEXCHANGE, kLogon, L"Nowhere")})).Result; },
         static_cast<std::uint32_t>(SCARD_E_UNKNOWN_READER), false},
    };
    for (const Case& each : cases)
    {
        SCOPED_TRACE(each.Name);
        std::set<std::uint32_t> results;
        bool wholeWayTried = false;
        for (int passed = 0; passed < 400 && !wholeWayTried; ++passed)
        {
            SCOPED_TRACE(passed);
            Settle();
            const unsigned presented = PinCountsOf(TheCard).Presented;
            DriverAllocationsToPass = passed;
            DriverAllocationsToRefuse = 1;
            Written = false;
            std::size_t refusals = 0;
            std::uint32_t result = 0;
            {
                const RefusedAllocations refused(IsRefusedOnTheDriversThreads);
                result = each.Send();
                refusals = refused.Count();
            }
            results.insert(result);
            const unsigned presentations = PinCountsOf(TheCard).Presented - presented;
            EXPECT_LE(presentations, each.PresentsPin ? 1U : 0U) << "The PIN was presented again";
            if (each.AnsweredAsTheCardSaid && presentations == 1)
            {
                EXPECT_EQ(result, each.Result) << "What the card said of the PIN did not reach the server";
            }
            if (each.Result == static_cast<std::uint32_t>(SCARD_W_WRONG_CHV))
            {
                Settle();
                EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds()); // Gives the attempts back.
            }
            wholeWayTried = refusals == 0;
        }
        EXPECT_TRUE(wholeWayTried);
        // A CSP's PIN that cannot be made for want of memory is answered as the card's own calls are.
        const std::uint32_t shortOfMemory[] = {each.Result, static_cast<std::uint32_t>(NTE_NO_MEMORY),
                                               static_cast<std::uint32_t>(SCARD_E_NO_MEMORY)};
        EXPECT_THAT(results, IsSubsetOf(shortOfMemory));
        EXPECT_THAT(results, IsSupersetOf({each.Result, static_cast<std::uint32_t>(NTE_NO_MEMORY)}));
    }
    Settle();
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
}

// A destroy whose answer cannot be written is answered all the same with what became of the agreement: told of a
// shortage while it is gone, the server would destroy it again and meet NTE_INVALID_HANDLE, or another agreement by
// then; told that it is gone while it is not, the server would leave its secret and key open until the close.
// Whichever allocation fails, the agreement is whole after NTE_NO_MEMORY and gone after success.
TEST_F(CryptoFixture, ADestroyShortOfMemoryIsAnsweredWithWhatBecameOfTheAgreement)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    StartWith(Family::Ksp, 3, {.Keys = {MakeKey(kLogon, 0, BCRYPT_ECDH_P256_ALGORITHM)}});
    RoundTrip();
    Engine.SetWritePolicy([](WriteStep) {
        Written = true;
        return host::kSuccess;
    });
    const peer::EcdhKey peer(peer::Curve::P256);
    std::set<std::uint32_t> results;
    bool wholeWayTried = false;
    for (int passed = 0; passed < 400 && !wholeWayTried; ++passed)
    {
        SCOPED_TRACE(passed);
        const wire::SecretResponse made =
            Server.Call(wire::CreateSecretAgreement{Key(0), wire::kBlobForm, peer.GetPublicBlob()});
        ASSERT_THAT(made, Succeeds());
        Settle(1);
        DriverAllocationsToPass = passed;
        DriverAllocationsToRefuse = 1;
        Written = false;
        std::uint32_t result = 0;
        {
            const RefusedAllocations refused(IsRefusedOnTheDriversThreads);
            const auto destroyed = Server.Send(wire::DestroySecretAgreement{Key(0), made.Secret});
            EXPECT_TRUE(WaitUntil([&] { return destroyed.IsAnswered(); })) << "The destroy was never answered";
            result = destroyed.Wait().Result;
            wholeWayTried = refused.Count() == 0;
        }
        results.insert(result);
        const wire::ResultResponse again = Server.Call(wire::DestroySecretAgreement{Key(0), made.Secret});
        if (result == 0)
        {
            EXPECT_THAT(again, HasResult(NTE_INVALID_HANDLE)) << "The agreement outlived a destroy that succeeded";
        }
        else
        {
            EXPECT_EQ(result, static_cast<std::uint32_t>(NTE_NO_MEMORY));
            EXPECT_THAT(again, Succeeds()) << "The agreement went with a destroy that failed";
        }
        Settle();
    }
    EXPECT_TRUE(wholeWayTried);
    EXPECT_EQ(results, (std::set<std::uint32_t>{0, static_cast<std::uint32_t>(NTE_NO_MEMORY)}));
}

// The state machine runs on the pool: it takes in the card, has it looked up, and writes the report of its containers
// that a worker made. One of its allocations is refused after so many have passed, until none is: whichever it was,
// the server is told of the card's containers on a desk where nothing changes again.
std::atomic<int> PoolAllocationsToPass{0};
std::atomic<int> PoolAllocationsToRefuse{0};

bool IsRefusedOnThePool() noexcept
{
    return posix::IsPoolThread() && !PlatformCall::IsUnderway() && PoolAllocationsToPass.fetch_sub(1) <= 0 &&
           PoolAllocationsToRefuse.fetch_sub(1) > 0;
}

TEST_F(CryptoFixture, ACardIsReportedWhicheverAllocationFailsAsItComes)
{
    SKIP_WITHOUT_SHARED_ALLOCATOR();
    StartWith(Family::Ksp);
    bool refusedOne = true;
    for (int passed = 0; refusedOne && passed < 400; ++passed)
    {
        SCOPED_TRACE(passed);
        RemoveCard();
        RoundTrip();
        Server.TakeAll<wire::KeyContainersStatus>();
        PoolAllocationsToPass = passed;
        PoolAllocationsToRefuse = 1;
        {
            const RefusedAllocations refused(IsRefusedOnThePool);
            service::InsertCard(kReader, TheCard);
            ASSERT_TRUE(WaitUntil([&] {
                const auto reports = Server.TakeAll<wire::KeyContainersStatus>();
                return std::ranges::any_of(reports, [](const auto& report) { return report.Reader == kReader; });
            })) << "The server was never told of the card's containers";
            refusedOne = refused.Count() != 0;
        }
    }
    EXPECT_FALSE(refusedOne) << "Every try met a refusal";
}

} // namespace
