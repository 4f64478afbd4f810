#include "tests/support/DriverFixture.h"
#include "tests/support/WaitUntil.h"

using namespace standin;
using namespace testing;

namespace
{

using Calls = std::vector<std::string>;

class Writing : public DriverFixture
{
protected:
    Writing() { Engine.Options.Log = true; }

    // From here on nobody polls but the test.
    void PollByHand()
    {
        Engine.StopPolling();
        Engine.TakeCalls();
    }

    host::Status PollUntilRefused()
    {
        host::Status status = host::kSuccess;
        EXPECT_TRUE(WaitUntil([&] { return (status = Engine.Poll()) != host::kSuccess; }));
        return status;
    }
};

TEST_F(Writing, QueuedWritesNeedNoPoll)
{
    Start();
    PollByHand();
    RoundTrip();
    EXPECT_EQ(Engine.TakeCalls(), (Calls{"queued 16", "queued 12"}));
}

TEST_F(Writing, IsClassicUnlessTheOfferIsWholeAndAccepted)
{
    const struct
    {
        WriteOffer Offer;
        host::Status OfferFailure;
        host::Status ChoiceFailure;
        const char* LastCall;
    } cases[] = {
        {WriteOffer::Classic, 0, 0, "query 86"},       {WriteOffer::FlagOnly, 0, 0, "query 86"},
        {WriteOffer::ProcedureOnly, 0, 0, "query 86"}, {WriteOffer::Queued, 7, 0, "query 86"},
        {WriteOffer::Queued, 0, 7, "set 92"},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        Engine.Options.Writes = each.Offer;
        Engine.FailInformation(host::kQueuedWriteOffer, each.OfferFailure);
        Engine.FailInformation(host::kQueuedWriteChoice, each.ChoiceFailure);
        Open();
        EXPECT_EQ(Engine.TakeCalls().back(), each.LastCall);

        Engine.StartPolling();
        Server.Bind({});
        EXPECT_EQ(Engine.TakeCalls(), (Calls{"reserve 40", "header 36", "append 36", "write"}));
        Unload();
    }
}

// An engine may call the driver's poll from inside its write procedure. Each packet still goes out once, in order.
TEST_F(Writing, EachPacketGoesOnceWhenTheEngineWritePolls)
{
    for (const WriteOffer offer : {WriteOffer::Queued, WriteOffer::Classic})
    {
        SCOPED_TRACE(offer == WriteOffer::Queued ? "queued" : "classic");
        Engine.Options.Writes = offer;
        Start({});
        Engine.SetWritePolicy([this](WriteStep step) -> host::Status {
            thread_local bool inside = false;
            if (!inside && (step == WriteStep::Queued || step == WriteStep::Reserve))
            {
                inside = true;
                Engine.Poll();
                inside = false;
            }
            return host::kSuccess;
        });
        Server.StartLog();
        Server.Post(wire::QueryRunning{});
        const std::uint32_t context = Server.Call(wire::EstablishContext{}).Context;

        wire::Packets answers = Server.TakePackets();
        std::erase_if(answers, [](const Bytes& packet) { return packet[2] == wire::ReadersStatus::kCommand; });
        ASSERT_EQ(answers.size(), 2U);
        EXPECT_EQ(answers[0][2], wire::ResourceManagerRunning::kCommand);
        EXPECT_EQ(answers[1][2], wire::EstablishContext::kCommand | 0x80);
        Engine.SetWritePolicy(nullptr);
        Server.Call(wire::ReleaseContext{context});
        Unload();
    }
}

TEST_F(Writing, ClassicWritesWaitForAPoll)
{
    Engine.Options.Writes = WriteOffer::Classic;
    Start({});
    PollByHand();

    // The first answer has been queued by the time that the second request reaches the service.
    service::StartLog();
    Server.Post(wire::QueryRunning{});
    const auto context = Server.Send(wire::EstablishContext{});
    ASSERT_TRUE(service::WaitUntilReturned(service::Api::EstablishContext));
    EXPECT_THAT(Engine.TakeCalls(), IsEmpty());

    EXPECT_EQ(Engine.Poll(), host::kSuccess);
    EXPECT_THAT(Server.TakeAll<wire::ResourceManagerRunning>(), SizeIs(1));
    Engine.StartPolling();
    EXPECT_EQ(context.Wait().Result, 0U);
}

TEST_F(Writing, ARefusedPacketIsKeptAndThePollSaysWhy)
{
    const struct
    {
        WriteStep Step;
        host::Status Refusal;
        host::Status Reported;
        const char* LastCall;
    } cases[] = {
        {WriteStep::Queued, host::kEngineBusy, host::kTryLater, "queued 16"},
        {WriteStep::Queued, host::kEngineQueueFull, host::kTryLater, "queued 16"},
        {WriteStep::Queued, 7, 7, "queued 16"},
        {WriteStep::Reserve, 7, host::kTryLater, "reserve 20"},
        {WriteStep::AppendHeader, 7, 7, "header 16"},
        {WriteStep::Append, host::kEngineBusy, host::kEngineBusy, "append 16"},
        {WriteStep::Write, 7, 7, "write"},
    };
    for (const auto& each : cases)
    {
        SCOPED_TRACE(&each - cases);
        Engine.Options.Writes = each.Step == WriteStep::Queued ? WriteOffer::Queued : WriteOffer::Classic;
        Start();
        PollByHand();

        Engine.SetWritePolicy([each](WriteStep step) { return step == each.Step ? each.Refusal : host::kSuccess; });
        const auto pending = Server.Send(wire::EstablishContext{});
        EXPECT_EQ(PollUntilRefused(), each.Reported);
        EXPECT_EQ(Engine.TakeCalls().back(), each.LastCall);
        EXPECT_FALSE(pending.IsAnswered());

        Engine.AcceptWrites();
        EXPECT_EQ(Engine.Poll(), host::kSuccess);
        EXPECT_TRUE(pending.IsAnswered());
        Unload();
    }
}

TEST_F(Writing, TheNextPollResumesInTheMiddleOfAMessage)
{
    Registry.Set(L"MaxVdPacketDataSize", 64);
    Engine.Options.Writes = WriteOffer::Classic;
    const std::uint32_t card = StartWithCard();
    // The monitor reports that the card is in use now.
    ASSERT_TRUE(service::WaitUntilBlocked(service::Api::GetStatusChange));
    RoundTrip();
    PollByHand();

    Engine.SetWritePolicy([reserves = 0](WriteStep step) mutable -> host::Status {
        return step == WriteStep::Reserve && ++reserves == 2 ? host::kEngineBusy : host::kSuccess;
    });
    const auto pending = Server.Send(wire::Control{card, 1, Bytes(44 + 60 + 10, 7)});
    EXPECT_EQ(PollUntilRefused(), host::kTryLater);
    EXPECT_EQ(Engine.TakeCalls(), (Calls{"reserve 68", "header 64", "append 64", "write", "reserve 68"}));

    EXPECT_EQ(Engine.Poll(), host::kSuccess);
    EXPECT_EQ(Engine.TakeCalls(), (Calls{"reserve 68", "header 64", "append 64", "write", //
                                         "reserve 18", "header 14", "append 14", "write"}));
    EXPECT_EQ(pending.Wait().Data, Bytes(44 + 60 + 10, 7));
}

TEST_F(Writing, TheNextQueuedWriteSendsTheRefusedPacketFirst)
{
    Start();
    PollByHand();
    Engine.SetWritePolicy([first = true](WriteStep) mutable -> host::Status {
        return std::exchange(first, false) ? host::kEngineQueueFull : host::kSuccess;
    });

    Server.Post(wire::QueryRunning{});
    EstablishContext();
    EXPECT_EQ(Engine.TakeCalls(), (Calls{"queued 4", "queued 4", "queued 16"}));
}

TEST_F(Writing, CloseDropsWhatWasNotSent)
{
    Engine.Options.Writes = WriteOffer::Classic;
    Start();
    PollByHand();
    Engine.RefuseWrites();
    const auto pending = Server.Send(wire::EstablishContext{});
    PollUntilRefused();
    Engine.AcceptWrites();

    EXPECT_EQ(Engine.Close(), host::kSuccess);
    EXPECT_EQ(Engine.Poll(), host::kSuccess);
    EXPECT_FALSE(pending.IsAnswered());
}

} // namespace
