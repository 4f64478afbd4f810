// Cards that leave, come back or take another's place while requests and listings for them wait, seen by the monitor
// or not.

#include "tests/crypto/CryptoFixture.h"

#include <functional>

using namespace standin;
using providers::Api;
using testing::IsEmpty;

namespace
{

class CardChange : public CryptoFixture, public testing::WithParamInterface<Family>
{
protected:
    static Family TheOtherFamily() { return GetParam() == Family::Ksp ? Family::Csp : Family::Ksp; }
    static providers::Filter TheSigning()
    {
        return Fetch(GetParam() == Family::Ksp ? Api::SignHash : Api::CspSignHash);
    }

    // A call that the worker makes in a listing, once it has found the card still there.
    static providers::Filter Listing()
    {
        if (GetParam() == Family::Ksp)
        {
            return Api::EnumKeys;
        }
        return SizeQuery(Api::CspGetProvParam);
    }

    // Keeps the worker of the card's family busy with a signature in kOtherReader, until the hold is released.
    auto BusyWorker(const providers::Hold& hold)
    {
        service::PlugReader({kOtherReader}, IssueCard(GetParam()));
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Reader, kOtherReader);
        auto pending = Server.Send(Signing(Key(AT_KEYEXCHANGE, kLogon, kOtherReader)));
        EXPECT_TRUE(hold.WaitUntilHeld()) << "The signature in the other reader was not held";
        return pending;
    }

    void ReplaceCard(const Card& next)
    {
        RemoveCard();
        service::InsertCard(kReader, next);
        WaitForReader(kReader, SCARD_STATE_PRESENT);
    }

    // Swaps the card in kReader while the monitor is busy listing the readers again, so that it never sees the reader
    // empty. Needs kOtherReader plugged in and empty.
    static void SwapUnseen(const Card& next)
    {
        ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));
        service::Hold monitor(service::Api::GetStatusChange);
        service::UnplugReader(kOtherReader);
        ASSERT_TRUE(monitor.WaitUntilHeld()) << "The monitor did not look at the readers again";
        service::RemoveCard(kReader);
        service::InsertCard(kReader, next);
        service::PlugReader({kOtherReader});
        monitor.Release();
    }
};

INSTANTIATE_TEST_SUITE_P(, CardChange, testing::Values(Family::Ksp, Family::Csp), testing::PrintToStringParamName());

// The PIN was meant for the card that left, and the card that came may count the try against its own.
TEST_P(CardChange, ARequestThatWaitedForItsWorkerIsNotRunOnTheCardThatReplacedItsOwn)
{
    StartWith(GetParam());
    const providers::Hold hold(TheSigning());
    const auto other = BusyWorker(hold);
    const auto queued = Server.Send(Signing(Key()));
    const auto verification = Server.Send(wire::VerifyPin{Key()});
    RoundTrip(); // Both are routed, by the card in the reader now.

    const Card next = IssueCard(GetParam());
    ReplaceCard(next);
    hold.Release();

    EXPECT_THAT(queued.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(verification.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(other.Wait(), Succeeds());
    EXPECT_EQ(PinCountsOf(next).Presented, 0U);

    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
    EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
}

// The server sent the whole request while its card was there; the card was swapped while its pieces came in.
TEST_P(CardChange, ASplitRequestWhoseCardWasSwappedBetweenItsPiecesIsNotRunOnTheNewCard)
{
    StartWith(GetParam());
    const wire::Packets verify = Server.Encode(wire::VerifyPin{Key()}, {.Id = 1, .PacketLimit = 64});
    const wire::Packets sign = Server.Encode(Signing(Key()), {.Id = 2, .PacketLimit = 64});
    ASSERT_GT(verify.size(), 1U);
    ASSERT_GT(sign.size(), 1U);
    const auto verdict = Server.Expect<wire::VerifyPin>(1);
    const auto signature = Server.Expect<wire::SignHash>(2);
    Server.SendPacket(verify.front());
    Server.SendPacket(sign.front());
    RoundTrip();

    const Card next = IssueCard(GetParam());
    ReplaceCard(next);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
    for (const wire::Packets* packets : {&verify, &sign})
    {
        for (std::size_t i = 1; i < packets->size(); ++i)
        {
            Server.SendPacket((*packets)[i]);
        }
    }

    EXPECT_THAT(verdict.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_THAT(signature.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(PinCountsOf(next).Presented, 0U);
}

// The request's own provider is slow to open its key, and the card is swapped meanwhile: the key that opens is the new
// card's, which must not be handed the PIN that was sent for the card before it.
TEST_P(CardChange, ARequestWhoseKeyOpensAfterItsCardWasSwappedDoesNotPresentItsPin)
{
    StartWith(GetParam());
    const providers::Hold hold(GetParam() == Family::Ksp ? Api::OpenKey : Api::CspAcquireContext);
    const auto verification = Server.Send(wire::VerifyPin{Key()});
    ASSERT_TRUE(hold.WaitUntilHeld());

    const Card next = IssueCard(GetParam());
    ReplaceCard(next);
    hold.Release();

    EXPECT_THAT(verification.Wait(), HasResult(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(PinCountsOf(next).Presented, 0U);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
    EXPECT_THAT(Server.Call(wire::VerifyPin{Key()}), Succeeds());
}

// While its worker is busy, a card comes and goes, and one of the other family takes the reader. The other worker
// reports that one, and the server's last word on the reader stays of the card in it.
TEST_P(CardChange, AListingThatWaitedForACardThatLeftIsNotMade)
{
    StartWith(GetParam());
    const providers::Hold hold(TheSigning());
    const auto other = BusyWorker(hold);

    ReplaceCard(IssueCard(GetParam()));
    const Card next = IssueCard(TheOtherFamily());
    ReplaceCard(next);
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);

    providers::StartLog();
    hold.Release();
    EXPECT_THAT(other.Wait(), Succeeds());
    EXPECT_THAT(Server.Call(wire::GetKeyContainer{Key(AT_KEYEXCHANGE, kLogon, kOtherReader)}), Succeeds());
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());
    EXPECT_THAT(Calls(Listing()), IsEmpty());
}

// The listing was under way when its card or its reader went. The server has been told of that by the time the
// listing is done, and must not hear of the card afterwards.
TEST_P(CardChange, AListingThatOutlastsItsCardOrReaderIsNotReported)
{
    const struct
    {
        const char* What;
        std::function<void()> Change;
        std::function<void()> Restore;
    } changes[] = {
        {"card pulled", [this] { RemoveCard(); }, [this] { service::InsertCard(kReader, TheCard); }},
        {"card replaced",
         [this] {
             const Card next = IssueCard(TheOtherFamily());
             ReplaceCard(next);
             EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
         },
         [this] { ReplaceCard(TheCard); }},
        {"reader unplugged",
         [this] {
             service::UnplugReader(kReader);
             WaitForUnplugged(kReader);
         },
         [this] { service::PlugReader({kReader}, TheCard); }},
    };

    StartWith(GetParam());
    service::PlugReader({kOtherReader}); // So that the monitor never pauses for want of readers.
    WaitForReader(kOtherReader, SCARD_STATE_EMPTY);
    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.What);
        const providers::Hold hold(Listing());
        ReplaceCard(TheCard);
        ASSERT_TRUE(hold.WaitUntilHeld());

        change.Change();
        hold.Release();
        Settle();
        RoundTrip();
        EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());

        change.Restore();
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, TheCard.Atr);
    }
}

