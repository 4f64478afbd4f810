// What the driver does with a split crypto request when memory runs out on its way.

#include "tests/crypto/CryptoFixture.h"
#include "tests/support/TestAllocator.h"

#include <atomic>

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

} // namespace