// The card that took the place of the one being listed is of the same family, and is listed after it.
TEST_P(CardChange, AListingOfACardReplacedByOneOfItsFamilyGivesWayToTheNewCard)
{
    StartWith(GetParam());
    service::PlugReader({kOtherReader});
    WaitForReader(kOtherReader, SCARD_STATE_EMPTY);
    const providers::Hold hold(Listing());
    ReplaceCard(TheCard);
    ASSERT_TRUE(hold.WaitUntilHeld());

    const Card next = IssueCard(GetParam());
    ReplaceCard(next);
    hold.Release();
    EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
    Settle();
    RoundTrip();
    EXPECT_THAT(Server.TakeAll<wire::KeyContainersStatus>(), IsEmpty());
}

// The monitor misses the empty reader between two cards when it is busy listing the readers. The count of the reader's
// events tells that another card has come, even the same card again.
TEST_P(CardChange, ACardThatTookAnothersPlaceUnseenIsDiscovered)
{
    StartWith(GetParam());
    service::PlugReader({kOtherReader});
    WaitForReader(kOtherReader, SCARD_STATE_EMPTY);

    const Card others[] = {TheCard, IssueCard(TheOtherFamily()), IssueCard(GetParam())};
    for (const Card& next : others)
    {
        SCOPED_TRACE(testing::PrintToString(next.Atr));
        ASSERT_NO_FATAL_FAILURE(SwapUnseen(next));
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
        EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
        WaitForReader(kOtherReader, SCARD_STATE_EMPTY);
    }
}

// A service that counts no events in the reader's state still gives the ATR, and a card with another one is new.
TEST_P(CardChange, ACardWithAnotherAtrIsDiscoveredWhereNoEventsAreCounted)
{
    service::CountEvents(false);
    StartWith(GetParam());
    service::PlugReader({kOtherReader});
    WaitForReader(kOtherReader, SCARD_STATE_EMPTY);

    const Card others[] = {IssueCard(TheOtherFamily()), IssueCard(GetParam())};
    for (const Card& next : others)
    {
        SCOPED_TRACE(testing::PrintToString(next.Atr));
        ASSERT_NO_FATAL_FAILURE(SwapUnseen(next));
        EXPECT_EQ(Server.Next<wire::KeyContainersStatus>().Atr, next.Atr);
        EXPECT_TRUE(IsSignedBy(Key(), Server.Call(Signing(Key()))));
        WaitForReader(kOtherReader, SCARD_STATE_EMPTY);
    }
}

} // namespace
